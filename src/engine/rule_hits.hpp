#pragma once
// The hit table (`rule_hits`) and the evaluation of regular rules against it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.hpp"
#include "engine/decision.hpp"
#include "engine/rule.hpp"
#include "engine/security_event.hpp"

namespace quellis {

/// Hits per rule and address ("rule_id:ip" in the record's terms), held per address.
///
/// Each address's hits are kept sorted by rule and time, so a window count is a binary
/// search instead of a walk over the whole list: an address under a "log" or "alert" rule
/// is never blocked and can pile up every hit of the last hour. Counting does not depend
/// on arrival order, so results equal those of an arrival-ordered list, also when the
/// clock steps back.
///
/// Every distinct source address costs memory, and an attacker who rotates addresses (an
/// IPv6 /64 holds 2^64) chooses how many there are. So the table holds at most
/// `max_tracked_addresses` addresses; a new address beyond that evicts the one whose last
/// hit arrived longest ago (in O(1): the addresses form a list in order of their last hit).
///
/// At the limit the table is most of the daemon's memory, so an address is kept compact:
/// its canonical text as 16 binary bytes (other text is kept as written, aside), its first
/// hit inline (a heap list only from the second), and its list links and index entries as
/// 32-bit slot numbers into a slab of fixed chunks that never moves.
class RuleHits {
 public:
  static constexpr std::size_t DEFAULT_MAX_TRACKED_ADDRESSES = 1'000'000;

  RuleHits();
  // A table can hold a million addresses: copying one is never meant. A move keeps the slab.
  RuleHits(const RuleHits&) = delete;
  RuleHits& operator=(const RuleHits&) = delete;
  RuleHits(RuleHits&&) = default;
  RuleHits& operator=(RuleHits&&) = default;

  /// Records `now` for each rule (in the given order, which is highest priority first)
  /// that counts the event's type, up to and including the first one whose count within
  /// its window reaches its threshold; returns that rule's decision, or nullopt.
  std::optional<Decision> evaluate(const SecurityEvent& event, std::span<const Rule> rules,
                                   TimePoint now);
  /// The same, with `ids[i]` = rule_number(rules[i].rule_id) worked out beforehand: a rule
  /// set evaluates every event of a flood against the same rules.
  std::optional<Decision> evaluate(const SecurityEvent& event, std::span<const Rule> rules,
                                   std::span<const std::uint32_t> ids, TimePoint now);
  /// The table's number for `rule_id`, made on first use and kept (a reloaded rule with the
  /// same identifier keeps counting).
  std::uint32_t rule_number(const std::string& rule_id);

  /// Starts loading the index entry of `ip`, so that evaluating its event shortly after
  /// does not wait for memory: under a flood of rotating addresses the index is far larger
  /// than the processor's caches and nearly every lookup would.
  /// The key worked out here is kept for the next evaluation of the same address.
  void prefetch(std::string_view ip);

  /// Forgets every hit at or before `now` - 3600 s and every address left without hits;
  /// reports evictions not yet logged when the last report is a minute old.
  void prune_hits(TimePoint now);

  /// At most `max` addresses are tracked (at least 1); lowering it evicts at once (the
  /// evictions are reported with the next ones, or by the next prune_hits).
  void set_max_tracked_addresses(std::size_t max);
  std::size_t max_tracked_addresses() const { return m_max_addresses; }

  /// Number of "rule_id:ip" keys currently holding hits.
  std::size_t key_count() const;
  /// Number of addresses currently tracked.
  std::size_t address_count() const { return m_count; }
  /// Number of hits held for `key` ("rule_id:ip"); 0 when absent.
  std::size_t hit_count(std::string_view key) const;
  /// Number of hits held for `rule_id` and `ip`; 0 when absent.
  std::size_t hit_count(std::string_view rule_id, std::string_view ip) const;
  /// Hits of `rule_id` for `ip` that a rule of `window_seconds` counts at `now`, as
  /// evaluate() counts them; 0 when absent. For explaining a decision, not for deciding.
  std::size_t window_count(std::string_view rule_id, std::string_view ip, TimePoint now,
                           std::uint32_t window_seconds) const;
  /// Addresses evicted since the table was made.
  std::uint64_t evicted_total() const { return m_evicted_total; }
  /// Drops everything.
  void clear();

 private:
  struct Hit {
    std::uint32_t rule;  // index into m_rule_names
    TimePoint::rep time;
    bool operator<(const Hit& o) const { return rule != o.rule ? rule < o.rule : time < o.time; }
  };
  static constexpr std::uint32_t NONE = 0xffffffffU;
  // What a slot's 16 address bytes hold.
  enum class Kind : std::uint8_t { Free, Text, V4, V6 };
  // One tracked address. Its hits, sorted by (rule, time), are `first` alone while there
  // is one, or m_more_hits[more] from the second on.
  struct Slot {
    Hit first{};
    std::uint32_t older = NONE;  // the list of addresses by last hit, oldest first
    std::uint32_t newer = NONE;  // (also links free slots)
    std::uint32_t more = NONE;
    std::array<std::uint8_t, 16> bytes{};
    Kind kind = Kind::Free;
    std::uint8_t prefix = 0;  // 0: a plain address; 1..128: written with "/prefix"
    bool has_first = false;
  };
  static_assert(sizeof(Slot) <= 48, "a tracked address is meant to stay within 48 bytes");
  // An address as looked up: binary when its text is canonical, else the text itself.
  struct Key {
    std::array<std::uint8_t, 16> bytes{};
    Kind kind = Kind::Text;
    std::uint8_t prefix = 0;
    std::string_view text;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  static constexpr std::uint32_t CHUNK_BITS = 12;

  static Key key_of(std::string_view address);
  Key key_of_slot(std::uint32_t slot) const;
  std::uint64_t hash_of(const Key& key) const;
  bool matches(std::uint32_t slot, const Key& key) const;
  // An index entry: the slot number, and above it the low half of the key's hash, which
  // settles nearly every probe without reading the slot and gives an entry's home
  // position when the index grows or an entry is erased.
  static std::uint64_t entry(std::uint32_t slot, std::uint64_t hash) { return (hash << 32) | slot; }
  static std::uint32_t slot_of(std::uint64_t e) { return static_cast<std::uint32_t>(e); }
  static std::uint32_t hash_bits(std::uint64_t e) { return static_cast<std::uint32_t>(e >> 32); }
  Slot& at(std::uint32_t slot) {
    return m_chunks[slot >> CHUNK_BITS][slot & ((1U << CHUNK_BITS) - 1)];
  }
  const Slot& at(std::uint32_t slot) const {
    return m_chunks[slot >> CHUNK_BITS][slot & ((1U << CHUNK_BITS) - 1)];
  }
  std::span<const Hit> hits_of(const Slot& s) const;
  void add_hit(Slot& s, Hit hit);
  void drop_hits_until(std::uint32_t slot, TimePoint::rep cutoff);
  std::uint32_t find(const Key& key, std::uint64_t hash) const;
  std::uint32_t insert(const Key& key, std::uint64_t hash);
  void erase(std::uint32_t slot);
  void grow_index();

  std::optional<std::uint32_t> find_rule(std::string_view rule_id) const;
  void unlink(std::uint32_t slot);
  void link_newest(std::uint32_t slot);
  void evict_oldest(TimePoint now);
  void report_evictions(TimePoint now);

  std::vector<std::unique_ptr<Slot[]>> m_chunks;
  std::uint32_t m_slots_made = 0;
  std::uint32_t m_free = NONE;
  std::size_t m_count = 0;
  // Open addressing, linear probing, at most half full: entries as entry() makes them,
  // EMPTY where none.
  static constexpr std::uint64_t EMPTY = NONE;
  std::vector<std::uint64_t> m_index;
  std::unordered_map<std::uint32_t, std::string> m_texts;  // slot -> address not canonical
  std::vector<std::vector<Hit>> m_more_hits;
  std::vector<std::uint32_t> m_more_free;
  std::uint64_t m_seed = 0;
  std::uint32_t m_oldest = NONE;
  std::uint32_t m_newest = NONE;
  // Rule identifiers seen so far; a reloaded rule with the same identifier keeps counting.
  std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> m_rule_index;
  std::vector<std::string> m_rule_names;
  std::size_t m_max_addresses = DEFAULT_MAX_TRACKED_ADDRESSES;
  std::uint64_t m_evicted_total = 0;
  std::uint64_t m_evicted_unreported = 0;
  std::optional<TimePoint> m_last_report;
  // The last prefetched address, its key (text kept in m_prefetched_text) and hash.
  std::string m_prefetched_text;
  Key m_prefetched_key;
  std::uint64_t m_prefetched_hash = 0;
  bool m_has_prefetched = false;
};

/// Hits are kept this long before pruning may drop them.
inline constexpr std::chrono::seconds HIT_RETENTION{3600};

}  // namespace quellis
