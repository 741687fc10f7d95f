#include "daemon/daemon.hpp"

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/report.hpp"
#include "common/text.hpp"

namespace quellis {
namespace {

SyslogSettings syslog_settings(const SyslogConfig& config) {
  SyslogSettings settings;
  settings.mode = config.mode;
  settings.emit = config.emit;
  settings.rate_limit_seconds = config.rate_limit_seconds;
  return settings;
}

}  // namespace

Daemon::Daemon(Config config_in, std::string mode_source_in, std::filesystem::path config_path_in,
               DaemonEnv env_in)
    : env(std::move(env_in)),
      config(std::move(config_in)),
      config_path(std::move(config_path_in)),
      mode_source(std::move(mode_source_in)),
      firewall(env.runner, config.actuator.backend, config.actuator.table, config.actuator.chain,
               config.enforcing() ? DryRun::No : DryRun::Yes),
      audit(std::make_unique<AuditLog>(config.audit.path, env.root, env.clock,
                                       syslog_settings(config.syslog), env.syslog_sender)),
      escalation(EscalationLedger::load(env.root)),
      egress(load_egress_monitor(env.root)),
      breaker(std::make_unique<CircuitBreaker>(env.root, env.clock)),
      propagation(std::make_unique<CircuitBreakerGate>(*breaker)),
      baseline(config.baseline.enabled
                   ? std::make_unique<BaselineEngine>(
                         env.root,
                         BaselineLimits{config.baseline.learning_period_hours,
                                        config.baseline.max_metrics},
                         env.clock.now())
                   : nullptr),
      allowlist(config.paths.allowlist),
      rules(config.paths.rules),
      history(escalation),
      pipeline(allowlist, history, config.safety),
      actuator(env.root, firewall, *audit, allowlist, pipeline, *propagation) {
  // The stop request of a signal that arrives between here and the main loop must stand:
  // `running` is raised now, before the handlers exist, and start-up only ever lowers it.
  sink.running->store(true);
  // A block must not wait for the history's fsync: the worker writes it within a pass.
  escalation.defer_saves();
  actuator.defer_block_saves();
  actuator.set_counters(&runtime.counters);
  rules.set_max_tracked_addresses(config.safety.max_tracked_addresses);
  actuator.set_interface_source(env.interface_addresses ? env.interface_addresses
                                                        : InterfaceAddressSource(&local_interface_addresses));
  const MonoTime now = env.monotonic.now();
  last_egress_check = now;
  last_baseline_save = now;
  last_tick = now;
  last_fleet_import = now;
  service = ServiceLink(env.notifier);
  ingest = std::make_unique<Ingest>(config.collectors, config.ingest, journald_env(), sink);
  background_results = std::make_unique<BoundedQueue<BackgroundResult>>(env.background_result_capacity);
  worker = std::make_unique<BackgroundWorker>(env.worker_mode);
}

Daemon::~Daemon() {
  // A run still walking /proc or the fleet directory holds pointers into this record.
  if (worker) {
    worker->stop();
  }
  // What a daemon that never reached its shutdown (a stop during start-up, after the
  // re-adoption of the firewall's blocks) left unwritten.
  if (const Result<bool> saved = escalation.save_if_changed(env.clock.now()); !saved) {
    log::daemon()->debug("Failed to save escalation history: {}", saved.error().message);
  }
  if (const std::optional<BlockTable> table = actuator.take_blocks_snapshot()) {
    save_blocks(*table, actuator.blocks_file(), env.clock.now());
  }
  // Collector threads must stop queuing before the collectors are discarded; the sources
  // save where they stopped on the way out.
  sink.running->store(false);
  ingest.reset();
}

JournaldEnv Daemon::journald_env() const {
  JournaldEnv out;
  out.root = env.root;
  // The runner is owned by whoever built the daemon; the collector only borrows it.
  out.runner = std::shared_ptr<CommandRunner>(std::shared_ptr<void>(), &env.runner);
  // The journal's reader thread is detached and may read the clock for one more line while
  // the daemon is torn down; the production clock is stateless, so it is called directly
  // rather than through a reference that could dangle. Tests own their clocks for longer.
  if (dynamic_cast<const SteadyClock*>(&env.monotonic) == nullptr) {
    const MonotonicClock* monotonic = &env.monotonic;
    out.monotonic_now = [monotonic] { return monotonic->now(); };
  }
  // Read on the main thread only (where a reader starts, when positions were saved).
  const Clock* clock = &env.clock;
  out.wall_now = [clock] { return clock->now(); };
  return out;
}

std::string read_version(const Root& root) {
  auto text = read_file(root.opt_version());
  if (!text) {
    text = read_file("./VERSION");
  }
  if (!text) {
    return std::string(VERSION);
  }
  return std::string(trim_unicode(*text));
}

}  // namespace quellis
