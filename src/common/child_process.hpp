#pragma once
// Child processes started from an argument vector, never through a shell.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace quellis {

/// Describes a wait status as "exit status: N" or "signal: N (SIGNAME)" [+ " (core dumped)"].
std::string describe_wait_status(int wait_status);

/// True for a normal exit with code 0.
bool wait_status_success(int wait_status);

/// Renders argv as ["a", "b"] with backslash escapes for quotes, backslashes and controls.
std::string render_args(const std::vector<std::string>& args);

/// Why a program could not be started: the errno of the failed spawn or exec.
struct SpawnError {
  int errnum = 0;
  /// "No such file or directory (os error 2)"
  std::string describe() const;
};

struct SpawnOptions {
  bool capture_stdout = true;
  bool capture_stderr = true;
  /// Signal the kernel sends the child when the spawning thread's process dies.
  std::optional<int> parent_death_signal;
  /// Long-running followers keep the daemon's own stdin instead of /dev/null.
  bool inherit_stdin = false;
};

/// A running child. Its owner kills it with SIGKILL and reaps it when discarding it, so
/// no child outlives the object unless wait() has already collected it.
class ChildProcess {
 public:
  /// Starts argv[0] (searched on PATH when it has no slash); stdin is /dev/null unless
  /// options.inherit_stdin.
  static tl::expected<ChildProcess, SpawnError> spawn(const std::vector<std::string>& argv,
                                                      const SpawnOptions& options = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return m_pid; }
  /// Read ends of the captured streams (invalid when not captured); the caller may take them.
  UniqueFd& stdout_fd() { return m_stdout; }
  UniqueFd& stderr_fd() { return m_stderr; }

  /// Blocks until the child exits; returns its wait status.
  int wait();
  /// Returns the wait status if the child has exited, without blocking.
  std::optional<int> try_wait();
  /// Non-blocking wait that tells the three answers apart: nullopt while the child runs,
  /// its wait status once it has ended (again on later calls once reaped), or the errno
  /// of a failed waitpid.
  tl::expected<std::optional<int>, SpawnError> poll_exit();
  /// SIGKILL and reap; a no-op when already reaped.
  void kill_and_reap();
  bool running() const { return m_pid > 0; }

 private:
  ChildProcess() = default;
  pid_t m_pid = -1;
  /// The wait status collected when this object reaped the child.
  std::optional<int> m_status;
  UniqueFd m_stdout;
  UniqueFd m_stderr;
};

}  // namespace quellis
