#pragma once
// The `Daemon` record that `start` builds and the main loop works on: one instance of
// every subsystem's object for the daemon's lifetime, the line queue the collector threads
// fill, and the two flags the signal handlers set.
//
// Adding a subsystem means: a member here (in construction order), its construction in the
// constructor (daemon.cpp), and its start-up step in run_daemon (startup.cpp) or its call in
// the pipeline / periodic tasks (main_loop.cpp). The call sites for the subsystems that are
// not part of this build yet are marked "SEAM(<subsystem>)" in those files.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit_log.hpp"
#include "baseline/baseline_engine.hpp"
#include "circuit_breaker/circuit_breaker.hpp"
#include "common/clock.hpp"
#include "common/command_runner.hpp"
#include "common/line_drop_report.hpp"
#include "common/line_queue.hpp"
#include "common/root.hpp"
#include "config/config.hpp"
#include "correlation/correlation_rules.hpp"
#include "daemon/actuation.hpp"
#include "daemon/background_tasks.hpp"
#include "daemon/background_worker.hpp"
#include "pipeline/allowlist.hpp"
#include "daemon/monotonic_clock.hpp"
#include "daemon/runtime_state.hpp"
#include "daemon/service_notify.hpp"
#include "daemon/signals.hpp"
#include "daemon/warn_limiter.hpp"
#include "egress/egress_monitor.hpp"
#include "escalation/escalation_ledger.hpp"
#include "firewall/firewall.hpp"
#include "ingest/ingest.hpp"
#include "pipeline/escalation_history.hpp"
#include "pipeline/event_pipeline.hpp"
#include "rule_loader/rule_set.hpp"

namespace quellis {

/// Everything the daemon reaches outside itself. Production: the system root, the real
/// clocks, the real runner and a pause that sleeps; tests inject all of them.
struct DaemonEnv {
  Root root{};
  /// Wall time: event ids and timestamps, block expiries, audit records.
  const Clock& clock;
  /// The main loop's timers and the block rate window.
  const MonotonicClock& monotonic;
  /// Runs the firewall tools and the journal's short checks.
  CommandRunner& runner;
  /// The main loop's pause between passes. Empty: sleep, returning early once `running`
  /// is cleared. Tests advance their clocks here and stop after a number of passes.
  std::function<void(std::chrono::milliseconds)> pause;
  /// Where syslog copies of audit records go; empty: the system logger.
  SyslogSender syslog_sender;
  /// The addresses of the host's interfaces, which no block may cover; empty: getifaddrs.
  InterfaceAddressSource interface_addresses = {};
  /// Readiness, status and watchdog pings for the service manager; empty: none is told.
  std::shared_ptr<ServiceNotifier> notifier = {};
  /// Where the periodic background work runs: its own thread, or (tests) inline within the
  /// pass that schedules it.
  WorkerMode worker_mode = WorkerMode::Thread;
  /// Results the worker may hand back before the main loop takes them.
  std::size_t background_result_capacity = BACKGROUND_RESULT_CAPACITY;
};

/// Where the mode came from, as the summary and the audit records show it.
inline constexpr std::string_view MODE_SOURCE_CONFIG = "config";
inline constexpr std::string_view MODE_SOURCE_CLI = "cli_override";
inline constexpr std::string_view MODE_SOURCE_RELOAD = "config_reload";

/// The pause between two main-loop passes.
inline constexpr std::chrono::milliseconds PASS_INTERVAL{100};
/// The runtime state file is rewritten at least this often.
inline constexpr std::chrono::seconds RUNTIME_STATE_INTERVAL{5};
/// The maintenance tick runs when more than this has passed since the last one.
inline constexpr std::chrono::seconds TICK_INTERVAL{60};
/// The egress check runs when at least this has passed since the last one.
inline constexpr std::chrono::seconds EGRESS_INTERVAL{30};
/// The baseline is recomputed and saved when more than this has passed since the last save.
inline constexpr std::chrono::seconds BASELINE_SAVE_INTERVAL{300};

class Daemon {
 public:
  /// Construction steps 4 to 7 of `start`: firewall (dry run unless the mode is exactly
  /// "enforce"), audit log (its directory created, its chain resumed), escalation ledger,
  /// propagation gate and the timers. `config_path` is the file re-read on SIGHUP.
  Daemon(Config config, std::string mode_source, std::filesystem::path config_path, DaemonEnv env);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  DaemonEnv env;
  Config config;
  std::filesystem::path config_path;
  std::string mode_source;

  // Subsystems, in construction order.
  Firewall firewall;
  std::unique_ptr<AuditLog> audit;
  EscalationLedger escalation;
  /// Outbound connections against the egress policy; its timer is `last_egress_check`.
  EgressMonitor egress;
  /// The gate before fleet propagation, and the fleet directory's import.
  std::unique_ptr<CircuitBreaker> breaker;
  std::unique_ptr<PropagationGate> propagation;
  /// Present only when config.baseline.enabled; its timer is `last_baseline_save`.
  std::unique_ptr<BaselineEngine> baseline;
  Allowlist allowlist;
  RuleSet rules;
  /// The rules directory's fingerprint (rules_fingerprint) taken before the last load.
  std::optional<long long> rules_seen;
  /// Present only when config.correlation.enabled and an enabled correlation rule is loaded.
  std::unique_ptr<CorrelationEngine> correlation;
  /// The escalation history the pipeline reads: the ledger above.
  LedgerHistory history;
  /// The decision pipeline every event passes, with the block table, the rate window and
  /// the allowlist and local-address gates.
  EventPipeline pipeline;
  /// The pipeline's sink in the world: firewall, blocks.json, audit, propagation; expiry.
  Actuator actuator;

  /// `line_queue` and `running`, shared with the collector threads.
  LineSink sink;
  SharedFlag reload_requested = std::make_shared<std::atomic<bool>>(false);
  /// Raised by SIGUSR1: the audit log was rotated, continue its chain in the new file now.
  SharedFlag audit_rotated = std::make_shared<std::atomic<bool>>(false);

  /// What `status` and `stats` read: "/run/quellis/state.json", with every counter.
  RuntimeState runtime;
  /// When the state file was last written, and whether something in it changed since.
  MonoTime last_state_write;
  bool runtime_changed = true;

  /// Every source of log lines: the journal or the files, supervised, with their positions.
  std::unique_ptr<Ingest> ingest;
  /// Lines the full queue turned away, reported at most once a minute.
  LineDropReport line_drops;

  std::string version;

  /// What the service manager is told (env.notifier): ready, status, watchdog pings.
  ServiceLink service;

  // Timers on the monotonic clock.
  MonoTime last_egress_check;
  MonoTime last_baseline_save;
  MonoTime last_tick;
  MonoTime last_fleet_import;
  /// Fleet files already warned about within the hour.
  WarnLimiter fleet_warnings;

  /// What the worker hands back to the main loop (background_tasks.hpp).
  std::unique_ptr<BoundedQueue<BackgroundResult>> background_results;
  /// Egress alerts a full result queue turned back; touched only by egress check runs,
  /// which never overlap, and by the shutdown after the worker stopped.
  std::vector<EgressAlert> unsent_egress_alerts;
  /// The stamp of the worker's last blocks.json write, for the main loop.
  std::unique_ptr<BlocksWriteOutcome> blocks_write = std::make_unique<BlocksWriteOutcome>();
  /// The periodic egress check, fleet read, baseline save and runtime state write. Last
  /// member: stopped first, while everything its tasks reach still exists.
  std::unique_ptr<BackgroundWorker> worker;

  /// The daemon's `running` flag (shared with collectors and the signal handler). It is
  /// raised at construction so that a stop requested during start-up is not overwritten.
  std::atomic<bool>& running() { return *sink.running; }
  bool is_running() const { return sink.running->load(); }
  /// Requests a stop as SIGTERM would.
  void request_stop() { sink.running->store(false); }

  JournaldEnv journald_env() const;
};

/// Exit status of a start-up that found the firewall broken in enforce mode.
inline constexpr int EXIT_FIREWALL_BROKEN = 1;
/// Exit status of a start-up that loaded no rule of any kind: running would protect nothing.
inline constexpr int EXIT_NO_RULES = 1;
/// Exit status of a start-up that found the audit chain compromised.
inline constexpr int EXIT_AUDIT_COMPROMISED = 2;

/// Reads "/opt/quellis/VERSION" under the root, else "./VERSION", else VERSION; trimmed.
std::string read_version(const Root& root);

/// The start-up sequence, then the main loop until `running` is cleared. Returns the exit
/// status: 0 after a stop (also one requested during start-up), EXIT_NO_RULES,
/// EXIT_FIREWALL_BROKEN or EXIT_AUDIT_COMPROMISED when start-up must not go on.
int run_daemon(Daemon& daemon);

/// Loads the rules directory, recording its change fingerprint first. Returns the count.
std::size_t load_rules(Daemon& daemon);

/// Starts a read of the fleet directory on the worker when fleet sync and its import are
/// enabled and the interval has passed; the main loop blocks what other hosts published when
/// the read comes back (apply_fleet_read, fleet_pass.cpp). Returns whether a read started.
bool fleet_import_if_due(Daemon& daemon);

/// Runs passes until `running` is found false after a pause; returns at once when it is
/// already false on entry.
void main_loop(Daemon& daemon);

/// One pass without its pause: the sources' upkeep, their lines through the pipeline,
/// periodic tasks, SIGHUP. Exposed so that tests can drive passes one by one.
void run_pass(Daemon& daemon);

/// Fills in the runtime state's identity (pid, start, mode, configuration, rules) and writes
/// the state file; called once start-up has decided the mode.
void start_runtime_state(Daemon& daemon);

/// Writes the state file when RUNTIME_STATE_INTERVAL has passed or something changed.
/// Returns whether it wrote.
bool publish_runtime_state_if_due(Daemon& daemon);

/// The collectors as they are now: one small function, so that the collector rewrite only
/// has to change this.
std::vector<CollectorStatus> collector_statuses(const Daemon& daemon);

/// The event pipeline for one line and its source label.
void process_line(Daemon& daemon, std::string_view line, std::string_view source_type);

/// The maintenance tick, when more than TICK_INTERVAL has passed since the last one.
/// Returns whether it ran.
bool maintenance_tick(Daemon& daemon);

/// The SIGHUP reaction, when `reload_requested` is raised. Returns whether it ran.
bool handle_reload_request(Daemon& daemon);

}  // namespace quellis
