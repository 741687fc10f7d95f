// `rules`: signal the running daemon to reload, list the active rules, or validate a file.
#include <signal.h>

#include <charconv>
#include <climits>
#include <system_error>

#include "cli/handlers.hpp"
#include "cli/running_daemon.hpp"
#include "common/fs.hpp"
#include "common/report.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "rule_loader/rule_set.hpp"

namespace quellis::cli {
namespace {

// A positive decimal that fits a signed 32-bit pid, with an optional leading "+". Zero and
// negative numbers are refused: kill() would signal a whole process group with them.
std::optional<pid_t> parse_pid(std::string_view text) {
  text = trim_unicode(text);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value <= 0) {
    return std::nullopt;
  }
  return static_cast<pid_t>(value);
}

// A pid file outlives its daemon after a crash, and the pid is then reused: SIGHUP ends
// most programs, so it only goes to a process that is a quellis.
bool is_quellis_process(const Root& root, pid_t pid) {
  const auto comm = read_file(root.proc_dir() / std::to_string(pid) / "comm");
  return comm && trim_unicode(*comm) == "quellis";
}

int reload(CommandContext& ctx) {
  // The runtime directory's file first; the old location for a daemon started by an
  // earlier unit.
  for (const std::filesystem::path& file : {runtime_pid_file(ctx.root), ctx.root.pid_file()}) {
    const auto text = read_file(file);
    if (!text) {
      continue;
    }
    if (const std::optional<pid_t> pid = parse_pid(*text);
        pid && is_quellis_process(ctx.root, *pid) && ::kill(*pid, SIGHUP) == 0) {
      ctx.out << fmt::format("{} Sent SIGHUP to PID {} - rules reloading", MARK_OK, *pid) << "\n";
      return 0;
    }
  }
  ctx.out << fmt::format("{} No running quellis process found", MARK_FAIL) << std::endl;
  return 1;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", items[i]);
  }
  return out + "]";
}

int list(const Config& config, CommandContext& ctx) {
  RuleSet rules(config.paths.rules);
  const std::size_t count = rules.load();
  ctx.out << banner("Rules");
  ctx.out << fmt::format("  Total: {} rules loaded", count) << "\n\n";
  for (const Rule& rule : rules.enabled_rules_by_priority()) {
    ctx.out << fmt::format("  [ON] {} (priority={})\n", rule.rule_id, rule.priority);
    ctx.out << fmt::format("       Events: {}\n", quoted_list(rule.events));
    ctx.out << fmt::format("       Threshold: {} in {}s -> {} for {}s\n", rule.threshold,
                           rule.window_seconds, rule.action, rule.ttl_seconds);
  }
  for (const std::string& error : rules.errors()) {
    ctx.out << fmt::format("  {} {}\n", MARK_FAIL, error);
  }
  for (const std::string& warning : rules.warnings()) {
    ctx.out << fmt::format("  {} {}\n", MARK_WARN, warning);
  }
  ctx.out << SEPARATOR << "\n";
  return 0;
}

int validate(const std::filesystem::path& file, CommandContext& ctx) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    ctx.out << fmt::format("{} File not found: {}", MARK_FAIL, file.string()) << std::endl;
    return 1;
  }
  RuleSet rules(file.has_parent_path() ? file.parent_path() : std::filesystem::path("."));
  rules.load();
  const std::string name = file.filename().string();
  // The whole directory is loaded (a later file may replace a rule of this one), but the
  // verdict is about the named file: another file's fault must not fail it, and its own
  // fault (a parse error included) must never read as valid.
  const std::vector<std::string> errors = rules.errors_for(file);
  const std::vector<std::string> warnings = rules.warnings_for(file);
  if (!errors.empty()) {
    ctx.out << fmt::format("{} Rule invalid: {}", MARK_FAIL, name) << "\n";
    for (const std::string& error : errors) ctx.out << fmt::format("  - {}", error) << "\n";
    return 1;
  }
  if (warnings.empty()) {
    ctx.out << fmt::format("{} Rule valid: {}", MARK_OK, name) << "\n";
    return 0;
  }
  ctx.out << fmt::format("{} Rule has warnings: {}", MARK_WARN, name) << "\n";
  for (const std::string& warning : warnings) ctx.out << fmt::format("  - {}", warning) << "\n";
  return 0;
}

}  // namespace

Result<int> cmd_rules(const RulesArgs& args, CommandContext& ctx) {
  QUELLIS_TRY_ASSIGN(const Config config, load_config(config_path(args.config, ctx.root), ctx.root));
  if (args.reload) {
    return reload(ctx);
  }
  if (args.list) {
    return list(config, ctx);
  }
  if (args.validate) {
    return validate(*args.validate, ctx);
  }
  ctx.out << "Usage: quellis rules --reload|--list|--validate FILE\n";
  return 0;
}

}  // namespace quellis::cli
