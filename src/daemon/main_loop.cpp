// The main loop: queue, pipeline, file polling, periodic tasks and SIGHUP, then a pause.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "daemon/daemon.hpp"
#include "daemon/rules_watch.hpp"
#include "engine/classify.hpp"

namespace quellis {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A file that a `tail` collector already follows must not also be polled, or every line
// would reach the pipeline twice and count twice towards the thresholds. The test is by
// device and inode, so a configured path that is a symlink or another spelling of the
// followed file is recognised too.
bool followed_by_collector(const Daemon& d, const std::filesystem::path& path) {
  if (d.file_collectors.empty()) {
    return false;
  }
  const std::optional<FileId> id = file_id(path);
  if (!id) {
    return false;
  }
  return std::any_of(d.file_collectors.begin(), d.file_collectors.end(), [&](const auto& collector) {
    return collector->running() && file_id(collector->path()) == id;
  });
}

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
  const MonoTime start = d.env.monotonic.now();
  d.last_tick = start;
  d.journald_check.emplace(start);
  while (true) {
    run_pass(d);
    pause_between_passes(d);
    if (!d.is_running()) {
      return;
    }
  }
}

void run_pass(Daemon& d) {
  // 1. The whole queue in one move: collectors are never held up by processing.
  std::vector<QueuedLine> lines = d.sink.queue->take_all();

  // 2. The one-time journal liveness check.
  if (d.journald_check) {
    d.journald_check->run_if_due(d.collector_members(), d.sink, d.env.root, d.env.monotonic.now());
  }

  // An operator's `unban` rewrote blocks.json: the block gate must agree before the next
  // line from that address arrives. One stat per pass.
  d.actuator.reload_blocks_if_changed(d.env.clock.now());

  // 3. Queued lines, in queue order.
  for (const QueuedLine& entry : lines) {
    process_line(d, entry.line, entry.source_type.empty() ? std::string_view("auth") : entry.source_type);
  }

  // 4. Configured collector files.
  poll_collector_files(d);

  // 5. SEAM(egress): every 30 s (since `last_egress_check`) run the egress check; per
  // violation log ERROR "EGRESS VIOLATION: {process} -> {remote_ip}:{remote_port}" and
  // append an "egress_alert" audit record.

  // 6. Maintenance tick.
  maintenance_tick(d);

  // 7. SEAM(baseline): when the engine exists and more than 300 s have passed since
  // `last_baseline_save`, recompute and save its state.

  // 8. SIGHUP.
  handle_reload_request(d);
}

void poll_collector_files(Daemon& d) {
  for (PolledFile& file : d.polled_files) {
    if (contains(d.journald_sources, file.label) || followed_by_collector(d, file.poller.path())) {
      // Another reader delivers this file's lines. Keep the position at the end, so that
      // if polling takes over later it reads only what is appended from then on.
      file.poller.skip_to_end();
      continue;
    }
    file.poller.poll([&](std::string_view line) { process_line(d, line, file.label); });
  }
}

void process_line(Daemon& d, std::string_view line, std::string_view source_type) {
  if (line.empty() || !d.is_running()) {
    return;
  }
  const std::optional<Classification> classification =
      classify_line(line, effective_source_type(line, source_type));
  if (!classification) {
    return;
  }
  const TimePoint now = d.env.clock.now();
  const SecurityEvent event =
      make_event(*classification, source_type,
                 d.journald_active ? CollectionMode::Journald : CollectionMode::File, now);
  if (event.ip.empty() || event.ip == LOCAL_ADDRESS) {
    return;
  }
  if (d.actuator.is_allowed(event.ip)) {
    return;
  }
  if (d.actuator.is_blocked(event.ip, now)) {
    return;
  }

  // SEAM(baseline): the baseline engine observes the event here.

  // SEAM(correlation): hand the event to the correlation engine here. On a match: WARN
  // "CORRELATION MATCH: {rule} - {explanation}", a "correlation_match" audit record,
  // actuate {action, rule name, ip, {"correlation": true, "events": n}}, and stop.

  if (const std::optional<Decision> decision = d.rules.evaluate(event, now)) {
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
  // SEAM(correlation): run the engine's cleanup under its lock.
  d.actuator.reload_allowlist_if_changed();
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

  // The file the daemon was started with, so that `--config` and SIGHUP agree. A file that
  // cannot be loaded leaves the mode as it is; the rules are reloaded anyway.
  if (const Result<Config> reloaded = load_config(d.config_path, d.env.root);
      reloaded && reloaded->mode != d.config.mode) {
    const std::string old_mode = std::exchange(d.config.mode, reloaded->mode);
    d.actuator.switch_mode(d.config.mode);
    d.mode_source = std::string(MODE_SOURCE_RELOAD);
    log->info("SIGHUP: Mode changed {} -> {}", old_mode, d.config.mode);
  }

  // SEAM(correlation): with an engine and at least one enabled correlation rule, rebuild
  // the engine from them (rule_id, type "correlation", sequence, action; fresh state).

  log->info("SIGHUP: Rules reloaded {} -> {}", old_count, new_count);
  d.audit->append({{"type", "config_reload"},
                   {"trigger", "SIGHUP"},
                   {"old_count", old_count},
                   {"new_count", new_count},
                   {"mode", d.config.mode}});
  for (const std::string& warning : d.rules.errors()) {
    log->warn("  Rule warning: {}", warning);
  }
  return true;
}

}  // namespace quellis
