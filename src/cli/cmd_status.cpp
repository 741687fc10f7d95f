// `status` (the installation walked item by item, ending with an issue count) and `check`
// (the files one configuration points to, validated: exit 1 on any error, 0 with warnings
// only).
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audit/audit_log.hpp"
#include "cli/firewall_probe.hpp"
#include "cli/handlers.hpp"
#include "cli/strict_files.hpp"
#include "common/child_process.hpp"
#include "common/report.hpp"
#include "config/config.hpp"
#include "daemon/allowlist.hpp"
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

void print_service(CommandContext& ctx) {
  const bool enabled = systemctl_says_yes(ctx.runner, "is-enabled");
  const bool active = systemctl_says_yes(ctx.runner, "is-active");
  ctx.out << fmt::format("{} Service: {}\n", enabled && active ? MARK_OK : MARK_WARN,
                         service_text(enabled, active));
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

}  // namespace

Result<int> cmd_status(const StatusArgs& args, CommandContext& ctx) {
  const std::filesystem::path path = config_path(args.config, ctx.root);
  std::vector<std::string> issues;
  ctx.out << banner("Status");

  std::optional<Config> config;
  if (!metadata_readable(path)) {
    ctx.out << fmt::format("{} Config: Not found\n", MARK_FAIL);
    issues.emplace_back("Config file missing");
  } else {
    QUELLIS_TRY_ASSIGN(Config loaded, load_config(path, ctx.root));
    config = std::move(loaded);
    ctx.out << fmt::format("{} Config: {}\n  Mode: {}\n", MARK_OK, path.string(), config->mode);

    Allowlist allowlist(config->paths.allowlist);
    const AllowlistCounts counts = allowlist.load_allowlist();
    ctx.out << fmt::format("{} Allowlist: {} IPs, {} nets\n", MARK_OK, counts.addresses, counts.networks);

    RuleSet rules(config->paths.rules);
    const std::size_t standard = rules.load();
    const std::size_t correlation = rules.correlation_rules().size();
    ctx.out << fmt::format("{} Rules: {} loaded ({} standard + {} correlation)\n", MARK_OK,
                           standard + correlation, standard, correlation);
  }

  print_firewall(config ? &*config : nullptr, ctx, issues);
  print_audit(ctx, issues);
  print_egress(ctx);
  print_service(ctx);

  ctx.out << '\n' << SEPARATOR << '\n';
  if (issues.empty()) {
    ctx.out << fmt::format("  {} All checks passed!\n", MARK_OK);
  } else {
    ctx.out << fmt::format("  {} {} issue(s)\n", MARK_WARN, issues.size());
  }
  ctx.out << SEPARATOR << '\n';
  return 0;
}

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
