/*
 * Converts a rule set's correlation rules into the JSON mappings the engine compiles, then builds
 * the engine from them or returns none at all.
 */
#include "correlation/correlation_rules.hpp"

#include <fmt/format.h>

namespace quellis {

nlohmann::json correlation_rule_mapping(const CorrelationRule& rule) {
  // The ttl is handed over as text with an "s" suffix, so a rule ttl of 600 seconds becomes "600s"
  // in the mapping.
  return nlohmann::json{{"rule_id", rule.rule_id},
                        {"type", "correlation"},
                        {"sequence", rule.sequence},
                        {"action", rule.action},
                        {"ttl", fmt::format("{}s", rule.ttl_seconds)}};
}

std::vector<nlohmann::json> build_correlation_rules(const RuleSet& rules) {
  std::vector<nlohmann::json> out;
  for (const CorrelationRule& rule : rules.correlation_rules()) {
    if (rule.enabled) {
      out.push_back(correlation_rule_mapping(rule));
    }
  }
  return out;
}

std::unique_ptr<CorrelationEngine> make_correlation_engine(const CorrelationConfig& config,
                                                           const RuleSet& rules, TimePoint now,
                                                           unsigned ipv6_prefix) {
  if (!config.enabled) {
    return nullptr;
  }
  const std::vector<nlohmann::json> mappings = build_correlation_rules(rules);
  // Disabled rules are filtered out in build_correlation_rules, so a set whose correlation rules
  // are all disabled also ends here as nullptr.
  if (mappings.empty()) {
    return nullptr;
  }
  return std::make_unique<CorrelationEngine>(mappings, now, config.max_chains, ipv6_prefix);
}

}  // namespace quellis
