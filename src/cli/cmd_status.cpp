// `status` (the installation walked item by item, ending with an issue count) and `check`
// (the files one configuration points to, validated: exit 1 on any error, 0 with warnings
// only).
#include <sys/stat.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audit/audit_log.hpp"
#include "cli/firewall_probe.hpp"
#include "cli/handlers.hpp"
#include "cli/strict_files.hpp"
#include "cli/running_daemon.hpp"
#include "common/child_process.hpp"
#include "common/report.hpp"
#include "common/time_text.hpp"
#include "config/config.hpp"
#include "pipeline/allowlist.hpp"
#include "egress/egress_monitor.hpp"
#include "rule_loader/rule_set.hpp"

namespace quellis::cli {
namespace {

constexpr std::uint64_t DEFAULT_EPHEMERAL_PORT_MIN = 32768;

// "Exists" means its metadata can be read: a dangling symlink or an unsearchable parent
// counts as missing, as it would for the loader.
bool metadata_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The message up to its first "(" with white space trimmed: the short form of a verdict
// such as "Chain intact (fresh log detected; meta reset)".
std::string short_message(std::string_view message) {
  const auto paren = message.find('(');
  if (paren != std::string_view::npos) {
    message = message.substr(0, paren);
  }
  const auto first = message.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = message.find_last_not_of(" \t\r\n");
  return std::string(message.substr(first, last - first + 1));
}

std::uint64_t non_negative_or(const nlohmann::json& status, const char* key, std::uint64_t fallback) {
  const auto it = status.find(key);
  if (it == status.end() || !it->is_number_integer()) {
    return fallback;
  }
  if (it->is_number_unsigned()) {
    return it->get<std::uint64_t>();
  }
  const auto value = it->get<std::int64_t>();
  return value >= 0 ? static_cast<std::uint64_t>(value) : fallback;
}

bool systemctl_says_yes(CommandRunner& runner, const char* question) {
  const auto reply = runner.run({"systemctl", question, "quellis"});
  return reply && !reply->timed_out && wait_status_success(reply->wait_status);
}

std::string_view service_text(bool enabled, bool active) {
  if (enabled) {
    return active ? "quellis (enabled, running)" : "quellis (enabled, stopped)";
  }
  return active ? "quellis (disabled, running)" : "quellis (not installed or disabled)";
}

// The firewall line looks at the firewall: only the chain and its jump being there make the
// host protected, so anything short of that is an issue. Listing needs root; an unprivileged
// run says it did not look instead of guessing.
void print_firewall(const Config* config, CommandContext& ctx, std::vector<std::string>& issues) {
  const std::string backend = metadata_readable(ctx.root.resolve("/usr/sbin/nft")) ? "nftables" : "iptables";
  const ActuatorConfig defaults;
  const ActuatorConfig& actuator = config != nullptr ? config->actuator : defaults;
  const std::string_view prefix = "Firewall: ";
  if (!ctx.is_root) {
    ctx.out << fmt::format("{} {}{}/{} (not checked (needs root))\n", MARK_WARN, prefix, backend,
                           actuator.chain);
    issues.emplace_back("Firewall not checked");
    return;
  }
  const Firewall firewall(ctx.runner, backend, actuator.table, actuator.chain, DryRun::No);
  if (firewall_layout_present(firewall)) {
    ctx.out << fmt::format("{} {}{}/{} (active)\n", MARK_OK, prefix, backend, actuator.chain);
    return;
  }
  ctx.out << fmt::format("{} {}{}/{} (not set up)\n", MARK_WARN, prefix, backend, actuator.chain);
  issues.emplace_back("Firewall not set up");
}

void print_audit(CommandContext& ctx, std::vector<std::string>& issues) {
  // The fixed path, not the configured one: status describes the standard installation.
  const std::filesystem::path log_path = ctx.root.resolve("/var/log/quellis/audit.log");
  if (!metadata_readable(log_path)) {
    ctx.out << fmt::format("{} Audit: No log yet\n", MARK_OK);
    return;
  }
  const VerifyResult result = verify_chain(log_path, ctx.root, ctx.clock);
  if (result.ok) {
    ctx.out << fmt::format("{} Audit: {} ({})\n", MARK_OK, short_message(result.message), result.entries);
    return;
  }
  ctx.out << fmt::format("{} Audit: {} ({} entries)\n", MARK_FAIL, result.message, result.entries);
  issues.emplace_back("Audit chain issue");
}

void print_egress(CommandContext& ctx) {
  const nlohmann::json status = load_egress_monitor(ctx.root).egress_status();
  std::uint64_t processes = 0;
  std::uint64_t port = DEFAULT_EPHEMERAL_PORT_MIN;
  if (status.is_object()) {
    processes = non_negative_or(status, "baseline_processes", 0);
    port = non_negative_or(status, "ephemeral_port_min", DEFAULT_EPHEMERAL_PORT_MIN);
  }
  ctx.out << fmt::format("{} Egress: {} baseline, port>={}\n", MARK_OK, processes, port);
}

void print_service(CommandContext& ctx, std::vector<std::string>& issues) {
  const bool enabled = systemctl_says_yes(ctx.runner, "is-enabled");
  const bool active = systemctl_says_yes(ctx.runner, "is-active");
  ctx.out << fmt::format("{} Service: {}\n", enabled && active ? MARK_OK : MARK_WARN,
                         service_text(enabled, active));
  if (!(enabled && active)) {
    issues.emplace_back("Service not enabled and running");
  }
}

void print_lines(CommandContext& ctx, const std::string& text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) ctx.out << "  - " << text.substr(start, end - start) << '\n';
    start = end + 1;
  }
}

// The daemon as it runs, from its runtime state: the mode in force may differ from the
// file's (`start --mode`, a SIGHUP since). Returns the state when the daemon runs.
std::optional<RuntimeState> print_daemon(CommandContext& ctx, std::vector<std::string>& issues) {
  const auto found = find_daemon(ctx.root);
  if (!found) {
    ctx.out << fmt::format("{} Daemon: cannot tell ({})\n", MARK_FAIL, found.error().message);
    issues.emplace_back("Runtime state unreadable");
    return std::nullopt;
  }
  if (!found->alive) {
    ctx.out << fmt::format("{} Daemon: not running\n", MARK_WARN);
    issues.emplace_back("Daemon not running");
    return std::nullopt;
  }
  const RuntimeState& s = *found->state;
  ctx.out << fmt::format("{} Daemon: running (PID {}, since {})\n  Mode in force: {} (source: {})\n", MARK_OK, s.pid,
                         s.started_at, s.mode, s.mode_source);
  for (const CollectorStatus& c : s.collectors) {
    // A source the operator turned off is no fault.
    const bool running = c.state == CollectorState::Running || c.state == CollectorState::Disabled;
    ctx.out << fmt::format("{} Collector: {} ({}) {}, last line {}\n", running ? MARK_OK : MARK_WARN, c.name, c.source,
                           collector_state_name(c.state),
                           c.last_line ? format_rfc3339_utc(*c.last_line) : std::string("none yet"));
    if (!running) {
      issues.emplace_back("Collector " + c.name + " " + std::string(collector_state_name(c.state)));
    }
  }
  return s;
}

// The text report's status lines as JSON: one entry per marked line, with the daemon's
// state and the issues.
nlohmann::json status_json(const std::string& report, const std::optional<RuntimeState>& daemon,
                           const std::vector<std::string>& issues) {
  nlohmann::json checks = nlohmann::json::array();
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    for (const std::string_view mark : {MARK_OK, MARK_WARN, MARK_FAIL}) {
      if (line.starts_with(mark) && line.size() > mark.size() + 1) {
        checks.push_back({{"mark", std::string(mark.substr(1, mark.size() - 2))},
                          {"text", line.substr(mark.size() + 1)}});
      }
    }
  }
  nlohmann::json d = {{"running", daemon.has_value()}};
  if (daemon) {
    d["pid"] = daemon->pid;
    d["mode"] = daemon->mode;
    d["mode_source"] = daemon->mode_source;
    d["started_at"] = daemon->started_at;
    nlohmann::json collectors = nlohmann::json::array();
    for (const CollectorStatus& c : daemon->collectors) {
      collectors.push_back({{"name", c.name}, {"source", c.source}, {"state", collector_state_name(c.state)}});
    }
    d["collectors"] = std::move(collectors);
  }
  return {{"checks", std::move(checks)}, {"daemon", std::move(d)}, {"issues", issues}, {"ok", issues.empty()}};
}

Result<> status_report(const StatusArgs& args, CommandContext& ctx, std::optional<RuntimeState>& daemon,
                       std::vector<std::string>& issues);

}  // namespace

Result<int> cmd_status(const StatusArgs& args, CommandContext& ctx) {
  // The report is built first: --json turns its lines into a document.
  std::ostringstream report;
  CommandContext inner{ctx.root, ctx.runner, ctx.clock, report, ctx.err, ctx.is_root};
  std::optional<RuntimeState> daemon;
  std::vector<std::string> issues;
  if (Result<> made = status_report(args, inner, daemon, issues); !made) {
    // What was found before the failure still goes out, ahead of the error line.
    if (!args.json) ctx.out << report.str();
    return tl::unexpected(made.error());
  }
  if (args.json) {
    ctx.out << status_json(report.str(), daemon, issues).dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
            << '\n';
  } else {
    ctx.out << report.str();
  }
  // A status that found something wrong, or could not look, is not a success.
  return issues.empty() ? 0 : 1;
}

namespace {
Result<> status_report(const StatusArgs& args, CommandContext& ctx, std::optional<RuntimeState>& daemon,
                       std::vector<std::string>& issues) {
  const std::filesystem::path path = config_path(args.config, ctx.root);
  ctx.out << banner("Status");

  std::optional<Config> config;
  if (!metadata_readable(path)) {
    ctx.out << fmt::format("{} Config: Not found\n", MARK_FAIL);
    issues.emplace_back("Config file missing");
  } else {
    QUELLIS_TRY_ASSIGN(Config loaded, load_config(path, ctx.root));
    config = std::move(loaded);
    ctx.out << fmt::format("{} Config: {}\n  Mode: {} (configured)\n", MARK_OK, path.string(), config->mode);

    Allowlist allowlist(config->paths.allowlist);
    const AllowlistCounts counts = allowlist.load_allowlist();
    ctx.out << fmt::format("{} Allowlist: {} IPs, {} nets\n", MARK_OK, counts.addresses, counts.networks);

    RuleSet rules(config->paths.rules);
    const std::size_t standard = rules.load();
    const std::size_t correlation = rules.correlation_rules().size();
    ctx.out << fmt::format("{} Rules: {} loaded ({} standard + {} correlation)\n", MARK_OK,
                           standard + correlation, standard, correlation);
  }

  daemon = print_daemon(ctx, issues);
  print_firewall(config ? &*config : nullptr, ctx, issues);
  print_audit(ctx, issues);
  print_egress(ctx);
  print_service(ctx, issues);

  ctx.out << '\n' << SEPARATOR << '\n';
  if (issues.empty()) {
    ctx.out << fmt::format("  {} All checks passed!\n", MARK_OK);
  } else {
    ctx.out << fmt::format("  {} {} issue(s)\n", MARK_WARN, issues.size());
  }
  ctx.out << SEPARATOR << '\n';
  return {};
}
}  // namespace

Result<int> cmd_check(const CheckArgs& args, CommandContext& ctx) {
  const std::filesystem::path path = config_path(args.config, ctx.root);
  if (!metadata_readable(path)) {
    ctx.out << fmt::format("{} Config not found\n", MARK_FAIL);
    return 1;
  }
  const Result<Config> loaded = load_config(path, ctx.root);
  if (!loaded) {
    // Without a sound configuration the rules directory and the audit path are unknown.
    ctx.out << fmt::format("{} Config invalid: {}\n", MARK_FAIL, path.string());
    print_lines(ctx, loaded.error().message);
    return 1;
  }
  const Config& config = *loaded;
  std::size_t errors = 0;
  ctx.out << fmt::format("{} Config valid\n", MARK_OK);

  Allowlist allowlist(config.paths.allowlist);
  const AllowlistCounts counts = allowlist.load_allowlist();
  ctx.out << fmt::format("{} Allowlist: {} IPs, {} networks\n", MARK_OK, counts.addresses, counts.networks);

  RuleSet rules(config.paths.rules);
  const std::size_t regular = rules.load();
  const std::size_t correlation = rules.correlation_rules().size();
  ctx.out << fmt::format("{} Rules: {} loaded ({} standard + {} correlation)\n",
                         regular + correlation > 0 ? MARK_OK : MARK_FAIL, regular + correlation, regular,
                         correlation);
  if (rules.errors().empty()) {
    ctx.out << fmt::format("{} Rules: All rule files valid\n", MARK_OK);
  } else {
    errors += rules.errors().size();
    ctx.out << fmt::format("{} Rule errors: {}\n", MARK_FAIL, rules.errors().size());
    for (const std::string& error : rules.errors()) ctx.out << "  - " << error << '\n';
  }
  for (const std::string& warning : rules.warnings()) {
    ctx.out << fmt::format("{} Rule warning: {}\n", MARK_WARN, warning);
  }

  const std::vector<std::string> side = side_file_errors(ctx.root);
  if (!side.empty()) {
    errors += side.size();
    ctx.out << fmt::format("{} Circuit breaker / egress policy errors: {}\n", MARK_FAIL, side.size());
    for (const std::string& error : side) ctx.out << "  - " << error << '\n';
  }

  const VerifyResult audit = verify_chain(config.audit.path, ctx.root, ctx.clock);
  ctx.out << fmt::format("{} Audit: {} ({} entries)\n", audit.ok ? MARK_OK : MARK_FAIL, audit.message,
                         audit.entries);
  if (!audit.ok) ++errors;
  return errors == 0 ? 0 : 1;
}

}  // namespace quellis::cli
