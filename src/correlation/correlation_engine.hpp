#pragma once
// Multi-stage attack chains: per rule and source address, the stage reached so far, until
// the last stage completes (a CorrelationMatch) or the chain goes quiet for 30 minutes.
//
// Memory is bounded by design: a chain holds only the events its stages consumed (at most
// the sum of their counts), and the number of live chains is capped; at the cap the chain
// whose last event is oldest gives way. Addresses are the attacker's to choose.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "correlation/correlation_match.hpp"
#include "correlation/packed_events.hpp"
#include "correlation/stage.hpp"
#include "engine/security_event.hpp"

namespace quellis {

/// Chains are tracked under this address when the event carries none.
inline constexpr std::string_view UNKNOWN_ADDRESS = "unknown";
/// `process` sweeps when more than this many whole seconds passed since its last sweep.
inline constexpr std::chrono::seconds CORRELATION_SWEEP_INTERVAL{60};
/// A chain without a matching event for this long is removed by the sweep.
inline constexpr std::chrono::seconds CORRELATION_CHAIN_TIMEOUT{1800};
/// The chain cap used when none is configured (`correlation.max_chains`).
inline constexpr std::size_t DEFAULT_MAX_CHAINS = 100'000;
/// Evictions are reported at most this often.
inline constexpr std::chrono::seconds EVICTION_WARN_INTERVAL{60};

/// One correlation rule as the engine runs it.
struct CompiledCorrelationRule {
  std::string rule_id;
  std::string action;  // "alert" when the mapping has no text action
  std::uint32_t ttl_seconds = DEFAULT_CORRELATION_TTL;
  /// Empty when `sequence` is not a non-empty list: such a rule never matches.
  std::vector<Stage> stages;
};

/// Reads one rule mapping (`rule_id`, `type`, `sequence`, `action`, `ttl`); nullopt unless
/// `type` is exactly "correlation". `priority` and unknown keys are ignored.
std::optional<CompiledCorrelationRule> compile_correlation_rule(const nlohmann::json& mapping);

/// The progress of one rule for one address.
struct ChainState {
  PackedEvents events;  // every event matched so far, in order
  Captures captures;
  TimePoint started_at;
  TimePoint last_event_at;
  std::uint32_t stage = 0;        // index of the stage awaited
  std::uint32_t stage_count = 0;  // matching events counted for it
};

class CorrelationEngine {
 public:
  /// Builds the engine from rule mappings in load order, keeping those of type
  /// "correlation"; no chains; the last sweep is `now`. At most `max_chains` chains live at
  /// once (0 keeps none, so only single-stage rules can match). Chains are kept per source
  /// key (source_key with `ipv6_prefix`, as the rules count sources; 0 keeps them per
  /// address).
  CorrelationEngine(const std::vector<nlohmann::json>& rules, TimePoint now,
                    std::size_t max_chains = DEFAULT_MAX_CHAINS, unsigned ipv6_prefix = 0);
  CorrelationEngine(const CorrelationEngine&) = delete;
  CorrelationEngine& operator=(const CorrelationEngine&) = delete;

  /// Advances every rule's chain for the event's source key, rules in order; the first rule
  /// whose last stage completes returns its match and later rules do not see the event.
  /// Sweeps first when more than 60 whole seconds passed since the last sweep it ran.
  std::optional<CorrelationMatch> process(const SecurityEvent& event, TimePoint now);

  /// The expiry sweep: removes chains whose last event is 30 minutes or more before `now`.
  /// Does not move the time of `process`'s own last sweep.
  void cleanup(TimePoint now);

  /// Number of rules of type "correlation" held (also those that can never match).
  std::size_t rule_count() const { return m_rules.size(); }
  const std::vector<CompiledCorrelationRule>& rules() const { return m_rules; }

  /// Live chains over all rules.
  std::size_t chain_count() const;
  /// A copy of the chain of rule number `rule_index` (load order) for source key `ip`.
  std::optional<ChainState> find_chain(std::size_t rule_index, std::string_view ip) const;
  /// Chains dropped because the cap was reached, since construction.
  std::uint64_t evicted_total() const;
  std::size_t max_chains() const { return m_max_chains; }

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  struct AddressChains;
  // Every live chain, least recently matched first. Matching moves a chain to the back, so
  // the front is the chain with the oldest last event and eviction needs no scan.
  struct LruEntry {
    AddressChains* address;  // map nodes keep their address across rehashing
    std::size_t rule;
  };
  using LruList = std::list<LruEntry>;
  struct Chain {
    std::size_t rule;
    ChainState state;
    LruList::iterator lru;
  };
  // All chains of one address, so that an event costs one hash lookup whatever the number
  // of rules.
  struct AddressChains {
    const std::string* ip = nullptr;  // the map key
    std::vector<Chain> chains;        // at most one per rule, in no particular order
  };
  using AddressMap = std::unordered_map<std::string, AddressChains, StringHash, std::equal_to<>>;

  static Chain* find_rule_chain(AddressChains* address, std::size_t rule);
  void sweep_locked(TimePoint now);
  void store_locked(AddressChains*& address, std::string_view ip, std::size_t rule,
                    ChainState state, TimePoint now);
  /// Removes one chain; returns true when its address had no other and is gone too.
  bool erase_locked(AddressChains* address, std::size_t rule);
  void note_evictions_locked(std::uint64_t count, TimePoint now);
  CorrelationMatch build_match(const CompiledCorrelationRule& rule, const ChainState& chain) const;

  std::vector<CompiledCorrelationRule> m_rules;
  std::size_t m_max_chains;
  unsigned m_ipv6_prefix;

  mutable std::mutex m_mutex;  // guards everything below
  AddressMap m_addresses;
  LruList m_lru;
  TimePoint m_last_cleanup;
  std::uint64_t m_evicted_total = 0;
  std::uint64_t m_evicted_unreported = 0;
  std::optional<TimePoint> m_last_eviction_warning;
};

}  // namespace quellis
