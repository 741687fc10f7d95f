#pragma once
// The per-address and per-user metrics of the baseline, in a table built for a flood: an
// attacker decides how many there are (up to the metric limit) and every event looks up two
// of them. A node-based map costs a pointer chase per bucket entry and an allocation per
// metric; here the slots are one array of 8-byte words (part of the hash and the index of
// the entry), so a lookup that misses rarely leaves that array, and a hit reads one entry.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace quellis {

/// Open addressing with linear probing over `Key` -> `Value`, entries kept densely in
/// insertion order (a deque: no doubling slack, stable while not erased). `Hash` must spread
/// its bits over the whole 64-bit word.
template <typename Key, typename Value, typename Hash>
class DenseTable {
 public:
  struct Entry {
    Key key;
    Value value;
  };

  /// The value under `key`, or nullptr.
  Value* find(const Key& key) {
    const std::uint64_t h = Hash{}(key);
    if (m_slots.empty()) return nullptr;
    for (std::size_t i = home(h);; i = next(i)) {
      const std::uint64_t slot = m_slots[i];
      if (slot == EMPTY) return nullptr;
      if (tag_of(slot) == tag(h)) {
        Entry& e = m_entries[index_of(slot)];
        if (e.key == key) return &e.value;
      }
    }
  }
  const Value* find(const Key& key) const { return const_cast<DenseTable*>(this)->find(key); }

  /// Adds `key`, which must be absent, with `value`; returns the stored value.
  Value& insert(const Key& key, Value value) {
    if ((m_entries.size() + 1) * 2 > m_slots.size()) grow();
    const std::uint64_t h = Hash{}(key);
    std::size_t i = home(h);
    while (m_slots[i] != EMPTY) i = next(i);
    m_slots[i] = (tag(h) << 32) | m_entries.size();
    m_entries.push_back(Entry{key, std::move(value)});
    return m_entries.back().value;
  }

  std::size_t size() const { return m_entries.size(); }

  /// Calls f(key, value) for every entry and removes those for which it returns true.
  template <typename F>
  void erase_if(F&& f) {
    for (std::size_t i = 0; i < m_entries.size();) {
      if (f(m_entries[i].key, m_entries[i].value)) {
        erase_at(i);  // the last entry moved into i: look at it next
      } else {
        ++i;
      }
    }
    if (m_entries.empty()) {
      clear();
    }
  }

  void clear() {
    std::deque<Entry>().swap(m_entries);
    std::vector<std::uint64_t>().swap(m_slots);
  }

 private:
  static constexpr std::uint64_t EMPTY = ~std::uint64_t{0};

  static std::uint64_t tag(std::uint64_t h) { return h >> 32; }
  static std::uint64_t tag_of(std::uint64_t slot) { return slot >> 32; }
  static std::size_t index_of(std::uint64_t slot) { return static_cast<std::size_t>(slot & 0xFFFFFFFFu); }
  std::size_t home(std::uint64_t h) const { return static_cast<std::size_t>(h) & (m_slots.size() - 1); }
  std::size_t next(std::size_t i) const { return (i + 1) & (m_slots.size() - 1); }

  std::size_t slot_of_index(const Key& key, std::size_t index) const {
    for (std::size_t i = home(Hash{}(key));; i = next(i)) {
      if (index_of(m_slots[i]) == index && m_slots[i] != EMPTY) return i;
    }
  }

  void grow() {
    std::vector<std::uint64_t> slots(m_slots.empty() ? 64 : m_slots.size() * 2, EMPTY);
    m_slots.swap(slots);
    for (std::size_t n = 0; n < m_entries.size(); ++n) {
      const std::uint64_t h = Hash{}(m_entries[n].key);
      std::size_t i = home(h);
      while (m_slots[i] != EMPTY) i = next(i);
      m_slots[i] = (tag(h) << 32) | n;
    }
  }

  void erase_at(std::size_t index) {
    // Free the slot, shifting back later slots of the same probe run so that no lookup
    // stops early at the hole (no tombstones to clean up later).
    std::size_t hole = slot_of_index(m_entries[index].key, index);
    for (std::size_t i = next(hole);; i = next(i)) {
      const std::uint64_t slot = m_slots[i];
      if (slot == EMPTY) break;
      const std::size_t want = home(Hash{}(m_entries[index_of(slot)].key));
      // The entry at i may fill the hole when its home is not within (hole, i] cyclically.
      const bool stays = hole <= i ? (hole < want && want <= i) : (hole < want || want <= i);
      if (!stays) {
        m_slots[hole] = slot;
        hole = i;
      }
    }
    m_slots[hole] = EMPTY;
    // Keep the entries dense: the last one takes the freed place.
    const std::size_t last = m_entries.size() - 1;
    if (index != last) {
      m_slots[slot_of_index(m_entries[last].key, last)] =
          (m_slots[slot_of_index(m_entries[last].key, last)] & ~std::uint64_t{0xFFFFFFFFu}) | index;
      m_entries[index] = std::move(m_entries[last]);
    }
    m_entries.pop_back();
  }

  std::vector<std::uint64_t> m_slots;  // power of two, at most half full; EMPTY or tag|index
  std::deque<Entry> m_entries;
};

}  // namespace quellis
