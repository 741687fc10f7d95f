#pragma once
// Runs the real `quellis` binary as root inside `unshare --mount --net`, with the system's
// fixed paths replaced by directories of a private temp tree:
//
//   /etc            an overlay of the host's /etc (writes land in the temp tree), with
//   /etc/quellis    bound to  <tree>/etc/quellis
//   /etc/os-release bound to  <tree>/etc/os-release (when the test wrote one)
//   /var/lib        bound to  <tree>/var/lib   (so /var/lib/quellis is <tree>/var/lib/quellis)
//   /var/log        bound to  <tree>/var/log   (audit log, auth.log for the tail collector)
//   /run            bound to  <tree>/run       (/var/run is a link to it; no systemd, so
//                                               the daemon uses file collectors)
//   /opt            bound to  <tree>/opt
//
// Optionally (share_directory, set_host_name) a host directory is bound at a further path,
// so that two sandboxes can see one directory, and the process gets its own UTS namespace
// with a host name of its own. With use_pid_namespace the command is the first process of
// a PID namespace of its own that dies with the sandbox's unshare process, taking every
// process started inside with it; use_private_dev gives it a /dev of its own (a server may
// then create /dev/log there).
//
// The working directory is the tree's root, TZ=UTC and LC_ALL=C. Nothing outside the
// namespace changes; the host's network and firewall are out of reach (private netns).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/child_process.hpp"
#include "support/temp_dir.hpp"

namespace quellis::test {

/// Why the sandbox cannot run here (not root, no unshare, no overlay), or nullopt.
std::optional<std::string> sandbox_unavailable();

/// Skips the current test when the sandbox cannot run.
#define QUELLIS_REQUIRE_SANDBOX()                                  \
  do {                                                             \
    if (auto why = ::quellis::test::sandbox_unavailable()) {       \
      GTEST_SKIP() << *why;                                        \
    }                                                              \
  } while (false)

/// What a one-shot command printed and how it ended.
struct CommandRun {
  std::string out;  // ANSI sequences removed
  std::string err;
  int wait_status = -1;
  /// The exit code, or -1 when it was killed by a signal.
  int exit_code() const;
};

/// A long-running `quellis` (normally `start`) whose output is collected as it comes.
class DaemonProcess {
 public:
  explicit DaemonProcess(ChildProcess child);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return m_pid; }
  /// Waits until standard output (ANSI removed) contains `text`; false at the deadline.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// Standard output so far, ANSI sequences removed.
  std::string output() const;
  std::string error_output() const;
  void send(int signum) const;
  /// Waits for the process to end; its wait status, or nullopt at the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  void pump(UniqueFd fd, std::string& into);

  ChildProcess m_child;
  pid_t m_pid;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::string m_out;
  std::string m_err;
  std::thread m_out_thread;
  std::thread m_err_thread;
};

class Sandbox {
 public:
  Sandbox();

  /// The temp-tree file that backs `system_path` ("/etc/quellis/config.yaml", ...).
  std::filesystem::path host(std::string_view system_path) const;
  /// Writes a file at `system_path` as the sandboxed process will see it.
  std::filesystem::path write(std::string_view system_path, std::string_view content) const;
  /// Appends to a file at `system_path`.
  void append(std::string_view system_path, std::string_view content) const;
  std::string read(std::string_view system_path) const;

  /// The argument vector that runs `quellis args...` inside the namespace.
  std::vector<std::string> argv(const std::vector<std::string>& args) const;

  /// Runs a one-shot command to its end (killed after `timeout`).
  CommandRun run(const std::vector<std::string>& args,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  /// Starts a long-running command, typically {"start"}.
  std::unique_ptr<DaemonProcess> spawn(const std::vector<std::string>& args) const;

  /// The argument vector that runs `command` (any program, not only quellis) inside the
  /// namespace.
  std::vector<std::string> command_argv(const std::vector<std::string>& command) const;

  /// Binds the host directory `host_dir` at `system_path` (created when missing), after
  /// every other mount: for a directory that several sandboxes share.
  void share_directory(std::filesystem::path host_dir, std::string system_path);
  /// Runs the process in its own UTS namespace under the host name `name`.
  void set_host_name(std::string name);
  /// Runs the command as the first process of a PID namespace (with a /proc of its own)
  /// that the kernel kills, with all it holds, when the unshare process dies.
  void use_pid_namespace();
  /// Mounts a tmpfs over /dev inside the namespace holding binds of the host's null, zero,
  /// full, random, urandom and tty nodes: sockets created in /dev stay in the sandbox. The
  /// mounts are made before the command starts; a process that enters the namespace sooner
  /// (nsenter) still sees the host's /dev, so wait for a sign of the command first.
  void use_private_dev();

 private:
  struct SharedDirectory {
    std::filesystem::path host_dir;
    std::string system_path;
  };

  TempDir m_dir;
  std::vector<SharedDirectory> m_shared;
  std::optional<std::string> m_host_name;
  bool m_pid_namespace = false;
  bool m_private_dev = false;
};

/// Starts a long-running process from `argv` whose output is collected; the kernel kills it
/// when the test process dies, so a crashed test leaves no holder of a namespace behind.
std::unique_ptr<DaemonProcess> spawn_process(const std::vector<std::string>& argv);

/// The first child of `pid`, waited for until `timeout`; nullopt when none appears. For an
/// `unshare --pid --fork` process it is the PID namespace's first process, for an
/// `nsenter --pid` process the program it runs there.
std::optional<pid_t> pid_namespace_init(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(5));

/// The argument vector that runs `argv` (TZ=UTC, LC_ALL=C) inside the mount and network
/// namespaces of the process `pid`, and inside its PID namespace too when that is not ours.
std::vector<std::string> in_namespaces_of(pid_t pid, const std::vector<std::string>& argv);

/// Runs `argv` (TZ=UTC, LC_ALL=C) inside the mount and network namespaces of the process
/// `pid`, typically a daemon the sandbox spawned: the kernel state it made is read there.
CommandRun run_in_namespaces_of(pid_t pid, const std::vector<std::string>& argv,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30));

/// The daemon's background worker writes blocks.json and escalation.json within a pass of
/// the block that changed them: a test reading one right after the "BLOCKED" line reads it
/// until `ready` holds for its text, at most `timeout`, and gets the last text read.
inline std::string read_when(const Sandbox& box, std::string_view system_path,
                             const std::function<bool(const std::string&)>& ready,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::string text = box.read(system_path);
    if (ready(text) || std::chrono::steady_clock::now() > deadline) {
      return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

/// Lines of `text` that do not look like "%Y-%m-%d %H:%M:%S LEVEL message" with the level
/// right-aligned in five characters; used to check the daemon's log format.
std::vector<std::string> lines_not_in_log_format(std::string_view text);

/// The message parts ("LEVEL message", level right-aligned) of the log lines in `text`.
std::vector<std::string> log_messages(std::string_view text);

/// A log file the daemon follows, as a `collectors:` entry names it.
struct FollowedLog {
  std::string path;
  std::string source_type;
};

/// The configuration of an enforcing daemon with the sandbox's allowlist and rules paths,
/// following `logs`, blocking through `backend` in table filter, chain QUELLIS, with no
/// syslog copy (the host's system logger stays out of it).
std::string enforce_config(const std::vector<FollowedLog>& logs = {{"/var/log/app/sshd.log", "auth"}},
                           std::string_view backend = "nftables");

/// The brute-force rule the daemon tests share: three failures within five minutes block
/// for an hour.
inline constexpr std::string_view SSH_RULE =
    "rule_id: ssh_bruteforce\n"
    "priority: 100\n"
    "when:\n  events: [auth_fail, invalid_user]\n"
    "match:\n  threshold: 3\n  window: 5m\n"
    "then:\n  action: block\n  ttl: 1h\n";

}  // namespace quellis::test
