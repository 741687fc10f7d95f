// The start-up sequence between construction and the main loop.

#include <utility>

#include <nlohmann/json.hpp>

#include "audit/torn_tail.hpp"
#include "common/log.hpp"
#include "common/report.hpp"
#include "daemon/daemon.hpp"
#include "daemon/fleet_pass.hpp"
#include "daemon/rules_watch.hpp"

namespace quellis {
namespace {

// The chain could not be read at all, as opposed to read and found wrong.
bool audit_unreadable(const VerifyResult& result) {
  const std::string_view m = result.message;
  return m == "Could not open file" || (m.rfind("Line ", 0) == 0 && m.ends_with(": Read error"));
}


// A crash or a full disk can leave the log ending in part of a record. That is not
// tampering: the bytes are kept in a file next to the log for the operator, the log is cut
// back to its last complete line (only the torn bytes leave it), and the chain is checked
// again. When the bytes cannot be kept, the log stays as it is and start-up stops, rather
// than appending after them.
VerifyResult recover_torn_tail(Daemon& d, VerifyResult verified) {
  const auto log = log::daemon();
  const auto& path = d.config.audit.path;
  const auto moved = set_aside_torn_tail(path, d.env.clock.now());
  if (!moved) {
    log->error("Audit log {} ends in a torn write at line {} that could not be moved aside: {}", path,
               *verified.torn_line, moved.error().message);
    return verified;
  }
  log->error(
      "Audit log {} ended in a torn write at line {}: moved its {} bytes aside to {} and cut the log back to "
      "its last complete line",
      path, *verified.torn_line, moved->moved_bytes, moved->aside.string());
  d.audit->resume();
  return verify_chain(path, d.env.root, d.env.clock);
}

// A SIGTERM or SIGINT during start-up lowers `running`; every step that may take a while
// is followed by this check so that the request ends start-up instead of being lost.
bool stop_requested(const Daemon& d) { return !d.is_running(); }

void log_summary(const Daemon& d, std::size_t rules_loaded, const AllowlistCounts& allowlist) {
  const auto log = log::daemon();
  const DistroInfo distro = detect_distro(d.env.root);
  log->info("{}", SEPARATOR);
  log->info("  Quellis v{}", d.version);
  log->info("{}", SEPARATOR);
  log->info("  Distro: {} ({})", distro.pretty_name, distro.family);
  log->info("  Mode: {} (source: {})", d.config.mode, d.mode_source);
  log->info("  Rules: {} | Allowlist: {} IPs, {} nets", rules_loaded, allowlist.addresses,
            allowlist.networks);
  for (const CollectorConfig& collector : d.config.collectors) {
    if (collector.path) {
      log->info("  Collector: {} (type={})", *collector.path, collector.source_type.value_or("auth"));
    }
  }
  const std::string_view baseline = d.baseline ? "ON" : "OFF";
  const std::string correlation =
      d.correlation ? std::to_string(d.correlation->rule_count()) : std::string("OFF");
  log->info("  Features: baseline={} | correlation={} | syslog={}", baseline, correlation,
            d.config.syslog.mode);
  // The rule loader logged each error at ERROR already; they are repeated here so that the
  // summary shows what is not in force.
  for (const std::string& error : d.rules.errors()) {
    log->error("  Rule error: {}", error);
  }
  for (const std::string& warning : d.rules.warnings()) {
    log->warn("  Rule warning: {}", warning);
  }
  log->info("{}", SEPARATOR);
}

}  // namespace

std::size_t load_rules(Daemon& d) {
  // The fingerprint is taken before reading, so an edit made during the load is seen as a
  // change by the next tick rather than lost.
  d.rules_seen = rules_fingerprint(d.rules.rules_dir());
  return d.rules.load();
}

int run_daemon(Daemon& d) {
  const auto log = log::daemon();

  // 1-2. Version and the firewall's dry run.
  d.version = read_version(d.env.root);
  d.actuator.set_mode(d.config.mode);

  // 3-4. Allowlist and rules.
  const AllowlistCounts allowlist = d.allowlist.load_allowlist();
  const std::size_t rules_loaded = load_rules(d);
  if (rules_loaded == 0 && d.rules.correlation_rules().empty()) {
    log->error("No rule loaded from {}: refusing to start with nothing to detect",
               d.rules.rules_dir().string());
    return EXIT_NO_RULES;
  }

  // 5. The correlation engine, when enabled and an enabled correlation rule exists.
  d.correlation = make_correlation_engine(d.config.correlation, d.rules, d.env.clock.now(),
                                          d.config.safety.ipv6_prefix);
  if (d.correlation) {
    log->info("Correlation engine: {} rules loaded", d.correlation->rule_count());
  }

  if (stop_requested(d)) return 0;

  // 6-8. Firewall set-up, re-adoption of existing blocks, health check in enforce mode.
  if (!d.actuator.prepare_firewall(d.env.clock.now())) {
    return EXIT_FIREWALL_BROKEN;
  }
  if (stop_requested(d)) return 0;

  // 9. The audit chain is checked whatever verify_on_startup says.
  VerifyResult verified = verify_chain(d.config.audit.path, d.env.root, d.env.clock);
  if (verified.torn_line) {
    verified = recover_torn_tail(d, std::move(verified));
  }
  if (verified.ok) {
    log->info("Audit chain verified: {} ({} entries)", verified.message, verified.entries);
  } else if (verified.entries > 0 || !audit_unreadable(verified)) {
    // A chain that fails on its very first record (tampered, rewritten or truncated to
    // nothing) has verified 0 entries; only a log we cannot read at all lets start-up go on.
    log->error("AUDIT CHAIN COMPROMISED: {}", verified.message);
    return EXIT_AUDIT_COMPROMISED;
  }

  // 10-11. Summary and the start-up record.
  log_summary(d, rules_loaded, allowlist);
  warn_if_import_unset(d);
  d.audit->append({{"type", "startup"},
                   {"version", d.version},
                   {"mode", d.config.mode},
                   {"mode_source", d.mode_source},
                   {"rules_loaded", rules_loaded},
                   {"allowlist_ips", allowlist.addresses},
                   {"allowlist_networks", allowlist.networks}});

  start_runtime_state(d);

  // 12. `running` was raised at construction; a stop requested since then stands.
  if (stop_requested(d)) return 0;

  // The journal, else the files: each from where it stopped before a short restart, or
  // from its end.
  d.ingest->start();
  d.service.ready(service_status(d), d.env.monotonic.now());

  // 17.
  main_loop(d);
  d.service.stopping();
  finish_background_work(d);
  // The counters of the last seconds are not lost with the process.
  d.runtime_changed = true;
  publish_runtime_state_if_due(d);
  return 0;
}

}  // namespace quellis
