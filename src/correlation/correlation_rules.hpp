#pragma once
// From a loaded rule set to the engine: the rule mappings the daemon hands over, and the
// one way the engine is (re)built, at start-up and on every SIGHUP alike.

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "config/config.hpp"
#include "correlation/correlation_engine.hpp"
#include "rule_loader/rule_set.hpp"

namespace quellis {

/// The mapping for one correlation rule: `rule_id`, `type` "correlation", `sequence`,
/// `action` and `ttl` as "{seconds}s".
nlohmann::json correlation_rule_mapping(const CorrelationRule& rule);

/// The mappings of the set's enabled correlation rules, in load order.
std::vector<nlohmann::json> build_correlation_rules(const RuleSet& rules);

/// The engine the daemon should hold for `rules`: nullptr when correlation is disabled in
/// `config` or no enabled correlation rule is loaded; otherwise a fresh engine (no chains)
/// with the configured chain cap. A SIGHUP calls this too, so that a reload keeps each
/// rule's ttl, drops a last disabled rule with its chains, and builds an engine that
/// start-up did not.
/// Chains are kept per source key of `ipv6_prefix` (`safety.ipv6_prefix`), as the rules
/// count sources.
std::unique_ptr<CorrelationEngine> make_correlation_engine(const CorrelationConfig& config,
                                                           const RuleSet& rules, TimePoint now,
                                                           unsigned ipv6_prefix);

}  // namespace quellis
