#pragma once
// Rule mappings written as the operator writes rule files, and events at chosen times.

#include <chrono>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "correlation/correlation_rules.hpp"
#include "rule_loader/rule_yaml.hpp"

namespace quellis::test {

/// A fixed wall-clock origin; tests place events at offsets from it.
inline const TimePoint T0 = TimePoint{} + std::chrono::seconds(1'700'000'000);

inline TimePoint at(double seconds) {
  return T0 + std::chrono::duration_cast<TimePoint::duration>(
                  std::chrono::duration<double>(seconds));
}

/// The mapping the daemon would hand over for a rule file's text (YAML types kept). The
/// loader's key checks are left out: the engine must handle every shape all the same.
inline nlohmann::json mapping_from_yaml(std::string_view yaml) {
  const Result<RuleYaml> parsed = parse_rule_yaml_unchecked(yaml, "test.yaml");
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().message);
  if (!parsed) return nlohmann::json::object();
  const std::optional<CorrelationRule> rule = build_correlation_rule(*parsed);
  EXPECT_TRUE(rule.has_value()) << yaml;
  return rule ? correlation_rule_mapping(*rule) : nlohmann::json::object();
}

/// "rule_id: {id}\ntype: correlation\n" + `rest` (which holds the sequence and the rest).
inline nlohmann::json rule(std::string_view id, std::string_view rest) {
  return mapping_from_yaml("rule_id: " + std::string(id) + "\ntype: correlation\n" + std::string(rest));
}

inline SecurityEvent event(std::string_view type, std::string_view ip, std::string_view user = "root") {
  SecurityEvent e;
  e.time = TimePoint{} + std::chrono::seconds(1'700'000'000);  // 2023-11-14T22:13:20Z
  e.source_type = "auth";
  e.type = std::string(type);
  e.ip = std::string(ip);
  e.user = std::string(user);
  return e;
}

}  // namespace quellis::test
