/*
 * Loads a rules directory into regular and correlation rules and keeps what evaluation needs
 * across reloads. load lists the directory, takes files in byte-wise name order and parses each
 * one. A file that breaks after an earlier load falls back to its last good version, and the
 * priority list is rebuilt at the end. Errors and warnings sit in parallel vectors beside the file
 * name each concerns, which errors_for and warnings_for filter. evaluate passes the priority list
 * and the hit numbers built beside it to the hit table, so those two vectors must stay index for
 * index in step.
 */
#include "rule_loader/rule_set.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <system_error>

#include "common/fs.hpp"
#include "common/log.hpp"

namespace quellis {

// A read failure comes back as is; otherwise the path text names the file in every parser message.
Result<RuleYaml> read_rule_file(const std::filesystem::path& path) {
  QUELLIS_TRY_ASSIGN(const std::string text, read_file(path));
  return parse_rule_yaml(text, path.string());
}

RuleSet::RuleSet(std::filesystem::path rules_dir) : m_rules_dir(std::move(rules_dir)) {}

namespace {

// Splits a parser message into its lines: each names the file, the line and the key.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::size_t RuleSet::load() {
  // The error texts and their file names are cleared together so their indexes stay paired.
  m_errors.clear();
  m_error_files.clear();
  m_warnings.clear();
  const auto log = log::rule_loader();
  const std::string dir = m_rules_dir.string();

  // A directory that cannot be read leaves the rules of the last load in force: the
  // daemon keeps protecting while the operator puts it back.
  const auto unreadable = [&](std::string_view why) {
    // The message says whether rules remain, counting either kind. The empty file name marks an
    // error about the directory rather than a file.
    const bool kept = !m_rules.empty() || !m_correlation_rules.empty();
    const std::string text = fmt::format("{}: rules directory {}{}", dir.empty() ? "(none configured)" : dir, why,
                                         kept ? "; the rules loaded before stay in force" : "; no rule loaded");
    log->error("{}", text);
    m_errors.push_back(text);
    m_error_files.emplace_back();
    return m_rules.size();
  };

  struct stat st {};
  // stat both proves the directory exists and supplies the modification time, which is stored only
  // once the listing has also succeeded.
  if (::stat(m_rules_dir.c_str(), &st) != 0) {
    return unreadable("is missing");
  }
  std::vector<std::filesystem::path> entries;
  {
    std::error_code ec;
    std::filesystem::directory_iterator it(m_rules_dir, ec);
    // increment(ec) reports a failure partway through the listing in ec instead of throwing, and
    // the loop stops on it.
    for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
      entries.push_back(it->path());
    }
    if (ec) {
      return unreadable(fmt::format("cannot be read: {}", ec.message()));
    }
  }
  // Whole seconds plus nanoseconds as a fraction, e.g. tv_sec 100 and tv_nsec 250000000 give
  // 100.25.
  m_loaded_mtime = static_cast<double>(st.st_mtim.tv_sec) +
                   static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  // The old rules are dropped only after the listing succeeded; the early returns above leave them
  // in force.
  m_rules.clear();
  m_correlation_rules.clear();
  m_by_priority.clear();
  m_hit_ids.clear();

  // std::string compares with char_traits<char>, i.e. memcmp: byte-wise order.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.native() < b.native(); });

  // Built fresh on each load, so a file that left the directory also loses its last good version.
  std::map<std::string, RuleYaml> last_good;
  std::size_t taken = 0;
  for (const auto& path : entries) {
    // The cap counts files taken, fallbacks included; files refused outright do not count. Only
    // the first file past the cap gets a warning, then the loop stops.
    if (taken >= MAX_RULE_FILES) {
      add_warning(path, fmt::format("not read: at most {} rule files are loaded", MAX_RULE_FILES));
      break;
    }
    const std::string name = path.filename().string();
    auto yaml = read_rule_file(path);
    if (!yaml) {
      for (const std::string& line : lines_of(yaml.error().message)) {
        log->error("Rule load error {}", line);
        add_error(path, line);
      }
      // Looked up by bare file name, the same key under which last_good stores versions.
      const auto previous = m_last_good.find(name);
      if (previous == m_last_good.end()) {
        add_error(path, fmt::format("{}: not loaded", path.string()));
        continue;
      }
      // Edited into a broken state: what it said before keeps running until it is mended.
      log->error("Rule file {} keeps its last good version until it is mended", path.string());
      add_error(path, fmt::format("{}: not reloaded; its last good version stays in force", path.string()));
      yaml = previous->second;
    }
    ++taken;
    // A fallback version is stored again, so it survives further broken edits.
    last_good.insert_or_assign(name, *yaml);
    if (is_correlation(*yaml)) {
      // A correlation rule without stages is dropped here without an error; the checked parser
      // refuses such a file before this point.
      if (auto rule = build_correlation_rule(*yaml)) {
        m_correlation_rules.push_back(std::move(*rule));
      }
      continue;
    }
    Rule rule = build_rule(*yaml);
    std::string id = rule.rule_id;
    // A later file with the same rule_id replaces the earlier rule, since files run in name order.
    m_rules.insert_or_assign(std::move(id), std::move(rule));
  }
  m_last_good = std::move(last_good);
  // Only the priority list and hit numbers are rebuilt; m_hits keeps its counts.
  rebuild_priority_order();
  if (m_rules.empty() && m_correlation_rules.empty()) {
    const std::string text = fmt::format("{}: no rule loaded from the rules directory", dir);
    log->error("{}", text);
    m_errors.push_back(text);
    m_error_files.emplace_back();
  }
  // Counts regular rules only, disabled ones included.
  return m_rules.size();
}

void RuleSet::add_error(const std::filesystem::path& file, std::string text) {
  m_errors.push_back(std::move(text));
  m_error_files.push_back(file.filename().string());
}

void RuleSet::add_warning(const std::filesystem::path& file, std::string_view text) {
  m_warnings.push_back(file.string() + ": " + std::string(text));
  m_warning_files.push_back(file.filename().string());
}

// Matches on file name alone; directory errors carry an empty name.
std::vector<std::string> RuleSet::errors_for(const std::filesystem::path& file) const {
  std::vector<std::string> out;
  const std::string name = file.filename().string();
  for (std::size_t i = 0; i < m_errors.size(); ++i) {
    if (m_error_files[i] == name) out.push_back(m_errors[i]);
  }
  return out;
}

std::vector<std::string> RuleSet::warnings_for(const std::filesystem::path& file) const {
  std::vector<std::string> out;
  const std::string name = file.filename().string();
  for (std::size_t i = 0; i < m_warnings.size(); ++i) {
    if (m_warning_files[i] == name) out.push_back(m_warnings[i]);
  }
  return out;
}

// Same map as load, so an existing rule_id is replaced; the order is rebuilt at once so evaluate
// sees it.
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
    // E.g. priority 80 "b" and priority 50 "a" and "c" sort as b, a, c.
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.rule_id < b.rule_id;
  });
  // m_hit_ids[i] is the hit table's number for m_by_priority[i]'s rule_id.
  m_hit_ids.clear();
  for (const Rule& rule : m_by_priority) {
    m_hit_ids.push_back(m_hits.rule_number(rule.rule_id));
  }
}

std::optional<Decision> RuleSet::evaluate(const SecurityEvent& event, TimePoint now) {
  return m_hits.evaluate(event, m_by_priority, m_hit_ids, now);
}

}  // namespace quellis
