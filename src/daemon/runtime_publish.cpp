// The daemon's side of the runtime state file: who it is, what it runs, what it counted.

#include <unistd.h>

#include "common/log.hpp"
#include "common/time_text.hpp"
#include "daemon/daemon.hpp"

namespace quellis {

namespace {

CollectorState collector_state(SourceState state) {
  switch (state) {
    case SourceState::Running: return CollectorState::Running;
    case SourceState::Waiting: return CollectorState::Waiting;
    case SourceState::Restarting: return CollectorState::Restarting;
    case SourceState::Disabled: return CollectorState::Disabled;
    case SourceState::Failed: return CollectorState::Failed;
  }
  return CollectorState::Failed;
}

}  // namespace

std::vector<CollectorStatus> collector_statuses(const Daemon& d) {
  std::vector<CollectorStatus> out;
  if (!d.ingest) {
    return out;
  }
  for (const SourceStatus& source : d.ingest->source_states()) {
    out.push_back({source.name, source.label, collector_state(source.state), source.last_line});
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
  // The worker writes a copy: the counters go on changing on this thread meanwhile.
  const Submission submitted =
      d.worker->submit(BackgroundTask::RuntimeState, now, [root = d.env.root, state = d.runtime] {
        if (const Result<> written = write_runtime_state(root, state); !written) {
          // Status then says it cannot tell; the daemon goes on.
          log::daemon()->debug("Runtime state not written: {}", written.error().message);
        }
      });
  if (!submitted.started()) {
    return false;  // the last write is still going; this one is tried at the next pass
  }
  d.last_state_write = now;
  d.runtime_changed = false;
  return true;
}

}  // namespace quellis
