#pragma once
// Events per address for the replay's top list, in a flat table: a replay of a large log
// looks an address up for nearly every line, and most lookups of a flood of rotating
// addresses miss, which in a node-based map costs a cache miss per node on the chain.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quellis::replay {

class AddressTally {
 public:
  using Entry = std::pair<std::string, std::uint64_t>;

  /// At most `max_addresses` distinct addresses are counted.
  explicit AddressTally(std::size_t max_addresses);

  /// Counts one event of `ip`; false (and nothing counted) when `ip` is new and the tally
  /// already holds its maximum of addresses.
  bool add(std::string_view ip) { return add(ip, hash_of(ip)); }
  /// The same, with `hash` = hash_of(ip) computed earlier (see prefetch).
  bool add(std::string_view ip, std::uint64_t hash);

  /// The hash add() needs for `ip`.
  std::uint64_t hash_of(std::string_view ip) const;
  /// Starts loading the index entry of `hash`, so that a later add() does not wait for
  /// memory: with many addresses the index is far larger than the processor's caches.
  void prefetch(std::uint64_t hash) const {
    if (full()) {
      __builtin_prefetch(&m_seen[seen_bit(hash) >> 6]);
    } else if (!m_index.empty()) {
      __builtin_prefetch(&m_index[hash & (m_index.size() - 1)]);
    }
  }

  /// Events counted for `ip`; 0 when it is not tallied.
  std::uint64_t count(std::string_view ip) const;

  std::size_t size() const { return m_entries.size(); }
  bool empty() const { return m_entries.empty(); }
  /// The tallied addresses with their counts, in the order they were first seen.
  std::vector<Entry>::const_iterator begin() const { return m_entries.begin(); }
  std::vector<Entry>::const_iterator end() const { return m_entries.end(); }

 private:
  // Position in m_index of `ip`, or of the empty place where it would go.
  std::size_t probe(std::string_view ip, std::uint64_t hash) const;
  void grow();

  bool full() const { return m_entries.size() >= m_max; }
  // A bit of the hash's middle, independent of the index position and the tag.
  std::size_t seen_bit(std::uint64_t hash) const { return (hash >> 16) & (m_seen.size() * 64 - 1); }
  std::uint32_t tag_of(std::uint64_t hash) const;
  std::uint32_t number_mask() const { return m_entry_bits >= 32 ? 0xffffffffU : (1U << m_entry_bits) - 1; }

  std::size_t m_max;
  unsigned m_entry_bits;  // enough for m_max
  std::uint64_t m_seed;
  std::vector<Entry> m_entries;
  // Open addressing, linear probing, at most half full. An entry holds the address's
  // number in m_entries + 1 (0 where empty) in its low m_entry_bits and bits of the hash
  // above: most probes are decided without touching the entry itself, and at 32 bits a
  // full index of the default limit stays within a megabyte.
  std::vector<std::uint32_t> m_index;
  // One bit per hash value, set for every tallied address (about eight bits per address):
  // once the tally is full, an address whose bit is clear is certainly new and is refused
  // without probing the index. In a flood of rotating addresses that is nearly every one,
  // and the bits stay in cache where the index does not.
  std::vector<std::uint64_t> m_seen;
};

}  // namespace quellis::replay
