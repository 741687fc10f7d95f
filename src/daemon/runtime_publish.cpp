// The daemon's side of the runtime state file: who it is, what it runs, what it counted.

#include <unistd.h>

#include "common/log.hpp"
#include "common/time_text.hpp"
#include "daemon/daemon.hpp"

namespace quellis {

std::vector<CollectorStatus> collector_statuses(const Daemon& d) {
  std::vector<CollectorStatus> out;
  const auto last_of = [&](const std::string& source) -> std::optional<TimePoint> {
    const auto it = d.runtime.counters.last_line.find(source);
    return it == d.runtime.counters.last_line.end() ? std::nullopt : std::optional<TimePoint>(it->second);
  };
  if (d.journald_active && d.journald) {
    // A reader that ended is restarted by the supervisor until it gives up for the files.
    const CollectorState state = d.journald->running()        ? CollectorState::Running
                                 : d.journald->stream_ended() ? CollectorState::Restarting
                                                              : CollectorState::Failed;
    for (const std::string& source : d.journald_sources) {
      out.push_back({"journald", source, state, last_of(source)});
    }
  }
  for (const auto& collector : d.file_collectors) {
    out.push_back({collector->path(), collector->source_type(),
                   collector->running() ? CollectorState::Running : CollectorState::Failed,
                   last_of(collector->source_type())});
  }
  for (const PolledFile& file : d.polled_files) {
    out.push_back({file.poller.path().string(), file.label, CollectorState::Running, last_of(file.label)});
  }
  return out;
}

void start_runtime_state(Daemon& d) {
  RuntimeState& s = d.runtime;
  s.pid = static_cast<std::int64_t>(::getpid());
  s.start_ticks = process_start_ticks(Root("/"), s.pid).value_or(0);
  s.started_at = format_rfc3339_utc(d.env.clock.now());
  s.mode = d.config.mode;
  s.mode_source = d.mode_source;
  s.config_path = d.config_path.string();
  s.rules_loaded = d.rules.enabled_rules_by_priority().size();
  d.runtime_changed = true;
  publish_runtime_state_if_due(d);
}

bool publish_runtime_state_if_due(Daemon& d) {
  if (d.runtime.pid == 0) {
    return false;  // start-up has not reached the point where the state means anything
  }
  const MonoTime now = d.env.monotonic.now();
  if (!d.runtime_changed && now - d.last_state_write < RUNTIME_STATE_INTERVAL) {
    return false;
  }
  d.runtime.collectors = collector_statuses(d);
  d.runtime.updated_at = format_rfc3339_utc(d.env.clock.now());
  if (const Result<> written = write_runtime_state(d.env.root, d.runtime); !written) {
    // Status then says it cannot tell; the daemon goes on.
    log::daemon()->debug("Runtime state not written: {}", written.error().message);
  }
  d.last_state_write = now;
  d.runtime_changed = false;
  return true;
}

}  // namespace quellis
