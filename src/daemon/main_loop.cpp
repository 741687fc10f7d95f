// The main loop: queue, pipeline, file polling, periodic tasks and SIGHUP, then a pause.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "daemon/daemon.hpp"
#include "daemon/rules_watch.hpp"
#include "correlation/correlation_match.hpp"
#include "engine/classify.hpp"
#include "engine/source_key.hpp"

namespace quellis {
namespace {

void pause_between_passes(Daemon& d) {
  if (d.env.pause) {
    d.env.pause(PASS_INTERVAL);
  } else {
    sleep_while_running(PASS_INTERVAL, d.running());
  }
}

}  // namespace

void main_loop(Daemon& d) {
  if (!d.is_running()) {
    return;
  }
  d.last_tick = d.env.monotonic.now();
  while (true) {
    run_pass(d);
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
  if (event.ip.empty() || event.ip == LOCAL_ADDRESS) {
    return;
  }
  // An IPv6 source is counted, blocked and allowlist-checked by its configured prefix, so
  // an attacker rotating through one /64 meets the thresholds as one source. Blocking the
  // network must never cover an allowlisted address inside it.
  const std::string key = d.actuator.block_key(event.ip, source_key(event.ip, d.config.safety.ipv6_prefix));
  if (d.actuator.is_allowed(event.ip) || (key != event.ip && d.actuator.is_allowed(key))) {
    return;
  }
  if (d.actuator.is_blocked(key, now)) {
    return;
  }

  if (d.baseline) {
    d.baseline->observe(event, now);
  }

  if (d.correlation) {
    if (const std::optional<CorrelationMatch> match = d.correlation->process(event, now)) {
      log::daemon()->warn("CORRELATION MATCH: {} - {}", match->rule_id, match->explanation);
      d.audit->append(correlation_audit_record(*match, event.ip));
      const Decision decision = correlation_decision(*match, key);
      d.runtime.counters.count_decision(decision.rule_id, decision.action);
      d.actuator.actuate(decision, now, d.env.monotonic.now());
      return;  // the completing event is not counted again by the regular rules
    }
  }

  std::optional<Decision> decision;
  if (key == event.ip) {
    decision = d.rules.evaluate(event, now);
  } else {
    SecurityEvent counted = event;
    counted.ip = key;
    decision = d.rules.evaluate(counted, now);
  }
  if (decision) {
    d.runtime.counters.count_decision(decision->rule_id, decision->action);
    d.actuator.actuate(*decision, now, d.env.monotonic.now());
  }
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
