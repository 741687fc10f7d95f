/*
 * Builds and runs command lines that start the binary, or any program, under `unshare` with a
 * shell script that first rebuilds the mount table, and collects what they print. `Sandbox`
 * creates its temp tree in the constructor. `write`, `append` and `read` reach that tree through
 * `host`. `argv` and `command_argv` assemble the `unshare` flags plus a `/bin/sh -c script
 * quellis-e2e command...` tail whose `exec "$@"` becomes the command. `DaemonProcess` owns a child
 * whose two reader threads fill `m_out` and `m_err` under `m_mutex` and wake `m_changed`, which
 * `wait_for_output` waits on. Free helpers enter a running process's namespaces with `nsenter`,
 * parse log lines and build configuration text.
 */
#include "e2e/sandbox.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/command_runner.hpp"
#include "common/log.hpp"

namespace quellis::test {
namespace {

// Single-quotes a word for the POSIX shell that sets up the mounts.
std::string sh_quote(std::string_view word) {
  // Each embedded quote closes the quoting, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s', and an empty word becomes ''.
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The mount set-up run inside the new mount namespace, before the binary replaces the shell.
// `extra` is appended after the fixed mounts (shared directories, host name).
std::string setup_script(const std::filesystem::path& tree, const std::string& extra) {
  // The tree is quoted once into T; later lines use "$T" inside double quotes, so it expands
  // without being split again.
  const std::string t = sh_quote(tree.string());
  // With set -e the first failing mount ends the script with a nonzero status before exec, so the
  // command never runs in a half-built tree; the probe in sandbox_unavailable relies on that
  // status.
  std::string script = "set -e\n";
  script += "T=" + t + "\n";
  // /etc stays the host's (the dynamic linker, time zones, passwd), seen through an overlay
  // whose writes go to the tree, so that /etc/quellis can exist here and nowhere else.
  script +=
      "mount -t overlay overlay -o \"lowerdir=/etc,upperdir=$T/.overlay/etc-up,"
      "workdir=$T/.overlay/etc-work\" /etc\n"
      "mkdir -p /etc/quellis\n"
      "mount --bind \"$T/etc/quellis\" /etc/quellis\n"
      "if [ -f \"$T/etc/os-release\" ]; then mount --bind \"$T/etc/os-release\" /etc/os-release; fi\n"
      "mount --bind \"$T/var/lib\" /var/lib\n"
      "mount --bind \"$T/var/log\" /var/log\n"
      "mount --bind \"$T/opt\" /opt\n"
      "mount --bind \"$T/run\" /run\n";
  // Placed after the fixed binds, so a shared directory may be bound beneath /var/lib, /opt or
  // /run without being hidden by them.
  script += extra;
  // exec replaces the shell, so the command keeps the shell's pid, which is the pid the caller's
  // process handle sees.
  script +=
      "cd \"$T\"\n"
      "export TZ=UTC LC_ALL=C\n"
      "exec \"$@\"\n";
  return script;
}

bool unshare_works() {
  SystemCommandRunner runner;
  // A probe that cannot be spawned comes back empty and counts as a failure, like a nonzero exit.
  const auto probe = runner.run({"unshare", "--mount", "--net", "true"}, std::chrono::seconds(10));
  return probe && wait_status_success(probe->wait_status);
}

}  // namespace

std::optional<std::string> sandbox_unavailable() {
  // A function-local static, so the probes run once per test process and every later call returns
  // the cached reason.
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (::geteuid() != 0) {
      return "end-to-end tests need root (mount namespaces and bind mounts)";
    }
    if (!unshare_works()) {
      return "unshare --mount --net is not available here";
    }
    // One full round: the overlay and binds must work, not only the namespace.
    Sandbox sandbox;
    SystemCommandRunner runner;
    auto argv = sandbox.argv({});
    // argv({}) ends with the binary and the added "--version", so both of those last two words are
    // removed.
    argv.resize(argv.size() - 2);  // drop the binary: run `true` in its place
    argv.push_back("true");
    const auto probe = runner.run(argv, std::chrono::seconds(10));
    if (!probe || !wait_status_success(probe->wait_status)) {
      return "the sandbox's mounts cannot be set up here: " + (probe ? probe->stderr_text : std::string("spawn failed"));
    }
    return std::nullopt;
  }();
  return reason;
}

int CommandRun::exit_code() const {
  // The default -1 of a run that never started also yields -1, since its low seven bits are not
  // all zero.
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

Sandbox::Sandbox() {
  // The overlay's upper and work directories must exist before the mount; /etc/os-release is not
  // created here, which is why the script tests for it.
  for (const char* dir : {".overlay/etc-up", ".overlay/etc-work", "etc/quellis", "var/lib/quellis",
                          "var/log/quellis", "run", "opt"}) {
    std::filesystem::create_directories(m_dir.path() / dir);
  }
}

// Leading slashes are stripped so the path joins under the tree: "/etc/quellis/config.yaml"
// becomes <tree>/etc/quellis/config.yaml.
std::filesystem::path Sandbox::host(std::string_view system_path) const {
  while (!system_path.empty() && system_path.front() == '/') system_path.remove_prefix(1);
  // /var/run is the host's link to /run.
  if (system_path.substr(0, 8) == "var/run/") {
    return m_dir.path() / "run" / system_path.substr(8);
  }
  return m_dir.path() / system_path;
}

std::filesystem::path Sandbox::write(std::string_view system_path, std::string_view content) const {
  const auto p = host(system_path);
  // Parent directories are created, so any system path can be written, unlike append.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  return p;
}

void Sandbox::append(std::string_view system_path, std::string_view content) const {
  // No directories are created; when the parent does not exist the stream fails to open and
  // nothing is written.
  std::ofstream(host(system_path), std::ios::binary | std::ios::app) << content;
}

std::string Sandbox::read(std::string_view system_path) const {
  std::ifstream in(host(system_path), std::ios::binary);
  std::ostringstream out;
  // For a missing file nothing is copied and the result is an empty string.
  out << in.rdbuf();
  return out.str();
}

void Sandbox::share_directory(std::filesystem::path host_dir, std::string system_path) {
  // Shares are mounted in the order they are added, so a later share can be bound inside an
  // earlier one.
  m_shared.push_back({std::move(host_dir), std::move(system_path)});
}

void Sandbox::set_host_name(std::string name) { m_host_name = std::move(name); }

void Sandbox::use_pid_namespace() { m_pid_namespace = true; }

void Sandbox::use_private_dev() { m_private_dev = true; }

std::vector<std::string> Sandbox::argv(const std::vector<std::string>& args) const {
  std::vector<std::string> command = {QUELLIS_BINARY};
  command.insert(command.end(), args.begin(), args.end());
  // With no arguments the binary prints its version, a command that ends by itself.
  if (args.empty()) {
    command.push_back("--version");
  }
  return command_argv(command);
}

std::vector<std::string> Sandbox::command_argv(const std::vector<std::string>& command) const {
  std::string extra;
  for (const SharedDirectory& shared : m_shared) {
    // mkdir -p makes the mount point inside the namespace before the bind.
    const std::string target = sh_quote(shared.system_path);
    extra += "mkdir -p " + target + "\n";
    extra += "mount --bind " + sh_quote(shared.host_dir.string()) + " " + target + "\n";
  }
  if (m_private_dev) {
    // Built aside and moved into place, so that the host's nodes are still reachable
    // while they are bound.
    extra +=
        "D=\"$T/.dev\"\n"
        "mkdir -p \"$D\"\n"
        "mount -t tmpfs -o mode=755,nosuid tmpfs \"$D\"\n"
        "for n in null zero full random urandom tty; do\n"
        "  touch \"$D/$n\"\n"
        "  mount --bind \"/dev/$n\" \"$D/$n\"\n"
        "done\n"
        "ln -s /proc/self/fd \"$D/fd\"\n"
        "ln -s /proc/self/fd/0 \"$D/stdin\"\n"
        "ln -s /proc/self/fd/1 \"$D/stdout\"\n"
        "ln -s /proc/self/fd/2 \"$D/stderr\"\n"
        "mount --move \"$D\" /dev\n";
  }
  // --net always gives the command a fresh, empty network namespace, whatever else is chosen.
  std::vector<std::string> out = {"unshare", "--mount", "--net"};
  if (m_pid_namespace) {
    // unshare's child is the namespace's init; --kill-child ties its life to unshare's.
    for (const char* flag : {"--pid", "--fork", "--kill-child", "--mount-proc"}) {
      out.push_back(flag);
    }
  }
  if (m_host_name) {
    // The hostname line joins the script after the shared binds; it writes into the new UTS
    // namespace because --uts precedes the shell.
    out.push_back("--uts");
    // The UTS namespace's own name; the host's stays as it is.
    extra += "printf %s " + sh_quote(*m_host_name) + " > /proc/sys/kernel/hostname\n";
  }
  // "quellis-e2e" becomes the shell's $0, so the command's words are $1 onward and "$@" holds
  // exactly them.
  const std::vector<std::string> rest = {"--", "/bin/sh", "-c", setup_script(m_dir.path(), extra),
                                         "quellis-e2e"};
  out.insert(out.end(), rest.begin(), rest.end());
  out.insert(out.end(), command.begin(), command.end());
  return out;
}

CommandRun Sandbox::run(const std::vector<std::string>& args, std::chrono::milliseconds timeout) const {
  SystemCommandRunner runner;
  CommandRun out;
  const auto result = runner.run(argv(args), timeout);
  // On a spawn failure wait_status stays -1, so exit_code() reports -1 and err holds the error's
  // description.
  if (!result) {
    out.err = result.error().describe();
    return out;
  }
  // Only standard output is stripped of ANSI sequences; standard error is kept as printed.
  out.out = log::strip_ansi(result->stdout_text);
  out.err = result->stderr_text;
  out.wait_status = result->wait_status;
  return out;
}

std::vector<std::string> in_namespaces_of(pid_t pid, const std::vector<std::string>& argv) {
  std::vector<std::string> full = {"nsenter", "--target", std::to_string(pid), "--mount", "--net"};
  // A process of a PID namespace made by the test is entered there too, so that what runs
  // inside dies with that namespace's init.
  std::error_code ec;
  // The links read like pid:[inode]; equal links mean the same namespace, and an error on either
  // read leaves --pid out.
  const auto theirs = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", ec);
  if (!ec && theirs != std::filesystem::read_symlink("/proc/self/ns/pid", ec) && !ec) {
    full.push_back("--pid");
  }
  // "--" ends nsenter's options, and env sets the time zone and locale before the given program
  // runs.
  for (const char* word : {"--", "env", "TZ=UTC", "LC_ALL=C"}) {
    full.push_back(word);
  }
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

CommandRun run_in_namespaces_of(pid_t pid, const std::vector<std::string>& argv,
                                std::chrono::milliseconds timeout) {
  SystemCommandRunner runner;
  CommandRun out;
  const auto result = runner.run(in_namespaces_of(pid, argv), timeout);
  if (!result) {
    out.err = result.error().describe();
    return out;
  }
  // Unlike Sandbox::run, standard output here is not stripped of ANSI sequences.
  out.out = result->stdout_text;
  out.err = result->stderr_text;
  out.wait_status = result->wait_status;
  return out;
}

std::unique_ptr<DaemonProcess> spawn_process(const std::vector<std::string>& argv) {
  SpawnOptions options;
  // The kernel sends SIGKILL to the child when the test process dies.
  options.parent_death_signal = SIGKILL;
  auto child = ChildProcess::spawn(argv, options);
  if (!child) {
    return nullptr;
  }
  return std::make_unique<DaemonProcess>(std::move(*child));
}

std::optional<pid_t> pid_namespace_init(pid_t pid, std::chrono::milliseconds timeout) {
  // The pid is used twice, as process and as main thread; the file lists that thread's direct
  // children.
  const std::string children = fmt::format("/proc/{0}/task/{0}/children", pid);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::ifstream in(children);
    // Only the first pid is taken; an empty file fails the extraction and the loop polls again
    // every 5 ms.
    if (long child = 0; in >> child && child > 0) {
      return static_cast<pid_t>(child);
    }
    // A file that cannot be opened means the process is gone, so waiting ends before the deadline.
    if (!in.is_open() || std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::unique_ptr<DaemonProcess> Sandbox::spawn(const std::vector<std::string>& args) const {
  // Default spawn options: unlike spawn_process, no parent-death signal is requested.
  auto child = ChildProcess::spawn(argv(args));
  if (!child) {
    return nullptr;
  }
  return std::make_unique<DaemonProcess>(std::move(*child));
}

// m_pid reads m_child, which is valid because m_child is declared before it; the threads start
// only once the mutex and buffers exist.
DaemonProcess::DaemonProcess(ChildProcess child) : m_child(std::move(child)), m_pid(m_child.pid()) {
  m_out_thread = std::thread([this, fd = std::move(m_child.stdout_fd())]() mutable {
    pump(std::move(fd), m_out);
  });
  m_err_thread = std::thread([this, fd = std::move(m_child.stderr_fd())]() mutable {
    pump(std::move(fd), m_err);
  });
}

DaemonProcess::~DaemonProcess() {
  // A graceful stop first, so that the daemon kills and reaps its own `tail` children;
  // SIGKILL only when it does not end.
  if (const auto status = m_child.poll_exit(); status && !*status) {
    send(SIGTERM);
    wait_exit(std::chrono::seconds(5));
  }
  // The threads are joined only after the child is reaped, since each pump runs until its pipe
  // reports end of file.
  m_child.kill_and_reap();
  if (m_out_thread.joinable()) m_out_thread.join();
  if (m_err_thread.joinable()) m_err_thread.join();
}

void DaemonProcess::pump(UniqueFd fd, std::string& into) {
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // An interrupted read is retried; end of file (0) or any other error ends the pump.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(m_mutex);
    into.append(buf, static_cast<std::size_t>(n));
    // Waiters are woken after every chunk, under the lock that guards both buffers.
    m_changed.notify_all();
  }
}

bool DaemonProcess::wait_for_output(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  // The predicate is checked before the first wait, so text already present returns at once; text
  // split across two reads matches once both have arrived.
  return m_changed.wait_for(lock, timeout, [&] {
    return log::strip_ansi(m_out).find(text) != std::string::npos;
  });
}

std::string DaemonProcess::output() const {
  std::lock_guard lock(m_mutex);
  return log::strip_ansi(m_out);
}

std::string DaemonProcess::error_output() const {
  std::lock_guard lock(m_mutex);
  return m_err;
}

void DaemonProcess::send(int signum) const { ::kill(m_pid, signum); }

std::optional<int> DaemonProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto status = m_child.poll_exit();
    // A polling error is reported as nullopt, the same as reaching the deadline.
    if (!status) {
      return std::nullopt;
    }
    if (*status) {
      // The raw wait status is returned; callers decode it with WIFEXITED and WEXITSTATUS.
      return **status;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::vector<std::string> lines_not_in_log_format(std::string_view text) {
  // A '0' in the shape stands for any digit; every other character must match exactly.
  constexpr std::string_view shape = "0000-00-00 00:00:00 ";
  const auto well_formed = [&](std::string_view line) {
    // A line needs the 20 timestamp characters plus a 6-character level field, five right-aligned
    // letters and a space, so 26 at least.
    if (line.size() < shape.size() + 6) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      const bool digit = line[i] >= '0' && line[i] <= '9';
      if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
    }
    const std::string_view level = line.substr(shape.size(), 6);
    return level == "TRACE " || level == "DEBUG " || level == " INFO " || level == " WARN " ||
           level == "ERROR ";
  };
  std::vector<std::string> bad;
  // A trailing newline yields no extra empty line, but an empty line inside the text counts as
  // malformed.
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    if (!well_formed(line)) bad.push_back(line);
  }
  return bad;
}

std::vector<std::string> log_messages(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    // A looser test than lines_not_in_log_format: only the dash at index 4 and the space at index
    // 19 are checked, and the level stays in the result.
    if (line.size() > 20 && line[4] == '-' && line[19] == ' ') out.push_back(line.substr(20));
  }
  return out;
}

std::string enforce_config(const std::vector<FollowedLog>& logs, std::string_view backend) {
  std::string collectors;
  for (const FollowedLog& log : logs) {
    // Path and source type are inserted into the YAML unquoted, one file collector per followed
    // log.
    collectors += "  - type: file\n    path: " + log.path + "\n    source_type: " + log.source_type + "\n";
  }
  // The allowlist and rules paths are under /etc/quellis, which the setup script binds to the
  // tree, so files written with Sandbox::write are what the daemon reads.
  return "mode: enforce\n"
         "paths:\n"
         "  allowlist: /etc/quellis/allowlist\n"
         "  rules: /etc/quellis/rules.d\n"
         "collectors:\n" +
         collectors +
         "actuator:\n"
         "  backend: " + std::string(backend) + "\n"
         "  table: filter\n"
         "  chain: QUELLIS\n"
         "syslog:\n"
         "  mode: none\n";
}

}  // namespace quellis::test
