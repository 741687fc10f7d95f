#pragma once
// The hit table (`rule_hits`) and the evaluation of regular rules against it.

#include <cstddef>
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

/// Hits kept per "rule_id:ip" key. Each key's times are kept sorted, so a window count is
/// a binary search instead of a walk over the whole list: an address under a "log" or
/// "alert" rule is never blocked and can pile up every hit of the last hour. Counting does
/// not depend on arrival order, so results equal those of an arrival-ordered list, also
/// when the clock steps back.
class RuleHits {
 public:
  /// Records `now` for each rule (in the given order, which is highest priority first)
  /// that counts the event's type, up to and including the first one whose count within
  /// its window reaches its threshold; returns that rule's decision, or nullopt.
  std::optional<Decision> evaluate(const SecurityEvent& event, std::span<const Rule> rules,
                                   TimePoint now);

  /// Forgets every hit at or before `now` - 3600 s and every key left without hits.
  void prune_hits(TimePoint now);

  /// Number of keys currently held.
  std::size_t key_count() const { return m_hits.size(); }
  /// Number of hits held for `key` ("rule_id:ip"); 0 when absent.
  std::size_t hit_count(std::string_view key) const;
  /// Drops everything.
  void clear() { m_hits.clear(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Times as system_clock ticks, ascending.
  std::unordered_map<std::string, std::vector<TimePoint::rep>, Hash, std::equal_to<>> m_hits;
  std::string m_key;  // reused scratch for key building
};

/// Hits are kept this long before pruning may drop them.
inline constexpr std::chrono::seconds HIT_RETENTION{3600};

}  // namespace quellis
