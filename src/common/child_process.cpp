/*
 * Starts external programs from an argument vector and tracks them until they are reaped, and
 * turns wait statuses and argument lists into the text operators see. spawn builds PATH candidates
 * in the parent and makes close-on-exec pipes kept above descriptor 2. It then forks, and the
 * child resets its signals, wires stdin, stdout and stderr, and tries each candidate. When every
 * exec fails, the child writes its errno down a status pipe, and the parent reads that pipe to
 * tell failure from success. The returned ChildProcess owns the pid and the read ends; wait,
 * try_wait and poll_exit reap the child and store its status, and destruction or move-assignment
 * kills and reaps any child still held.
 */
#include "common/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "common/text.hpp"

namespace quellis {

// Exit is tested before signal, so a status that is neither falls through to the generic text. For
// example, 512 gives "exit status: 2" and 9 gives "signal: 9 (SIGKILL)".
std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) {
    return fmt::format("exit status: {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // sigabbrev_np gives the name without its SIG prefix, or null for a number it does not know,
    // in which case only the number is shown.
    const char* abbrev = sigabbrev_np(sig);
    std::string text = abbrev != nullptr ? fmt::format("signal: {} (SIG{})", sig, abbrev)
                                         : fmt::format("signal: {}", sig);
    if (WCOREDUMP(status)) {
      text += " (core dumped)";
    }
    return text;
  }
  return fmt::format("unknown wait status: {}", status);
}

bool wait_status_success(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string render_args(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += '"';
    const std::string& arg = args[i];
    std::size_t k = 0;
    while (k < arg.size()) {
      const auto c = static_cast<unsigned char>(arg[k]);
      switch (c) {
        case '"': out += "\\\""; ++k; continue;
        case '\\': out += "\\\\"; ++k; continue;
        case '\n': out += "\\n"; ++k; continue;
        case '\r': out += "\\r"; ++k; continue;
        case '\t': out += "\\t"; ++k; continue;
        case '\0': out += "\\0"; ++k; continue;
        default: break;
      }
      if (c < 0x20 || c == 0x7F) {
        out += fmt::format("\\u{{{:x}}}", c);
        ++k;
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++k;
        continue;
      }
      // A length of zero is taken as a byte that does not begin valid UTF-8 in the rest of the
      // argument.
      const std::size_t len = utf8_sequence_len(std::string_view(arg).substr(k));
      if (len == 0) {
        // Not text at all: show the byte rather than smuggle it into an error message.
        out += fmt::format("\\x{:02x}", c);
        ++k;
        continue;
      }
      // U+0080..U+009F are control characters too (C1); in UTF-8 they are C2 80..C2 9F.
      const auto c1 = static_cast<unsigned char>(arg[k + 1]);
      if (c == 0xC2 && c1 < 0xA0) {
        out += fmt::format("\\u{{{:x}}}", c1);
      } else {
        out.append(arg, k, len);
      }
      k += len;
    }
    out += '"';
  }
  out += "]";
  return out;
}

// The GNU strerror_r returns a pointer that may be buf or a static string, so the returned pointer
// is printed rather than buf.
std::string SpawnError::describe() const {
  char buf[256];
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

namespace {

// PATH lookup happens in the parent: between fork and exec only async-signal-safe calls
// are allowed, and getenv/allocation are not among them.
std::vector<std::string> exec_candidates(const std::string& program) {
  // A name containing a slash is executed as given, with no PATH search.
  if (program.find('/') != std::string::npos) {
    return {program};
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  std::vector<std::string> out;
  while (true) {
    const auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty PATH entry means the current directory. For example, PATH "/bin::/usr/bin" with
    // program "ls" gives "/bin/ls", "./ls" and "/usr/bin/ls".
    out.push_back(fmt::format("{}/{}", dir.empty() ? "." : dir, program));
    if (colon == std::string_view::npos) {
      break;
    }
    dirs.remove_prefix(colon + 1);
  }
  return out;
}

// Keeps descriptors clear of 0, 1 and 2. When the daemon was started with a standard stream
// closed, a new pipe could land there; the child's dup2 onto that same number would then be
// a no-op that leaves close-on-exec set, and the tool would start without its stdout.
bool above_std_streams(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) {
    return true;
  }
  // F_DUPFD_CLOEXEC takes the lowest free number of 3 or above and keeps close-on-exec; reset then
  // closes the low original.
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) {
    return false;
  }
  fd.reset(moved);
  return true;
}

// Both ends are close-on-exec, so the child keeps only what dup2 copies onto 0 to 2, because dup2
// clears the flag on the new number. On failure errno comes from pipe2 or fcntl.
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return false;
  }
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return above_std_streams(read_end) && above_std_streams(write_end);
}

}  // namespace

tl::expected<ChildProcess, SpawnError> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                           const SpawnOptions& options) {
  // An empty argv fails with EINVAL before anything is forked.
  if (argv.empty()) {
    return tl::unexpected(SpawnError{EINVAL});
  }
  const std::vector<std::string> candidates = exec_candidates(argv[0]);
  // cargv points into the strings of argv, so argv must stay alive through the execs. Both cargv
  // and the candidates are built before fork because the child may not allocate.
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) {
    cargv.push_back(const_cast<char*>(a.c_str()));
  }
  cargv.push_back(nullptr);

  UniqueFd out_r, out_w, err_r, err_w, status_r, status_w;
  if ((options.capture_stdout && !make_pipe(out_r, out_w)) ||
      (options.capture_stderr && !make_pipe(err_r, err_w)) || !make_pipe(status_r, status_w)) {
    return tl::unexpected(SpawnError{errno});
  }
  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull || !above_std_streams(devnull)) {
    return tl::unexpected(SpawnError{errno});
  }
  // Read before fork so the child can compare it with getppid after setting the death signal.
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) {
    return tl::unexpected(SpawnError{errno});
  }
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    if (options.parent_death_signal) {
      ::prctl(PR_SET_PDEATHSIG, *options.parent_death_signal);
      // The parent may have died before prctl took effect.
      if (::getppid() != parent) {
        ::_exit(127);
      }
    }
    // Undo any signal mask or dispositions the daemon set up for itself.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) {
      ::signal(sig, SIG_DFL);
    }
    if (!options.inherit_stdin) {
      ::dup2(devnull.get(), STDIN_FILENO);
    }
    ::dup2(options.capture_stdout ? out_w.get() : devnull.get(), STDOUT_FILENO);
    ::dup2(options.capture_stderr ? err_w.get() : devnull.get(), STDERR_FILENO);
    // Starts as ENOENT so a program missing from every directory reports ENOENT. For example,
    // EACCES on the first candidate and ENOENT on later ones keeps EACCES, while ENOEXEC stops the
    // search at once.
    int err = ENOENT;
    for (const auto& candidate : candidates) {
      ::execv(candidate.c_str(), cargv.data());
      // Keep the most telling error, as execvp does: EACCES beats ENOENT.
      if (errno != ENOENT && errno != ENOTDIR) {
        err = errno;
        if (err != EACCES) {
          break;
        }
      }
    }
    // Reached only when every exec failed. After a successful exec, O_CLOEXEC closes this end and
    // the parent reads EOF instead.
    [[maybe_unused]] auto n = ::write(status_w.get(), &err, sizeof err);
    ::_exit(127);
  }

  // The parent must drop its write ends, or the read below and any reads of captured output would
  // never see EOF.
  status_w.reset();
  out_w.reset();
  err_w.reset();
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(status_r.get(), &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  // A full int means exec failed. The child has already reached _exit, so it is reaped here and no
  // zombie is left behind. EOF means the exec succeeded.
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return tl::unexpected(SpawnError{exec_errno});
  }

  ChildProcess child;
  child.m_pid = pid;
  child.m_stdout = std::move(out_r);
  child.m_stderr = std::move(err_r);
  return child;
}

// The moved-from object is left with pid -1, so its destructor does nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_status(other.m_status),
      m_stdout(std::move(other.m_stdout)),
      m_stderr(std::move(other.m_stderr)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Any child this object still holds is killed and reaped before another is adopted.
    kill_and_reap();
    m_pid = std::exchange(other.m_pid, -1);
    m_status = other.m_status;
    m_stdout = std::move(other.m_stdout);
    m_stderr = std::move(other.m_stderr);
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

// With no child held, this returns 0 without waiting. A waitpid error other than EINTR still
// clears the pid and stores 0 as the status.
int ChildProcess::wait() {
  int status = 0;
  if (m_pid <= 0) {
    return status;
  }
  while (::waitpid(m_pid, &status, 0) < 0) {
    if (errno != EINTR) {
      break;
    }
  }
  m_pid = -1;
  m_status = status;
  return status;
}

// EINTR is not retried here; an interrupted call, an error and a running child all return nullopt.
std::optional<int> ChildProcess::try_wait() {
  if (m_pid <= 0) {
    return std::nullopt;
  }
  int status = 0;
  const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
  if (r == m_pid) {
    m_pid = -1;
    m_status = status;
    return status;
  }
  return std::nullopt;
}

tl::expected<std::optional<int>, SpawnError> ChildProcess::poll_exit() {
  if (m_pid <= 0) {
    // After reaping, the stored status is returned again. An object that never reaped a child,
    // such as a moved-from one, gets ECHILD.
    if (m_status) {
      return m_status;
    }
    return tl::unexpected(SpawnError{ECHILD});
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(m_pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == m_pid) {
    m_pid = -1;
    m_status = status;
    return status;
  }
  if (r == 0) {
    return std::nullopt;
  }
  return tl::unexpected(SpawnError{errno});
}

// SIGKILL cannot be caught, so the blocking wait that follows returns once the child has died.
void ChildProcess::kill_and_reap() {
  if (m_pid <= 0) {
    return;
  }
  ::kill(m_pid, SIGKILL);
  wait();
}

}  // namespace quellis
