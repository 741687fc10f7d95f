/*
 * Runs short-lived programs through the CommandRunner interface and turns their outcome into a
 * CommandOutput or an operator-facing Error. SystemCommandRunner spawns a ChildProcess, uses poll
 * to drain both captured pipes together until EOF or a deadline, then reaps the child and kills it
 * if time runs out. RecordingCommandRunner instead records each argv and timeout under a mutex and
 * hands out queued replies matched by argv prefix. run_command puts the program first, calls
 * whichever runner it is given, and formats spawn failures and unsuccessful exits.
 */
#include "common/command_runner.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "common/text.hpp"

namespace quellis {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Drains both pipes until EOF or the deadline; returns false when the deadline passed.
bool drain(UniqueFd& out_fd, UniqueFd& err_fd, std::string& out, std::string& err,
           std::optional<SteadyClock::time_point> deadline) {
  // One 64 KiB stack buffer serves both pipes, because each read is appended to its sink before
  // the next read.
  char buf[65536];
  // The loop ends once both descriptors have been reset after EOF or a read error.
  while (out_fd || err_fd) {
    pollfd fds[2];
    int nfds = 0;
    int out_idx = -1;
    int err_idx = -1;
    if (out_fd) {
      out_idx = nfds;
      fds[nfds++] = {out_fd.get(), POLLIN, 0};
    }
    if (err_fd) {
      err_idx = nfds;
      fds[nfds++] = {err_fd.get(), POLLIN, 0};
    }
    // Without a deadline, -1 makes poll wait indefinitely. The time left is recomputed each round
    // so the total stays bounded, and it is rounded down, so 0.6 ms left counts as expired.
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now());
      if (left.count() <= 0) {
        return false;
      }
      wait_ms = static_cast<int>(left.count());
    }
    const int r = ::poll(fds, static_cast<nfds_t>(nfds), wait_ms);
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      return true;
    }
    if (r == 0) {
      return false;
    }
    // POLLHUP and POLLERR also trigger a read, so a closed pipe returns 0 and is reset. A read
    // interrupted by EINTR keeps its descriptor for the next round.
    const auto pump = [&](int idx, UniqueFd& fd, std::string& sink) {
      if (idx < 0 || (fds[idx].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        return;
      }
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        sink.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fd.reset();
      }
    };
    // Both pipes are serviced in every round, so the child cannot block on a full stderr while
    // stdout is being read.
    pump(out_idx, out_fd, out);
    pump(err_idx, err_fd, err);
  }
  return true;
}

// An empty prefix matches any argv.
bool starts_with(const std::vector<std::string>& argv, const std::vector<std::string>& prefix) {
  if (prefix.size() > argv.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (argv[i] != prefix[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

tl::expected<CommandOutput, SpawnError> SystemCommandRunner::run(
    const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> timeout) {
  // Default options capture both streams and give the child /dev/null as stdin.
  auto child = ChildProcess::spawn(argv);
  if (!child) {
    return tl::unexpected(child.error());
  }
  std::optional<SteadyClock::time_point> deadline;
  if (timeout) {
    deadline = SteadyClock::now() + *timeout;
  }
  CommandOutput output;
  if (!drain(child->stdout_fd(), child->stderr_fd(), output.stdout_text, output.stderr_text, deadline)) {
    output.timed_out = true;
    child->kill_and_reap();
    // kill_and_reap() has reaped it; record the kill as the status the operator sees.
    output.wait_status = SIGKILL;
    return output;
  }
  // Polls try_wait about every millisecond, because a blocking wait could outlast the deadline.
  if (deadline) {
    // Output closed but the child may linger; never wait past the deadline.
    while (true) {
      if (auto st = child->try_wait()) {
        output.wait_status = *st;
        return output;
      }
      if (SteadyClock::now() >= *deadline) {
        output.timed_out = true;
        child->kill_and_reap();
        // Read as a wait status, 9 means killed by signal 9, so describe_wait_status prints
        // "signal: 9 (SIGKILL)" and the run counts as failed.
        output.wait_status = SIGKILL;
        return output;
      }
      ::usleep(1000);
    }
  }
  // With no timeout, the wait has no limit.
  output.wait_status = child->wait();
  return output;
}

tl::expected<CommandOutput, SpawnError> RecordingCommandRunner::run(
    const std::vector<std::string>& argv, std::optional<std::chrono::milliseconds> timeout) {
  std::lock_guard lock(m_mutex);
  m_calls.push_back(argv);
  m_timeouts.push_back(timeout);
  // The first queued reply whose prefix matches, in expect order, is used and removed. For
  // example, two replies queued for {"nft"} answer the first two nft calls in that order.
  for (auto it = m_replies.begin(); it != m_replies.end(); ++it) {
    if (starts_with(argv, it->prefix)) {
      Reply reply = std::move(it->reply);
      m_replies.erase(it);
      return reply;
    }
  }
  return CommandOutput{};
}

void RecordingCommandRunner::expect(std::vector<std::string> prefix, Reply reply) {
  std::lock_guard lock(m_mutex);
  m_replies.push_back({std::move(prefix), std::move(reply)});
}

RecordingCommandRunner::Reply RecordingCommandRunner::ok(std::string stdout_text) {
  CommandOutput out;
  out.stdout_text = std::move(stdout_text);
  return out;
}

RecordingCommandRunner::Reply RecordingCommandRunner::exit_code(int code, std::string stderr_text) {
  CommandOutput out;
  out.stderr_text = std::move(stderr_text);
  // The code goes into the exit byte of a wait status: 3 gives 768, read back as exit 3. Only the
  // low 8 bits are kept, so 256 gives 0, which counts as success.
  out.wait_status = (code & 0xff) << 8;
  return out;
}

RecordingCommandRunner::Reply RecordingCommandRunner::not_found() {
  return tl::unexpected(SpawnError{ENOENT});
}

std::vector<std::vector<std::string>> RecordingCommandRunner::calls() const {
  std::lock_guard lock(m_mutex);
  return m_calls;
}

std::vector<std::optional<std::chrono::milliseconds>> RecordingCommandRunner::timeouts() const {
  std::lock_guard lock(m_mutex);
  return m_timeouts;
}

// Unused scripted replies are dropped too, not only the records.
void RecordingCommandRunner::clear() {
  std::lock_guard lock(m_mutex);
  m_calls.clear();
  m_timeouts.clear();
  m_replies.clear();
}

Result<CommandOutput> run_command(CommandRunner& runner, const std::string& program,
                                  const std::vector<std::string>& args, std::string_view label,
                                  std::optional<std::chrono::milliseconds> timeout) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = runner.run(argv, timeout);
  if (!result) {
    return fail("{} failed to execute: {} (cmd={} {})", label, result.error().describe(), program,
                render_args(args));
  }
  // Timed-out runs carry status 9 and so fail here with the signal text. The stderr text is
  // decoded lossily and trimmed before it is quoted.
  if (!wait_status_success(result->wait_status)) {
    return fail("{} failed: exit={}, stderr='{}' (cmd={} {})", label,
                describe_wait_status(result->wait_status),
                trim_unicode(utf8_lossy(result->stderr_text)), program, render_args(args));
  }
  return std::move(*result);
}

}  // namespace quellis
