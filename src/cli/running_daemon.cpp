/*
 * Locates the daemon through its runtime state file, and sends a signal only when find_daemon
 * judges the described process alive.
 */
#include "cli/running_daemon.hpp"

#include <signal.h>

#include <cerrno>

#include "common/fs.hpp"

namespace quellis::cli {

std::filesystem::path runtime_pid_file(const Root& root) { return root.resolve("/run/quellis/quellis.pid"); }

Result<DaemonLookup> find_daemon(const Root& root) {
  QUELLIS_TRY_ASSIGN(std::optional<RuntimeState> state, read_runtime_state(root));
  DaemonLookup out;
  // alive stays false without a state file; daemon_alive is asked only when one exists.
  out.alive = state && daemon_alive(root, *state);
  out.state = std::move(state);
  return out;
}

Result<std::optional<std::int64_t>> signal_daemon(const Root& root, int signum) {
  QUELLIS_TRY_ASSIGN(const DaemonLookup found, find_daemon(root));
  if (!found.alive) {
    return std::optional<std::int64_t>();
  }
  const std::int64_t pid = found.state->pid;
  // The stored 64-bit pid is narrowed to pid_t. A failed kill becomes an error naming the pid.
  if (::kill(static_cast<pid_t>(pid), signum) != 0) {
    return fail("cannot signal the daemon (PID {}): {}", pid, os_error_text(errno));
  }
  return std::optional<std::int64_t>(pid);
}

}  // namespace quellis::cli
