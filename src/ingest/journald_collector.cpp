/*
 * Runs a journalctl -f -o json child and feeds its entries into the line queue from detached
 * threads. Everything those threads touch is held through shared pointers or copies, so the
 * threads may outlive the collector: the running flag, the stream-ended flag, the child slot, the
 * progress, the sink and the logger. start checks availability and entries and spawns the child
 * after the progress's cursor or since time. It then stores the child in the slot and starts the
 * stderr and stdout readers. stop clears the flag and kills the child, which closes the pipe and
 * ends the stdout reader. JournalProgress guards every access with its own mutex, because the
 * reader thread writes it while Ingest reads it.
 */
#include "ingest/journald_collector.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "ingest/journal_entry.hpp"
#include "ingest/normalize_line.hpp"
#include "ingest/pipe_line_reader.hpp"
#include "journald_collector/journal_matches.hpp"

namespace quellis {
namespace {

// Only the first RECV_LOG_LINES accepted lines are echoed to the log, each cut to RECV_LOG_BYTES
// bytes.
constexpr std::size_t RECV_LOG_LINES = 5;
constexpr std::size_t RECV_LOG_BYTES = 80;
constexpr auto STALE_READER_PAUSE = std::chrono::milliseconds(500);

bool metadata_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The identifiers become matches on fields the journal itself records (journal_matches):
// never `-t`, which would take any sender's word for who it is.
std::vector<std::string> with_matches(std::vector<std::string> argv, const std::vector<std::string>& services) {
  for (std::string& arg : journal_match_args(journal_matches(services))) {
    argv.push_back(std::move(arg));
  }
  return argv;
}

// Like a decimal i32 parse: an optional sign, then digits only.
std::optional<long> parse_pid(std::string_view text) {
  // from_chars takes a leading '-' but not '+', so one '+' is stripped here and a '-' after it is
  // refused. "+12" gives 12, while "+-3", "12a" and "" give nullopt, as does any value outside
  // int32 (out_of_range).
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') {
      return std::nullopt;
    }
  }
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// Everything the detached stdout thread needs, moved in or shared, so it holds no reference into
// the collector.
struct StdoutReaderArgs {
  UniqueFd pipe;
  std::shared_ptr<std::atomic<bool>> collector_running;
  LineSink sink;
  std::shared_ptr<JournaldChildSlot> slot;
  std::shared_ptr<std::atomic<bool>> stream_ended;
  std::uint32_t rate_limit;
  std::function<MonotonicTime()> monotonic_now;
  std::shared_ptr<JournalProgress> progress;
  /// Entries older than this (microseconds since the epoch) were written before the reader
  /// started: catch-up, which waits for room in the queue and is not rate limited.
  std::int64_t live_from_us;
  // Number of catch-up lines after which the rest are dropped.
  std::uint64_t catch_up_limit;
  // Held by the thread so that a reader finishing during process exit still has a logger.
  std::shared_ptr<spdlog::logger> logger;
};

void run_stdout_reader(StdoutReaderArgs args) {
  ::pthread_setname_np(::pthread_self(), "journald-stdout");
  auto& logger = *args.logger;
  PipeLineReader reader(std::move(args.pipe));
  std::uint64_t received = 0;
  std::uint64_t window_count = 0;
  MonotonicTime window_start = args.monotonic_now();
  std::string raw;

  std::uint64_t catch_up = 0;
  bool catch_up_cut = false;
  while (reader.read_line(raw)) {
    // The flag is seen only after a line arrives; stop also kills the child, so otherwise the read
    // ends at EOF.
    if (!args.collector_running->load()) {
      logger.info("Journald reader stopping (running=false)");
      break;
    }
    const std::optional<JournalEntry> entry = parse_journal_entry(raw);
    if (!entry) {
      // Every entry parse_journal_entry rejects is tallied as invalid UTF-8.
      args.progress->count(LineVerdict::InvalidUtf8);
      continue;
    }
    // The cursor advances before the verdict, so a line that normalize_line rejects is still not
    // read again by a later reader.
    args.progress->advance(entry->cursor);
    const NormalizedLine normalized = normalize_line(entry->line);
    // A false from count skips the line, which has already been tallied.
    if (!args.progress->count(normalized.verdict)) {
      continue;
    }
    const std::string_view line = normalized.text;
    ++received;
    if (received <= RECV_LOG_LINES) {
      logger.info("Journald recv [{}]: {}", received, utf8_prefix(line, RECV_LOG_BYTES));
    }

    if (entry->realtime_us < args.live_from_us) {
      // Written while no reader ran (a restart, a burst as the reader started): every line
      // is taken, waiting for room rather than dropped, up to the catch-up limit.
      if (++catch_up > args.catch_up_limit) {
        if (!catch_up_cut) {
          catch_up_cut = true;
          logger.warn("Journald catch-up cut at {} lines", args.catch_up_limit);
        }
        continue;
      }
      QueuedLine queued{std::string(line), "auth"};
      // Retries every 10 ms until the queue has room or either running flag clears; in the latter
      // case the line is lost.
      while (args.sink.running->load() && args.collector_running->load() &&
             !args.sink.queue->push_if_room(queued)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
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
    if (window_count <= args.rate_limit && args.sink.running->load()) {
      args.sink.queue->push(QueuedLine{std::string(line), "auth"});
    }
  }
  // Lines too long for the pipe reader are tallied once, when the stream ends.
  args.progress->add_overlong(reader.overlong());

  reader.close();
  {
    // Locks the same mutex as stop, so a child that stop kills is either reported here or already
    // gone from the slot.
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
  // Set last, so the supervisor sees stream_ended only after the child's state has been logged.
  args.stream_ended->store(true);
}

void run_stderr_reader(UniqueFd pipe, std::shared_ptr<spdlog::logger> logger) {
  ::pthread_setname_np(::pthread_self(), "journald-stderr");
  PipeLineReader reader(std::move(pipe));
  std::string raw;
  while (reader.read_line(raw)) {
    // Invalid UTF-8 and blank lines are dropped, and a trailing newline, or carriage return plus
    // newline, is stripped before logging.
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

void JournalProgress::advance(const std::string& cursor) {
  // An entry without a cursor keeps the previous one and does not move last_line, so it does not
  // erase the resume point.
  if (cursor.empty()) {
    return;
  }
  std::lock_guard lock(m_mutex);
  m_cursor = cursor;
  // Reads the system clock directly, not JournaldEnv.wall_now.
  m_last_line = std::chrono::system_clock::now();
}

std::optional<std::string> JournalProgress::cursor() const {
  std::lock_guard lock(m_mutex);
  return m_cursor;
}

std::optional<std::int64_t> JournalProgress::since() const {
  std::lock_guard lock(m_mutex);
  return m_since;
}

void JournalProgress::start_since(std::int64_t seconds) {
  std::lock_guard lock(m_mutex);
  // Only the first call sets it; later starts keep that value.
  if (!m_since) {
    m_since = seconds;
  }
}

std::optional<std::chrono::system_clock::time_point> JournalProgress::last_line() const {
  std::lock_guard lock(m_mutex);
  return m_last_line;
}

void JournalProgress::resume_after(std::string cursor) {
  std::lock_guard lock(m_mutex);
  // Overwrites unconditionally, unlike start_since.
  m_cursor = std::move(cursor);
}

bool JournalProgress::count(LineVerdict verdict) {
  std::lock_guard lock(m_mutex);
  return m_counts.count(verdict);
}

void JournalProgress::add_overlong(std::size_t n) {
  std::lock_guard lock(m_mutex);
  m_counts.overlong += n;
}

LineCounts JournalProgress::counts() const {
  std::lock_guard lock(m_mutex);
  return m_counts;
}

JournaldCollector::~JournaldCollector() { stop(); }

std::unique_ptr<JournaldCollector> JournaldCollector::create(const nlohmann::json& settings_map,
                                                             JournaldEnv env) {
  JournaldSettings settings = parse_journald_settings(settings_map);
  // Without cursor persistence the cursor stays default-constructed.
  JournaldCursor cursor = settings.cursor_persistence ? load_journald_cursor(env.root) : JournaldCursor{};
  std::unique_ptr<JournaldCollector> collector(
      new JournaldCollector(std::move(settings), std::move(cursor), std::move(env)));
  // Checked on the built collector because the environment has been moved into it.
  if (!is_available(collector->m_env)) {
    log::journald()->info("Journald collector not created: system not available");
    return nullptr;  // discarding the collector runs stop, with its two lines
  }
  log::journald()->info("Journald collector created: services={}",
                        render_services(collector->m_settings.services));
  return collector;
}

bool JournaldCollector::is_available(const JournaldEnv& env) {
  // journalctl is run only when the systemd directory can be stat'ed.
  if (!metadata_readable(env.root.systemd_dir())) {
    log::journald()->info("Journald unavailable: /run/systemd/system does not exist");
    return false;
  }
  auto out = env.runner->run({"journalctl", "--version"});
  // A runner error and a non-zero exit both count as unavailable.
  return out && wait_status_success(out->wait_status);
}

bool JournaldCollector::has_entries(const JournaldEnv& env, const std::vector<std::string>& services) {
  // With no services, no probe is run.
  if (services.empty()) {
    return false;
  }
  auto logger = log::journald();
  auto out = env.runner->run(
      with_matches({"journalctl", "-n", "1", "--no-pager", "-o", "short-iso"}, services));
  if (!out) {
    logger->debug("Journald probe error: {}", out.error().describe());
    return false;
  }
  if (!wait_status_success(out->wait_status)) {
    logger->debug("Journald probe failed: {}", trim_unicode(utf8_lossy(out->stderr_text)));
    return false;
  }
  // Any bytes on stdout count as an entry.
  if (out->stdout_text.empty()) {
    logger->debug("Journald probe: no entries for services {}", render_services(services));
    return false;
  }
  return true;
}

void JournaldCollector::kill_stale_readers(const JournaldEnv& env) {
  auto out = env.runner->run({"pgrep", "-f", "script -q -c journalctl"});
  // pgrep exits non-zero when nothing matches, and then there is no pause.
  if (!out || !wait_status_success(out->wait_status)) {
    return;
  }
  const std::string text = utf8_lossy(out->stdout_text);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = trim_unicode(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Only positive pids are signalled, since kill with zero or a negative pid addresses a process
    // group.
    if (auto pid = parse_pid(line); pid && *pid > 0) {
      ::kill(static_cast<pid_t>(*pid), SIGTERM);
    }
  }
  // Pauses whenever pgrep succeeded, even if no line parsed to a pid.
  env.pause(STALE_READER_PAUSE);
}

bool JournaldCollector::start(const LineSink& sink) {
  auto logger = log::journald();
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
  // Set before the threads exist, so the stdout reader's first check passes.
  m_running->store(true);

  // Never "-n 0": that starts at whatever the journal's end is when journalctl gets there,
  // and a burst written meanwhile was cut to its last line. After the cursor of the last
  // entry read, or without one from this reader's own start, nothing is skipped.
  const std::int64_t start_us =
      std::chrono::duration_cast<std::chrono::microseconds>(m_env.wall_now().time_since_epoch()).count();
  const std::optional<std::string> after = m_progress->cursor();
  // Truncated to whole seconds: start_us 12'345'678 gives since 12 and --since=@12. Entries from
  // that second before start_us are therefore read too, and they count as catch-up.
  m_progress->start_since(start_us / 1'000'000);
  // A cursor wins over since; the line above has always set since, so the dereference holds.
  std::string from = after ? "--after-cursor=" + *after : fmt::format("--since=@{}", *m_progress->since());
  // parent_death_signal makes the child receive SIGTERM if the daemon dies without calling stop.
  auto child = ChildProcess::spawn(
      with_matches({"journalctl", "-f", "-o", "json", "--no-pager", from}, m_settings.services),
      SpawnOptions{.capture_stdout = true,
                   .capture_stderr = true,
                   .parent_death_signal = SIGTERM,
                   .inherit_stdin = true});
  if (!child) {
    logger->error("Journald failed to start: {}", child.error().describe());
    return false;
  }
  // The pipes are taken out before the child moves into the slot; from here the threads own them.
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
    std::thread(run_stdout_reader,
                StdoutReaderArgs{std::move(out_pipe), m_running, sink, m_slot, m_stream_ended, m_settings.rate_limit,
                                 m_env.monotonic_now, m_progress, start_us, m_catch_up_limit, logger})
        .detach();
  } catch (const std::system_error&) {
    // Without the stdout thread nothing would read the child or ever set stream_ended, so the
    // process aborts instead.
    std::fputs("Failed to spawn journald reader thread\n", stderr);
    std::abort();
  }

  logger->info("Journald collector started (direct journalctl, services={}, matches: {})",
               render_services(m_settings.services), render_journal_matches(journal_matches(m_settings.services)));
  if (after) {
    logger->info("Resumed journal after cursor {}", *after);
  }
  return true;
}

void JournaldCollector::stop() {
  auto logger = log::journald();
  logger->debug("JournaldCollector::stop() called - this should not happen immediately after start");
  // Cleared first so the reader drops out at its next line; killing the child then closes its
  // output.
  m_running->store(false);
  {
    std::lock_guard lock(m_slot->mutex);
    if (m_slot->child) {
      m_slot->child->kill_and_reap();
      // Emptying the slot makes a repeated stop skip the kill.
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
  // poll_exit gives an error, an exit status, or nothing while the child still runs; only the last
  // counts as running.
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
  // The child has exited here; its wait status is described.
  return describe_wait_status(**status);
}

std::optional<pid_t> JournaldCollector::child_pid() const {
  std::lock_guard lock(m_slot->mutex);
  // A pid is returned only while the child reports itself running.
  if (m_slot->child && m_slot->child->running()) {
    return m_slot->child->pid();
  }
  return std::nullopt;
}

}  // namespace quellis
