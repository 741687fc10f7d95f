/*
 * Counts events per address in a flat table: m_entries keeps each address with its count in
 * first-seen order, m_index maps hashes to entries by open addressing, and m_seen is a bitset
 * marking tallied hashes. add() checks the bitset once the tally is full, builds the index on
 * first use, probes, and either bumps a count or appends a new entry.
 */
#include "replay/replay_tally.hpp"

#include <algorithm>
#include <bit>
#include <functional>

#include "common/seeded_hash.hpp"

namespace quellis::replay {

// With the default 100'000, m_entry_bits is 17, leaving 15 tag bits, and m_seen gets
// bit_ceil(12'500) = 16'384 words, about a million bits.
AddressTally::AddressTally(std::size_t max_addresses)
    : m_max(std::min<std::size_t>(max_addresses, 0xfffffffeU)),
      m_entry_bits(static_cast<unsigned>(std::bit_width(m_max))),
      m_seed(random_hash_seed()),
      m_seen(std::bit_ceil(std::max<std::size_t>(m_max / 8, 1))) {}

std::uint64_t AddressTally::hash_of(std::string_view ip) const {
  return hash_mix(std::hash<std::string_view>{}(ip) ^ m_seed);
}

std::uint32_t AddressTally::tag_of(std::uint64_t hash) const {
  // The bits above the entry number; the position comes from the hash's low bits.
  return m_entry_bits >= 32 ? 0 : static_cast<std::uint32_t>(hash >> 32) >> m_entry_bits << m_entry_bits;
}

std::size_t AddressTally::probe(std::string_view ip, std::uint64_t hash) const {
  const std::size_t mask = m_index.size() - 1;
  const std::uint32_t tag = tag_of(hash);
  const std::uint32_t number = number_mask();
  // Ends because the index is kept at most half full, so an empty slot always lies ahead.
  for (std::size_t pos = hash & mask;; pos = (pos + 1) & mask) {
    const std::uint32_t e = m_index[pos];
    if (e == 0) return pos;
    if ((e & ~number) == tag && m_entries[(e & number) - 1].first == ip) return pos;
  }
}

void AddressTally::grow() {
  std::vector<std::uint32_t> old = std::move(m_index);
  // The index holds only part of each hash, so every entry is rehashed from its stored address;
  // the first call creates 64 slots.
  m_index.assign(std::max<std::size_t>(old.size() * 2, 64), 0);
  const std::size_t mask = m_index.size() - 1;
  const std::uint32_t number = number_mask();
  for (const std::uint32_t e : old) {
    if (e == 0) continue;
    std::size_t pos = hash_of(m_entries[(e & number) - 1].first) & mask;
    while (m_index[pos] != 0) pos = (pos + 1) & mask;
    m_index[pos] = e;
  }
}

bool AddressTally::add(std::string_view ip, std::uint64_t hash) {
  const std::size_t bit = seen_bit(hash);
  // While the tally is not full, every address goes on to probing.
  if (full() && !((m_seen[bit >> 6] >> (bit & 63)) & 1U)) return false;
  if (m_index.empty()) grow();
  std::size_t pos = probe(ip, hash);
  const std::uint32_t number = number_mask();
  if (const std::uint32_t e = m_index[pos]; e != 0) {
    ++m_entries[(e & number) - 1].second;
    return true;
  }
  if (m_entries.size() >= m_max) return false;
  // With 32 entries in 64 slots, the 33rd gives 66 > 64 and doubles the index; positions change,
  // so the probe is repeated.
  if ((m_entries.size() + 1) * 2 > m_index.size()) {
    grow();
    pos = probe(ip, hash);
  }
  m_entries.emplace_back(std::string(ip), 1);
  m_seen[bit >> 6] |= std::uint64_t{1} << (bit & 63);
  // The number is the new size, i.e. index + 1, so 0 still means an empty slot.
  m_index[pos] = tag_of(hash) | static_cast<std::uint32_t>(m_entries.size());
  return true;
}

std::uint64_t AddressTally::count(std::string_view ip) const {
  if (m_index.empty()) return 0;
  const std::uint32_t number = number_mask();
  const std::uint32_t e = m_index[probe(ip, hash_of(ip))];
  return e == 0 ? 0 : m_entries[(e & number) - 1].second;
}

}  // namespace quellis::replay
