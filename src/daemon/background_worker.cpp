#include "daemon/background_worker.hpp"

#include <exception>

#include "common/log.hpp"

namespace quellis {

std::string_view background_task_name(BackgroundTask kind) {
  switch (kind) {
    case BackgroundTask::EgressCheck: return "egress check";
    case BackgroundTask::FleetRead: return "fleet import";
    case BackgroundTask::BaselineSave: return "baseline save";
    case BackgroundTask::RuntimeState: return "runtime state write";
    case BackgroundTask::LedgerSave: return "escalation history save";
    case BackgroundTask::BlocksSave: return "block table save";
  }
  return "background task";
}

BackgroundWorker::BackgroundWorker(WorkerMode mode) : m_mode(mode) {
  if (m_mode == WorkerMode::Thread) {
    m_thread = std::thread([this] { run(); });
  }
}

BackgroundWorker::~BackgroundWorker() { stop(); }

Submission BackgroundWorker::submit(BackgroundTask kind, MonoTime now, std::function<void()> task) {
  const auto i = static_cast<std::size_t>(kind);
  bool inline_run = false;
  {
    std::lock_guard lock(m_mutex);
    KindState& state = m_kinds[i];
    if (state.busy) {
      Submission skipped{Submission::Outcome::Skipped, std::nullopt};
      if (!state.reported || now - *state.reported >= OVERRUN_REPORT_INTERVAL) {
        state.reported = now;
        skipped.report_overrun_since = state.started;
      }
      return skipped;
    }
    state.busy = true;
    state.started = now;
    inline_run = m_mode == WorkerMode::Inline || m_stopped;
    if (!inline_run) {
      m_queue.push_back({kind, std::move(task)});
    }
  }
  if (inline_run) {
    run_guarded(kind, task);
    std::lock_guard lock(m_mutex);
    finished_locked(kind);
  } else {
    m_wake.notify_one();
  }
  return {};
}

bool BackgroundWorker::busy(BackgroundTask kind) const {
  std::lock_guard lock(m_mutex);
  return m_kinds[static_cast<std::size_t>(kind)].busy;
}

bool BackgroundWorker::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_mutex);
  return m_idle.wait_for(lock, timeout, [this] { return m_queue.empty() && m_running == 0; });
}

void BackgroundWorker::stop() {
  {
    std::lock_guard lock(m_mutex);
    if (m_stopped) {
      return;
    }
    m_stopping = true;
  }
  m_wake.notify_one();
  if (m_thread.joinable()) {
    m_thread.join();
  }
  std::lock_guard lock(m_mutex);
  m_stopped = true;
}

void BackgroundWorker::run() {
  std::unique_lock lock(m_mutex);
  while (true) {
    m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
    if (m_queue.empty()) {
      return;  // stopping, and everything handed over has run
    }
    Queued next = std::move(m_queue.front());
    m_queue.pop_front();
    ++m_running;
    lock.unlock();
    run_guarded(next.kind, next.task);
    // The task's captures (copies of state, large results already moved out) go before
    // the kind is free again, so no two runs of a kind ever hold them at once.
    next.task = nullptr;
    lock.lock();
    --m_running;
    finished_locked(next.kind);
  }
}

void BackgroundWorker::run_guarded(BackgroundTask kind, const std::function<void()>& task) {
  // A task that throws (a file system error nobody caught) must not end the process: the
  // daemon never stops because a side effect failed. The next turn tries again.
  try {
    task();
  } catch (const std::exception& e) {
    log::daemon()->error("Background {} failed: {}", background_task_name(kind), e.what());
  } catch (...) {
    log::daemon()->error("Background {} failed", background_task_name(kind));
  }
}

void BackgroundWorker::finished_locked(BackgroundTask kind) {
  m_kinds[static_cast<std::size_t>(kind)].busy = false;
  if (m_queue.empty() && m_running == 0) {
    m_idle.notify_all();
  }
}

}  // namespace quellis
