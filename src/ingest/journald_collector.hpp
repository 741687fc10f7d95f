#pragma once
// Reading the journal through a `journalctl -f` child: a "journald-stdout" thread queues
// its lines under a per-second rate limit, a "journald-stderr" thread logs its errors.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/child_process.hpp"
#include "common/command_runner.hpp"
#include "common/line_queue.hpp"
#include "common/root.hpp"
#include "ingest/normalize_line.hpp"
#include "journald_collector/journald_cursor.hpp"
#include "journald_collector/journald_settings.hpp"

namespace quellis {

using MonotonicTime = std::chrono::steady_clock::time_point;

/// What the collector reaches outside itself; production uses the defaults.
struct JournaldEnv {
  /// Resolves /run/systemd/system and the position file.
  Root root{};
  /// Runs the short checks: `journalctl --version`, the probe, `pgrep`.
  std::shared_ptr<CommandRunner> runner = std::make_shared<SystemCommandRunner>();
  /// The reader's rate-limit window clock; called once when the reader starts and once
  /// per non-empty line, from the reader thread. That thread is detached and may take one
  /// more line after the collector is discarded, so the function must own (or share)
  /// whatever it reads rather than point into the collector's owner.
  std::function<MonotonicTime()> monotonic_now = [] { return std::chrono::steady_clock::now(); };
  /// Wall time: where a reader without a cursor starts (`--since`).
  std::function<std::chrono::system_clock::time_point()> wall_now = [] { return std::chrono::system_clock::now(); };
  /// The pause after signalling stale readers.
  std::function<void(std::chrono::milliseconds)> pause = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

/// The `journalctl` child, shared with the reader thread, which looks at it once when its
/// stream ends.
struct JournaldChildSlot {
  std::mutex mutex;
  std::optional<ChildProcess> child;
};

/// Where the reader has got to, shared with its thread: the cursor of the last entry read
/// (the next reader starts after it), when it was read, and the line tallies.
class JournalProgress {
 public:
  void advance(const std::string& cursor);
  void resume_after(std::string cursor);
  std::optional<std::string> cursor() const;
  /// Where a reader without a cursor starts (seconds since the epoch): the first reader's
  /// own start, so that a restart before any entry was read still misses nothing.
  std::optional<std::int64_t> since() const;
  void start_since(std::int64_t seconds);
  std::optional<std::chrono::system_clock::time_point> last_line() const;
  /// LineCounts::count under the lock.
  bool count(LineVerdict verdict);
  void add_overlong(std::size_t n);
  LineCounts counts() const;

 private:
  mutable std::mutex m_mutex;
  std::optional<std::string> m_cursor;
  std::optional<std::int64_t> m_since;
  std::optional<std::chrono::system_clock::time_point> m_last_line;
  LineCounts m_counts;
};

class JournaldCollector {
 public:
  /// `new`: reads the settings map, loads the position file when cursor persistence is on,
  /// and returns nullptr (after logging and discarding the collector) when the journal is
  /// not available.
  static std::unique_ptr<JournaldCollector> create(const nlohmann::json& settings, JournaldEnv env = {});

  /// Discarding calls `stop`.
  ~JournaldCollector();
  JournaldCollector(const JournaldCollector&) = delete;
  JournaldCollector& operator=(const JournaldCollector&) = delete;

  /// Kills stale readers, checks settings, availability and entries, then runs
  /// `journalctl -f -o json` after the progress's cursor (or since now) and its two
  /// threads feeding `sink`. On false the caller discards the collector.
  bool start(const LineSink& sink);

  /// Shares where reading resumes: a restarted reader continues after the last entry its
  /// predecessor read. Call before `start`.
  void share_progress(std::shared_ptr<JournalProgress> progress) { m_progress = std::move(progress); }
  const std::shared_ptr<JournalProgress>& progress() const { return m_progress; }
  /// Most lines written before the reader started that it takes (catch-up).
  void set_catch_up_limit(std::uint64_t lines) { m_catch_up_limit = lines; }

  /// Clears `running`, SIGKILLs and reaps the child, empties the slot. Safe to repeat.
  void stop();

  /// True while a child is held and a non-blocking wait says it has not ended.
  bool is_running();

  /// True once the reader thread has reached the end of the child's output (the pipe
  /// closed) and logged the child's state: nothing more will be read.
  bool stream_ended() const { return m_stream_ended->load(); }

  /// The child's state for a log line: its wait status described ("exit status: 0",
  /// "signal: 9 (SIGKILL)"), "still running", "no child" or "status unknown: {error}".
  std::string child_status();

  /// "/run/systemd/system" exists and `journalctl --version` exits 0.
  static bool is_available(const JournaldEnv& env);
  /// A one-entry probe of the journal for `services` printed something.
  static bool has_entries(const JournaldEnv& env, const std::vector<std::string>& services);
  /// SIGTERMs the `script -q -c journalctl` wrappers of an earlier run and pauses 500 ms
  /// when pgrep found any.
  static void kill_stale_readers(const JournaldEnv& env);

  const JournaldSettings& settings() const { return m_settings; }
  const JournaldCursor& cursor() const { return m_cursor; }
  /// True from `start` step 5 until `stop`.
  bool running() const { return m_running->load(); }
  /// The child's pid while one is held and not reaped.
  std::optional<pid_t> child_pid() const;

 private:
  JournaldCollector(JournaldSettings settings, JournaldCursor cursor, JournaldEnv env);

  JournaldSettings m_settings;
  JournaldCursor m_cursor;
  JournaldEnv m_env;
  std::shared_ptr<std::atomic<bool>> m_running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> m_stream_ended = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<JournaldChildSlot> m_slot = std::make_shared<JournaldChildSlot>();
  std::shared_ptr<JournalProgress> m_progress = std::make_shared<JournalProgress>();
  std::uint64_t m_catch_up_limit = 1'000'000;
};

}  // namespace quellis
