#include "rule_loader/rule_set.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "common/fs.hpp"
#include "common/log.hpp"

namespace quellis {

Result<RuleYaml> read_rule_file(const std::filesystem::path& path) {
  QUELLIS_TRY_ASSIGN(const std::string text, read_file(path));
  // The loader's log line names the full path already; the parser's texts name the file.
  return parse_rule_yaml(text, path.filename().string());
}

RuleSet::RuleSet(std::filesystem::path rules_dir) : m_rules_dir(std::move(rules_dir)) {}

std::size_t RuleSet::load() {
  m_rules.clear();
  m_correlation_rules.clear();
  m_errors.clear();
  m_error_files.clear();
  m_by_priority.clear();
  m_hit_ids.clear();
  m_loaded_mtime = 0;

  struct stat st {};
  if (::stat(m_rules_dir.c_str(), &st) != 0) {
    return 0;
  }
  m_loaded_mtime = static_cast<double>(st.st_mtim.tv_sec) +
                   static_cast<double>(st.st_mtim.tv_nsec) / 1e9;

  std::vector<std::filesystem::path> entries;
  {
    std::error_code ec;
    std::filesystem::directory_iterator it(m_rules_dir, ec);
    if (ec) {
      return 0;
    }
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) {
        return 0;
      }
      entries.push_back(it->path());
    }
    if (ec) {
      return 0;
    }
  }
  // std::string compares with char_traits<char>, i.e. memcmp: byte-wise order.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.native() < b.native(); });

  std::size_t taken = 0;
  for (const auto& path : entries) {
    if (taken >= MAX_RULE_FILES) {
      break;
    }
    auto yaml = read_rule_file(path);
    if (!yaml) {
      log::rule_loader()->error("Rule load error {}: {}", path.string(), yaml.error().message);
      // A file that does not load is a warning too, so that `rules --validate`, `rules
      // --list` and the start-up summary show it rather than only a log line.
      add_warning(path, "Rule load error: " + yaml.error().message);
      continue;
    }
    ++taken;
    for (const std::string& warning : duration_warnings(*yaml)) add_warning(path, warning);
    if (is_correlation(*yaml)) {
      if (auto rule = build_correlation_rule(*yaml)) {
        m_correlation_rules.push_back(std::move(*rule));
      } else {
        add_warning(path, "Correlation rule has no sequence");
      }
      continue;
    }
    Rule rule = build_rule(*yaml);
    std::string id = rule.rule_id;
    m_rules.insert_or_assign(std::move(id), std::move(rule));
  }
  rebuild_priority_order();
  return m_rules.size();
}

void RuleSet::add_warning(const std::filesystem::path& file, std::string_view text) {
  m_errors.push_back(file.string() + ": " + std::string(text));
  m_error_files.push_back(file.filename().string());
}

std::vector<std::string> RuleSet::errors_for(const std::filesystem::path& file) const {
  std::vector<std::string> out;
  const std::string name = file.filename().string();
  for (std::size_t i = 0; i < m_errors.size(); ++i) {
    if (m_error_files[i] == name) out.push_back(m_errors[i]);
  }
  return out;
}

void RuleSet::insert_rule(Rule rule) {
  std::string id = rule.rule_id;
  m_rules.insert_or_assign(std::move(id), std::move(rule));
  rebuild_priority_order();
}

void RuleSet::rebuild_priority_order() {
  m_by_priority.clear();
  for (const auto& [id, rule] : m_rules) {
    if (rule.enabled) {
      m_by_priority.push_back(rule);
    }
  }
  // Equal priorities have no defined order; the identifier keeps it reproducible.
  std::sort(m_by_priority.begin(), m_by_priority.end(), [](const Rule& a, const Rule& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.rule_id < b.rule_id;
  });
  m_hit_ids.clear();
  for (const Rule& rule : m_by_priority) {
    m_hit_ids.push_back(m_hits.rule_number(rule.rule_id));
  }
}

std::optional<Decision> RuleSet::evaluate(const SecurityEvent& event, TimePoint now) {
  return m_hits.evaluate(event, m_by_priority, m_hit_ids, now);
}

}  // namespace quellis
