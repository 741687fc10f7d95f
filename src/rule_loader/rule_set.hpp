#pragma once
// The rules directory loaded into regular rules, correlation rules and load warnings,
// plus the hit table that evaluation keeps across reloads.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.hpp"
#include "engine/decision.hpp"
#include "engine/rule.hpp"
#include "engine/rule_hits.hpp"
#include "engine/security_event.hpp"
#include "rule_loader/duration.hpp"
#include "rule_loader/rule_yaml.hpp"

namespace quellis {

/// Reads one rule file and parses it (the thin I/O step in front of parse_rule_yaml).
Result<RuleYaml> read_rule_file(const std::filesystem::path& path);

/// At most this many rule files are taken per load, in byte-wise name order.
inline constexpr std::size_t MAX_RULE_FILES = 999;

class RuleSet {
 public:
  /// An empty set for `rules_dir`; nothing is read until `load`.
  explicit RuleSet(std::filesystem::path rules_dir);

  /// Replaces the rules with the directory's content and returns the number of regular
  /// rules (enabled and disabled). Every fault is logged at ERROR under
  /// quellis::rule_loader and kept in errors(): a file that does not parse or check is not
  /// loaded, unless an earlier load of this set took it, in which case its last good
  /// version stays in force; a missing or unreadable directory keeps the rules of the last
  /// load (none for a fresh set); a load that yields no rule of either kind is an error
  /// naming the directory. The hit table is kept.
  std::size_t load();

  const std::filesystem::path& rules_dir() const { return m_rules_dir; }
  /// Regular rules by `rule_id` (the file later in name order wins).
  const std::unordered_map<std::string, Rule>& rules() const { return m_rules; }
  /// Correlation rules in load order.
  const std::vector<CorrelationRule>& correlation_rules() const { return m_correlation_rules; }
  /// Errors of the last load, one per line "{path}:{line}: {key}: {what}", then
  /// "{path}: not loaded" (or "...; its last good version stays in force") for each file
  /// refused; "{dir}: ..." for a directory that is missing, unreadable or holds no rule.
  const std::vector<std::string>& errors() const { return m_errors; }
  /// The errors of the last load that concern the file named like `file` in the directory.
  std::vector<std::string> errors_for(const std::filesystem::path& file) const;
  /// Warnings of the last load (nothing refused): files past MAX_RULE_FILES.
  const std::vector<std::string>& warnings() const { return m_warnings; }
  std::vector<std::string> warnings_for(const std::filesystem::path& file) const;
  /// The directory's modification time at the last load, seconds since the epoch; 0 when
  /// unknown.
  double loaded_mtime() const { return m_loaded_mtime; }

  /// Enabled regular rules, highest priority first (stable over `rules()` order).
  const std::vector<Rule>& enabled_rules_by_priority() const { return m_by_priority; }

  /// Evaluates one event against the enabled rules at `now`; see RuleHits::evaluate.
  std::optional<Decision> evaluate(const SecurityEvent& event, TimePoint now);
  /// See RuleHits::prefetch.
  void prefetch(std::string_view ip) { m_hits.prefetch(ip); }
  /// Drops hits older than an hour; called by the maintenance tick.
  void prune_hits(TimePoint now) { m_hits.prune_hits(now); }
  /// Bounds the hit table to `max` addresses (safety.max_tracked_addresses).
  void set_max_tracked_addresses(std::size_t max) { m_hits.set_max_tracked_addresses(max); }
  /// The hit table (kept across reloads).
  const RuleHits& hits() const { return m_hits; }

  /// Adds one regular rule as if loaded from a later file (tests and one-shot tools).
  void insert_rule(Rule rule);

 private:
  void rebuild_priority_order();
  void add_warning(const std::filesystem::path& file, std::string_view text);
  void add_error(const std::filesystem::path& file, std::string text);

  std::filesystem::path m_rules_dir;
  std::unordered_map<std::string, Rule> m_rules;
  std::vector<CorrelationRule> m_correlation_rules;
  std::vector<std::string> m_errors;
  std::vector<std::string> m_error_files;  // the file name each error concerns ("" for the directory)
  std::vector<std::string> m_warnings;
  std::vector<std::string> m_warning_files;
  /// Each file's last version that loaded, by file name: what stays in force when an edit
  /// breaks it.
  std::map<std::string, RuleYaml> m_last_good;
  double m_loaded_mtime = 0;
  std::vector<Rule> m_by_priority;
  std::vector<std::uint32_t> m_hit_ids;  // the hit table's number of each m_by_priority rule
  RuleHits m_hits;
};

}  // namespace quellis
