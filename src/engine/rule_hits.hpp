#pragma once
// The hit table (`rule_hits`) and the evaluation of regular rules against it.

#include <cstddef>
#include <cstdint>
#include <functional>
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
class RuleHits {
 public:
  static constexpr std::size_t DEFAULT_MAX_TRACKED_ADDRESSES = 1'000'000;

  RuleHits() = default;
  // The address list links map nodes by pointer: a copy would point into the original.
  // A move keeps the nodes.
  RuleHits(const RuleHits&) = delete;
  RuleHits& operator=(const RuleHits&) = delete;
  RuleHits(RuleHits&&) = default;
  RuleHits& operator=(RuleHits&&) = default;

  /// Records `now` for each rule (in the given order, which is highest priority first)
  /// that counts the event's type, up to and including the first one whose count within
  /// its window reaches its threshold; returns that rule's decision, or nullopt.
  std::optional<Decision> evaluate(const SecurityEvent& event, std::span<const Rule> rules,
                                   TimePoint now);

  /// Forgets every hit at or before `now` - 3600 s and every address left without hits;
  /// reports evictions not yet logged when the last report is a minute old.
  void prune_hits(TimePoint now);

  /// At most `max` addresses are tracked (at least 1); lowering it evicts at once.
  void set_max_tracked_addresses(std::size_t max);
  std::size_t max_tracked_addresses() const { return m_max_addresses; }

  /// Number of "rule_id:ip" keys currently holding hits.
  std::size_t key_count() const;
  /// Number of addresses currently tracked.
  std::size_t address_count() const { return m_addresses.size(); }
  /// Number of hits held for `key` ("rule_id:ip"); 0 when absent.
  std::size_t hit_count(std::string_view key) const;
  /// Number of hits held for `rule_id` and `ip`; 0 when absent.
  std::size_t hit_count(std::string_view rule_id, std::string_view ip) const;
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
  // One tracked address: its hits sorted by (rule, time), and its place in the list of
  // addresses ordered by last hit (oldest first). Map nodes never move, so the list links
  // them by pointer.
  struct Entry {
    std::vector<Hit> hits;
    Entry* older = nullptr;
    Entry* newer = nullptr;
    const std::string* address = nullptr;  // the map key
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::uint32_t rule_index(const std::string& rule_id);
  std::optional<std::uint32_t> find_rule(std::string_view rule_id) const;
  void unlink(Entry& e);
  void link_newest(Entry& e);
  void evict_oldest(TimePoint now);
  void report_evictions(TimePoint now);

  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> m_addresses;
  Entry* m_oldest = nullptr;
  Entry* m_newest = nullptr;
  // Rule identifiers seen so far; a reloaded rule with the same identifier keeps counting.
  std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> m_rule_index;
  std::vector<std::string> m_rule_names;
  std::size_t m_max_addresses = DEFAULT_MAX_TRACKED_ADDRESSES;
  std::uint64_t m_evicted_total = 0;
  std::uint64_t m_evicted_unreported = 0;
  std::optional<TimePoint> m_last_report;
};

/// Hits are kept this long before pruning may drop them.
inline constexpr std::chrono::seconds HIT_RETENTION{3600};

}  // namespace quellis
