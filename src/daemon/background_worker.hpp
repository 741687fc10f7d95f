#pragma once
// The daemon's second working thread. The slow periodic work (walking /proc for egress
// owners, reading a fleet directory of thousands of files, writing state files with fsync)
// runs here, so that a line that leads to a ban never waits behind it. Everything that
// decides and acts stays on the main thread: a task only reads what it was handed (or an
// object no other thread touches, or one that guards itself) and hands its result back
// through a bounded queue.
//
// Each kind of task has at most one run queued or running. A kind that is due again while
// its last run has not finished skips that turn instead of piling up runs behind it, and
// the caller logs that once (again at most once an hour, for a kind that keeps overrunning).

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/monotonic_clock.hpp"

namespace quellis {

/// Production: a thread of its own. Tests: each task runs on the submitting thread at once,
/// so a pass does its background work before it returns.
enum class WorkerMode : std::uint8_t { Thread, Inline };

/// The kinds of background work; one run of each at a time.
enum class BackgroundTask : std::uint8_t {
  EgressCheck,
  FleetRead,
  BaselineSave,
  RuntimeState,
  LedgerSave,
  BlocksSave,
};
inline constexpr std::size_t BACKGROUND_TASK_COUNT = 6;

/// "egress check", "fleet import", ... as log lines name them.
std::string_view background_task_name(BackgroundTask kind);

/// A kind that keeps overrunning (a fleet read slower than its interval, every time) is
/// reported once, and again at most this often.
inline constexpr std::chrono::hours OVERRUN_REPORT_INTERVAL{1};

/// What submit() did with a task.
struct Submission {
  enum class Outcome : std::uint8_t {
    Started,   // queued for the worker (or run, inline)
    Skipped,   // the previous run of this kind is still going; this turn is dropped
  };
  Outcome outcome = Outcome::Started;
  /// Set when the caller should log the overrun (the first skipped turn of its kind, then at
  /// most once per OVERRUN_REPORT_INTERVAL): when the still-running run started.
  std::optional<MonoTime> report_overrun_since;

  bool started() const { return outcome == Outcome::Started; }
};

class BackgroundWorker {
 public:
  explicit BackgroundWorker(WorkerMode mode);
  /// stop().
  ~BackgroundWorker();
  BackgroundWorker(const BackgroundWorker&) = delete;
  BackgroundWorker& operator=(const BackgroundWorker&) = delete;

  /// Hands `task` to the worker unless a run of `kind` is still queued or running. `now`
  /// is when the run starts as the caller's timers see it. After stop() the task runs on
  /// the calling thread (the final saves of a shutdown go the same way as every other).
  Submission submit(BackgroundTask kind, MonoTime now, std::function<void()> task);

  /// True while a run of `kind` is queued or running.
  bool busy(BackgroundTask kind) const;

  /// Waits until nothing is queued or running; false when `timeout` passed first. For
  /// tests and shutdown; the main loop never waits on the worker.
  bool wait_idle(std::chrono::milliseconds timeout) const;

  /// Lets the queued tasks finish, then joins the thread. Idempotent.
  void stop();

  WorkerMode mode() const { return m_mode; }

 private:
  struct Queued {
    BackgroundTask kind;
    std::function<void()> task;
  };
  struct KindState {
    bool busy = false;
    MonoTime started{};
    // When an overrun of this kind was last reported.
    std::optional<MonoTime> reported;
  };

  void run();
  static void run_guarded(BackgroundTask kind, const std::function<void()>& task);
  // Callers hold m_mutex.
  void finished_locked(BackgroundTask kind);

  const WorkerMode m_mode;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  mutable std::condition_variable m_idle;
  std::deque<Queued> m_queue;  // at most one entry per kind
  std::array<KindState, BACKGROUND_TASK_COUNT> m_kinds{};
  std::size_t m_running = 0;  // tasks taken off the queue and not yet finished
  bool m_stopping = false;
  bool m_stopped = false;
  std::thread m_thread;
};

/// A queue of at most `capacity` entries between the worker and the main loop. A producer
/// whose entry does not fit gets it back and decides what to do (a fleet read is simply
/// read again at the next import; egress alerts wait for the next check).
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : m_capacity(capacity) {}

  /// Appends `item`; when the queue is full, returns it unchanged instead.
  std::optional<T> try_push(T item) {
    std::lock_guard lock(m_mutex);
    if (m_items.size() >= m_capacity) {
      return std::optional<T>(std::move(item));
    }
    m_items.push_back(std::move(item));
    return std::nullopt;
  }

  /// Everything queued, oldest first, leaving the queue empty.
  std::vector<T> take_all() {
    std::vector<T> out;
    std::lock_guard lock(m_mutex);
    out.reserve(m_items.size());
    for (T& item : m_items) {
      out.push_back(std::move(item));
    }
    m_items.clear();
    return out;
  }

  std::size_t capacity() const { return m_capacity; }

 private:
  const std::size_t m_capacity;
  std::mutex m_mutex;
  std::deque<T> m_items;
};

}  // namespace quellis
