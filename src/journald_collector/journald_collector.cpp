/*
 * Runs `journalctl -f` for the configured identifiers as a child process. A detached reader thread
 * feeds the child's output lines into the daemon's queue as "auth", and a second thread logs its
 * stderr. create parses the settings and checks the system. start kills stale readers, probes for
 * entries and spawns the child. The child sits in a mutex-guarded slot shared with the reader, so
 * stop, is_running and the reader's end-of-stream report all act on the same process. When the
 * pipe closes, the reader sets the shared stream_ended flag.
 */
#include "journald_collector/journald_collector.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "collectors/pipe_line_reader.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace quellis {
namespace {

// The first RECV_LOG_LINES accepted lines are logged, each cut by utf8_prefix to at most
// RECV_LOG_BYTES, as evidence that the pipe is delivering.
constexpr std::size_t RECV_LOG_LINES = 5;
constexpr std::size_t RECV_LOG_BYTES = 80;
// The wait after signalling stale readers, given before a new journalctl is started.
constexpr auto STALE_READER_PAUSE = std::chrono::milliseconds(500);

// Only the result of stat is used: the directory must exist and be reachable, and nothing is
// opened.
bool metadata_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Appends one `-t name` pair per service, so {sshd, sudo} adds "-t sshd -t sudo". journalctl then
// returns entries for any of these identifiers.
std::vector<std::string> with_identifiers(std::vector<std::string> argv,
                                          const std::vector<std::string>& services) {
  for (const auto& service : services) {
    argv.emplace_back("-t");
    argv.push_back(service);
  }
  return argv;
}

// Like a decimal i32 parse: an optional sign, then digits only.
std::optional<long> parse_pid(std::string_view text) {
  // The plus sign is removed first because from_chars does not accept one. "+-5" is refused, since
  // the minus would otherwise be read as the sign. A lone "+" leaves empty text and fails below.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') {
      return std::nullopt;
    }
  }
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing text such as "12x", a value outside int32, and empty text all give nullopt.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// Passed by value to the detached reader thread. The shared_ptr members keep the running flag, the
// child slot and stream_ended alive even if the collector is destroyed first.
struct StdoutReaderArgs {
  UniqueFd pipe;
  std::shared_ptr<std::atomic<bool>> collector_running;
  LineSink sink;
  std::shared_ptr<JournaldChildSlot> slot;
  std::shared_ptr<std::atomic<bool>> stream_ended;
  std::uint32_t rate_limit;
  std::function<MonotonicTime()> monotonic_now;
  // Held by the thread so that a reader finishing during process exit still has a logger.
  std::shared_ptr<spdlog::logger> logger;
};

// Reads lines until the pipe closes or the collector's running flag is seen false, then reports
// the child's state under the slot mutex and sets stream_ended.
void run_stdout_reader(StdoutReaderArgs args) {
  ::pthread_setname_np(::pthread_self(), "journald-stdout");
  auto& logger = *args.logger;
  PipeLineReader reader(std::move(args.pipe));
  std::uint64_t received = 0;
  std::uint64_t window_count = 0;
  MonotonicTime window_start = args.monotonic_now();
  std::string raw;

  while (reader.read_line(raw)) {
    // The flag is checked only after a line arrives, so a stop takes effect at the next line or
    // when the pipe closes.
    if (!args.collector_running->load()) {
      logger.info("Journald reader stopping (running=false)");
      break;
    }
    // Lines that clean_line rejects are skipped. They count toward neither received nor the rate
    // window.
    const auto cleaned = clean_line(raw);
    if (!cleaned) {
      continue;
    }
    const std::string_view line = *cleaned;
    ++received;
    if (received <= RECV_LOG_LINES) {
      logger.info("Journald recv [{}]: {}", received, utf8_prefix(line, RECV_LOG_BYTES));
    }

    // The line that closes a window is compared with the old window's count, then counts
    // as the first of the new window at 0, so it always goes through.
    ++window_count;
    const MonotonicTime now = args.monotonic_now();
    if (now - window_start >= std::chrono::seconds(1)) {
      if (window_count > args.rate_limit) {
        logger.warn("Journald rate limit exceeded: {}/sec", window_count);
      }
      window_count = 0;
      window_start = now;
    }
    // While the sink's own running flag is false, lines are dropped rather than queued.
    if (window_count <= args.rate_limit && args.sink.running->load()) {
      args.sink.queue->push(QueuedLine{std::string(line), "auth"});
    }
  }

  reader.close();
  {
    // The slot may already be empty here if stop has killed and reaped the child, in which case
    // nothing is reported.
    std::lock_guard lock(args.slot->mutex);
    if (args.slot->child) {
      auto status = args.slot->child->poll_exit();
      if (!status) {
        logger.warn("Journald subprocess status unknown: {}", status.error().describe());
      } else if (*status) {
        logger.info("Journald subprocess exited: {}", describe_wait_status(**status));
      } else {
        logger.debug("Journald subprocess still running but reader EOF");
      }
    }
  }
  logger.info("Journald reader stopped (processed {} events)", received);
  // This is the thread's last step, taken after the exit has been logged. A watcher that sees the
  // flag knows the reader has finished.
  args.stream_ended->store(true);
}

// Logs each stderr line of the child at warn level, skipping lines that are not valid UTF-8 or are
// blank, with a trailing \n or \r\n removed. It has no stop flag and ends only when the pipe
// closes.
void run_stderr_reader(UniqueFd pipe, std::shared_ptr<spdlog::logger> logger) {
  ::pthread_setname_np(::pthread_self(), "journald-stderr");
  PipeLineReader reader(std::move(pipe));
  std::string raw;
  while (reader.read_line(raw)) {
    if (!is_valid_utf8(raw)) {
      continue;
    }
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\n') {
      line.remove_suffix(1);
      if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
      }
    }
    if (trim_unicode(line).empty()) {
      continue;
    }
    logger->warn("Journald stderr: {}", line);
  }
}

}  // namespace

JournaldCollector::JournaldCollector(JournaldSettings settings, JournaldCursor cursor, JournaldEnv env)
    : m_settings(std::move(settings)), m_cursor(std::move(cursor)), m_env(std::move(env)) {}

JournaldCollector::~JournaldCollector() { stop(); }

std::unique_ptr<JournaldCollector> JournaldCollector::create(const nlohmann::json& settings_map,
                                                             JournaldEnv env) {
  JournaldSettings settings = parse_journald_settings(settings_map);
  // With persistence off, the cursor file is not read and the record stays empty.
  JournaldCursor cursor = settings.cursor_persistence ? load_journald_cursor(env.root) : JournaldCursor{};
  std::unique_ptr<JournaldCollector> collector(
      new JournaldCollector(std::move(settings), std::move(cursor), std::move(env)));
  if (!is_available(collector->m_env)) {
    log::journald()->info("Journald collector not created: system not available");
    return nullptr;  // discarding the collector runs stop, with its two lines
  }
  log::journald()->info("Journald collector created: services={}",
                        render_services(collector->m_settings.services));
  return collector;
}

bool JournaldCollector::is_available(const JournaldEnv& env) {
  if (!metadata_readable(env.root.systemd_dir())) {
    log::journald()->info("Journald unavailable: /run/systemd/system does not exist");
    return false;
  }
  // Availability needs both the systemd directory and a journalctl that runs and exits with
  // success. A runner error counts as unavailable.
  auto out = env.runner->run({"journalctl", "--version"});
  return out && wait_status_success(out->wait_status);
}

bool JournaldCollector::has_entries(const JournaldEnv& env, const std::vector<std::string>& services) {
  if (services.empty()) {
    return false;
  }
  auto logger = log::journald();
  // "-n 1" asks only for the newest matching entry. Any stdout text from a successful run counts
  // as the identifiers having entries.
  auto out = env.runner->run(
      with_identifiers({"journalctl", "-n", "1", "--no-pager", "-o", "short-iso"}, services));
  if (!out) {
    logger->debug("Journald probe error: {}", out.error().describe());
    return false;
  }
  if (!wait_status_success(out->wait_status)) {
    logger->debug("Journald probe failed: {}", trim_unicode(utf8_lossy(out->stderr_text)));
    return false;
  }
  if (out->stdout_text.empty()) {
    logger->debug("Journald probe: no entries for services {}", render_services(services));
    return false;
  }
  return true;
}

void JournaldCollector::kill_stale_readers(const JournaldEnv& env) {
  // pgrep -f matches whole command lines. A run that fails or finds nothing returns early,
  // skipping the pause.
  auto out = env.runner->run({"pgrep", "-f", "script -q -c journalctl"});
  if (!out || !wait_status_success(out->wait_status)) {
    return;
  }
  const std::string text = utf8_lossy(out->stdout_text);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = trim_unicode(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Blank or non-numeric lines are skipped. A pid of 0 or below is never signalled, because kill
    // would then reach a process group rather than one process.
    if (auto pid = parse_pid(line); pid && *pid > 0) {
      ::kill(static_cast<pid_t>(*pid), SIGTERM);
    }
  }
  // The wait runs whenever pgrep succeeded, giving the signalled processes time to exit before a
  // new journalctl starts.
  env.pause(STALE_READER_PAUSE);
}

bool JournaldCollector::start(const LineSink& sink) {
  auto logger = log::journald();
  // Stale readers are killed even when the collector turns out to be disabled or the checks below
  // fail.
  kill_stale_readers(m_env);
  if (!m_settings.enabled) {
    logger->info("Journald collector disabled in config");
    return false;
  }
  if (!is_available(m_env)) {
    logger->warn("Journald not available on this system");
    return false;
  }
  if (!has_entries(m_env, m_settings.services)) {
    logger->info("Journald has no entries for services {}, skipping", render_services(m_settings.services));
    return false;
  }
  m_running->store(true);

  // "-f -n 0" follows only entries written from now on. The spawn options capture both output
  // pipes and ask for SIGTERM to reach journalctl when the daemon dies.
  auto child = ChildProcess::spawn(
      with_identifiers({"journalctl", "-f", "-n", "0", "-o", "short-iso", "--no-pager"}, m_settings.services),
      SpawnOptions{.capture_stdout = true,
                   .capture_stderr = true,
                   .parent_death_signal = SIGTERM,
                   .inherit_stdin = true});
  if (!child) {
    logger->error("Journald failed to start: {}", child.error().describe());
    return false;
  }
  // The pipe ends are taken before the child moves into the slot, and each goes to its own reader
  // thread.
  UniqueFd out_pipe = std::move(child->stdout_fd());
  UniqueFd err_pipe = std::move(child->stderr_fd());
  // The slot is filled before the reader exists, so a child that dies at once is still
  // found (and its exit logged) when the reader reaches the end of its stream.
  {
    std::lock_guard lock(m_slot->mutex);
    m_slot->child = std::move(*child);
  }

  try {
    std::thread(run_stderr_reader, std::move(err_pipe), logger).detach();
  } catch (const std::system_error&) {
    // Going on without it only loses journalctl's complaints.
  }

  try {
    std::thread(run_stdout_reader, StdoutReaderArgs{std::move(out_pipe), m_running, sink, m_slot, m_stream_ended,
                                                    m_settings.rate_limit, m_env.monotonic_now, logger})
        .detach();
  } catch (const std::system_error&) {
    // Without the stdout reader, nothing would drain the pipe or report its end, so the process is
    // aborted. The message goes straight to stderr rather than through the logger.
    std::fputs("Failed to spawn journald reader thread\n", stderr);
    std::abort();
  }

  logger->info("Journald collector started (direct journalctl, services={})",
               render_services(m_settings.services));
  return true;
}

// May run more than once, since the destructor also calls it. A later call finds the slot empty
// and only logs.
void JournaldCollector::stop() {
  auto logger = log::journald();
  logger->debug("JournaldCollector::stop() called - this should not happen immediately after start");
  m_running->store(false);
  {
    std::lock_guard lock(m_slot->mutex);
    if (m_slot->child) {
      // Kill and reap happen under the slot mutex, so the reader's end-of-stream poll never meets
      // a half-removed child.
      m_slot->child->kill_and_reap();
      m_slot->child.reset();
    }
  }
  logger->info("Journald collector stopped");
}

bool JournaldCollector::is_running() {
  std::lock_guard lock(m_slot->mutex);
  if (!m_slot->child) {
    return false;
  }
  auto status = m_slot->child->poll_exit();
  // Running means poll_exit succeeded and reported no exit yet. A poll error counts as not
  // running.
  return status.has_value() && !status->has_value();
}

std::string JournaldCollector::child_status() {
  std::lock_guard lock(m_slot->mutex);
  if (!m_slot->child) {
    return "no child";
  }
  auto status = m_slot->child->poll_exit();
  if (!status) {
    return "status unknown: " + status.error().describe();
  }
  if (!*status) {
    return "still running";
  }
  return describe_wait_status(**status);
}

// Asks the child's running() rather than poll_exit, so no wait status is collected here.
std::optional<pid_t> JournaldCollector::child_pid() const {
  std::lock_guard lock(m_slot->mutex);
  if (m_slot->child && m_slot->child->running()) {
    return m_slot->child->pid();
  }
  return std::nullopt;
}

}  // namespace quellis
