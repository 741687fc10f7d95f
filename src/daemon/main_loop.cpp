// The main loop: queue, pipeline, file polling, periodic tasks and SIGHUP, then a pause.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "daemon/daemon.hpp"
#include "daemon/rules_watch.hpp"
#include "correlation/correlation_match.hpp"
#include "engine/classify.hpp"
#include "pipeline/event_pipeline.hpp"

namespace quellis {
namespace {

void pause_between_passes(Daemon& d) {
  if (d.env.pause) {
    d.env.pause(PASS_INTERVAL);
  } else {
    sleep_while_running(PASS_INTERVAL, d.running());
  }
}

// The actuator, with what the daemon adds around it: the decision counters, and the log
// line and audit record of a completed chain.
class DaemonSink final : public PipelineSink {
 public:
  explicit DaemonSink(Daemon& d) : m_d(d) {}
  void matched(const CorrelationMatch& match, const std::string& ip) override {
    log::daemon()->warn("CORRELATION MATCH: {} - {}", match.rule_id, match.explanation);
    m_d.audit->append(correlation_audit_record(match, ip));
  }
  void decided(const Decision& decision) override {
    m_d.runtime.counters.count_decision(decision.rule_id, decision.action);
  }
  void log_only(const Decision& decision) override { m_d.actuator.log_only(decision); }
  void alert(const Decision& decision) override { m_d.actuator.alert(decision); }
  void refused(const Decision& decision, BlockRefusal why, PaceTime pace) override {
    m_d.actuator.refused(decision, why, pace);
  }
  void rate_limited(const Decision& decision, std::uint32_t in_window) override {
    m_d.actuator.rate_limited(decision, in_window);
  }
  bool enforce(const BlockPlan& plan) override { return m_d.actuator.enforce(plan); }
  void blocked(const BlockPlan& plan, const EscalationResult& escalation, TimePoint expiry) override {
    m_d.actuator.blocked(plan, escalation, expiry);
  }
  void lapsed(const std::string& entry) override { m_d.actuator.lapsed(entry); }

 private:
  Daemon& m_d;
};

}  // namespace

void main_loop(Daemon& d) {
  if (!d.is_running()) {
    return;
  }
  d.last_tick = d.env.monotonic.now();
  while (true) {
    run_pass(d);
    // Only a completed pass keeps the service manager's watchdog quiet.
    service_pass_completed(d);
    pause_between_passes(d);
    if (!d.is_running()) {
      return;
    }
  }
}

void run_pass(Daemon& d) {
  // A reader that ended is restarted (or the journal given up for the files) and the
  // positions are saved, before this pass's lines are taken.
  d.ingest->upkeep();
  if (const auto dropped = d.line_drops.report_if_due(*d.sink.queue, d.env.monotonic.now())) {
    d.runtime.counters.lines_dropped += *dropped;
  }

  // An operator's `unban` rewrote blocks.json: the block gate must agree before the next
  // line from that address arrives. One stat per pass.
  // Not while our own write of it is under way: its new stamp is not known yet.
  if (blocks_file_settled(d)) {
    d.actuator.reload_blocks_if_changed(d.env.clock.now());
  }

  // Every line the sources have now, in their order.
  d.ingest->take_lines([&](std::string_view line, std::string_view label) { process_line(d, line, label); });

  // 5. Egress check, on the worker.
  egress_check_if_due(d);

  // 6. Maintenance tick.
  maintenance_tick(d);

  // 7. Baseline recompute and save, on the worker.
  baseline_save_if_due(d);

  // Blocks other hosts published to the fleet directory: read on the worker.
  fleet_import_if_due(d);

  // The escalation history and the block table of this pass's blocks, written on the worker.
  ledger_save_if_pending(d);
  blocks_save_if_pending(d);

  // What the worker finished since the last pass (with the inline worker of the tests, what
  // this pass started): egress alerts to log and audit, fleet reads to gate and block.
  apply_background_results(d);

  // 8. SIGHUP.
  handle_reload_request(d);

  // A rotation the daemon was told of: the continuation is written now, not at the next record.
  if (d.audit_rotated->exchange(false)) {
    d.audit->continue_if_rotated();
  }
  publish_runtime_state_if_due(d);
}

void process_line(Daemon& d, std::string_view line, std::string_view source_type) {
  if (line.empty() || !d.is_running()) {
    return;
  }
  d.runtime.counters.count_line(source_type, d.env.clock.now());
  // The line was cleaned by its source as it was read (EventPipeline::clean, the rule the
  // replay applies too): cleaning it again here would cost every line a second pass.
  const std::optional<Classification> classification =
      classify_line(line, effective_source_type(line, source_type));
  if (!classification) {
    return;
  }
  const TimePoint now = d.env.clock.now();
  const SecurityEvent event =
      make_event(*classification, source_type,
                 d.ingest->journal_active() ? CollectionMode::Journald : CollectionMode::File, now);
  d.runtime.counters.count_event(event.type);
  DaemonSink sink(d);
  d.pipeline.judge(event, PipelineTime{now, d.env.monotonic.now()},
                   PipelineStages{d.rules, d.correlation.get(), d.baseline.get()}, sink);
}

bool maintenance_tick(Daemon& d) {
  const MonoTime begin = d.env.monotonic.now();
  if (begin - d.last_tick <= TICK_INTERVAL) {
    return false;
  }
  const TimePoint now = d.env.clock.now();
  d.rules.prune_hits(now);
  d.actuator.expire_blocks(now);  // saves blocks.json when any expired
  // A reload of the host's firewall configuration wipes the chain and sets; every later
  // block would fail and the current ones would be gone.
  d.actuator.restore_firewall_if_reset(now);
  if (d.correlation) {
    d.correlation->cleanup(now);
  }
  // A rotation nobody signalled (an operator's mv) is still continued within a minute.
  d.audit->continue_if_rotated();
  d.actuator.reload_allowlist_if_changed();
  d.actuator.refresh_local_addresses();
  if (const std::optional<long long> seen = rules_fingerprint(d.rules.rules_dir());
      seen && seen != d.rules_seen) {
    load_rules(d);
  }
  d.last_tick = begin;
  return true;
}

bool handle_reload_request(Daemon& d) {
  // Several SIGHUPs within one pass collapse into one reload.
  if (!d.reload_requested->exchange(false)) {
    return false;
  }
  const auto log = log::daemon();
  const std::size_t old_count = d.rules.enabled_rules_by_priority().size();
  const std::size_t new_count = load_rules(d);
  d.actuator.refresh_local_addresses();

  // The file the daemon was started with, so that `--config` and SIGHUP agree. A file that
  // cannot be loaded leaves the mode as it is; the rules are reloaded anyway.
  if (const Result<Config> reloaded = load_config(d.config_path, d.env.root); !reloaded) {
    log->error("SIGHUP: configuration {} not loaded, keeping the running one: {}",
               d.config_path.string(), reloaded.error().message);
  } else if (reloaded->mode != d.config.mode) {
    const std::string old_mode = std::exchange(d.config.mode, reloaded->mode);
    d.actuator.switch_mode(d.config.mode, d.env.clock.now());
    d.mode_source = std::string(MODE_SOURCE_RELOAD);
    log->info("SIGHUP: Mode changed {} -> {}", old_mode, d.config.mode);
  }

  // The same mapping as at start-up, ttl included; with no enabled correlation rule left
  // there is no engine, so a disabled rule stops matching now rather than at a restart.
  d.correlation = make_correlation_engine(d.config.correlation, d.rules, d.env.clock.now(),
                                          d.config.safety.ipv6_prefix);

  log->info("SIGHUP: Rules reloaded {} -> {}", old_count, new_count);
  d.runtime.mode = d.config.mode;
  d.runtime.mode_source = d.mode_source;
  d.runtime.rules_loaded = new_count;
  d.runtime_changed = true;
  d.audit->append({{"type", "config_reload"},
                   {"trigger", "SIGHUP"},
                   {"old_count", old_count},
                   {"new_count", new_count},
                   {"mode", d.config.mode}});
  // Errors were logged at ERROR by the loader as it met them.
  for (const std::string& warning : d.rules.warnings()) {
    log->warn("  Rule warning: {}", warning);
  }
  return true;
}

}  // namespace quellis
