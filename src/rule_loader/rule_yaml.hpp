#pragma once
// The rule file format: one YAML document per file, parsed from text (no file access here).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "engine/rule.hpp"

namespace quellis {

/// `when`: the events a regular rule counts.
struct WhenClause {
  std::vector<std::string> events;
  std::vector<std::string> conditions;  // accepted without effect
};

/// `match`: the counting parameters.
struct MatchClause {
  std::optional<nlohmann::json> threshold;  // any YAML value; see interpret_threshold
  std::optional<std::string> window;        // duration text as written
  std::vector<nlohmann::json> modifiers;    // accepted without effect
};

/// `then`: what a regular rule does when it fires.
struct ThenClause {
  std::optional<std::string> action;
  std::optional<std::string> ttl;  // duration text as written
};

/// One rule file as written. Text keys hold the scalar's text as written (`window: 90` is
/// "90"); `sequence` keeps YAML types (600 is a number, "600" is text).
struct RuleYaml {
  std::string rule_id;
  std::optional<std::int32_t> priority;
  std::optional<bool> enabled;
  std::optional<std::string> explain;
  std::optional<std::string> type;
  std::optional<WhenClause> when;
  std::optional<MatchClause> match;
  std::optional<ThenClause> then;
  std::optional<std::vector<nlohmann::json>> sequence;
  std::optional<std::string> severity;
  std::optional<std::string> action;
  std::optional<std::string> ttl;
};

/// The loaded form of a correlation rule; `sequence` is interpreted by correlation.
struct CorrelationRule {
  std::string rule_id;
  std::vector<nlohmann::json> sequence;
  std::string action = "alert";
  std::uint32_t ttl_seconds = 1800;
  bool enabled = true;

  bool operator==(const CorrelationRule&) const = default;
};

/// Parses exactly one YAML document and checks it against the rule key table. Fails on a
/// syntax error, no or several documents, a cycle of aliases, a top level that is not a
/// mapping, an unknown or duplicate key, a value of the wrong type, an event, action or
/// duration that does not exist, and a rule missing what its kind needs (a regular rule:
/// when.events, match.threshold, then.action; a correlation rule: a non-empty sequence).
/// Each fault is one line "{name}:{line}: {key}: {what}".
Result<RuleYaml> parse_rule_yaml(std::string_view text, std::string_view name);

/// Only the YAML reading of a rule file, without the key table or the completeness checks:
/// a mapping with a text `rule_id`, values kept as far as they read. For tests that drive
/// the downstream interpreters (correlation stages) with shapes the checker refuses, since
/// those interpreters must survive any JSON; production loads through parse_rule_yaml.
Result<RuleYaml> parse_rule_yaml_unchecked(std::string_view text, std::string_view name);

/// Threshold: a non-negative integer N, or a mapping whose `value` is one; otherwise (only
/// for a file the parser did not check, since it refuses anything else) 5.
std::uint32_t interpret_threshold(const std::optional<nlohmann::json>& threshold);

/// True when the file declares a correlation rule (`type` exactly "correlation").
bool is_correlation(const RuleYaml& yaml);

/// The regular rule a file describes (defaults filled in).
Rule build_rule(const RuleYaml& yaml);

/// The correlation rule a file describes; nullopt when `sequence` is absent or empty.
std::optional<CorrelationRule> build_correlation_rule(const RuleYaml& yaml);

}  // namespace quellis
