#pragma once
// The running daemon as a one-shot command finds it: through the runtime state file, whose
// pid counts only while a process with that pid and the same start time exists (pids are
// reused, and a stale file must never get a signal sent to a stranger).

#include <optional>

#include "cli/handlers.hpp"
#include "daemon/runtime_state.hpp"

namespace quellis::cli {

struct DaemonLookup {
  /// The state file's content; nullopt when there is none.
  std::optional<RuntimeState> state;
  /// The process it describes still runs.
  bool alive = false;
};

/// "/run/quellis/quellis.pid" under the root: the pid file the service unit writes in the
/// daemon's runtime directory. Root::pid_file() ("/var/run/quellis.pid") is where earlier
/// units wrote it.
std::filesystem::path runtime_pid_file(const Root& root);

/// Reads the runtime state under the root; an error when the file exists but cannot be read
/// or parsed.
Result<DaemonLookup> find_daemon(const Root& root);

/// Sends `signum` to the daemon found by find_daemon. Returns the pid signalled, nullopt
/// when no daemon runs; an error when the state is unreadable or kill() failed.
Result<std::optional<std::int64_t>> signal_daemon(const Root& root, int signum);

}  // namespace quellis::cli
