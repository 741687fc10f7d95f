// The background worker on its own: one run per kind, a turn skipped (and reported once)
// while a run overruns, tasks that throw, the stop, and the bounded result queue. Tasks
// are held back with a gate the test opens, never with sleeps.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/background_worker.hpp"

namespace quellis {
namespace {

using namespace std::chrono_literals;

/// Holds a task until the test opens it, and tells the test the task has begun.
class Gate {
 public:
  void enter() {
    std::unique_lock lock(m_mutex);
    m_entered = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_open; });
  }
  bool wait_entered() {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, 10s, [this] { return m_entered; });
  }
  void open() {
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_entered = false;
  bool m_open = false;
};

const MonoTime T0{std::chrono::seconds(1000)};

TEST(BackgroundWorker, AnOverrunningKindSkipsItsTurnsAndIsReportedOnceAnHour) {
  BackgroundWorker worker(WorkerMode::Thread);
  std::atomic<int> runs{0};
  Gate slow;
  ASSERT_TRUE(worker.submit(BackgroundTask::EgressCheck, T0, [&] { slow.enter(); ++runs; }).started());
  ASSERT_TRUE(slow.wait_entered());

  // Due twice more while the first run hangs: both turns are dropped, only the first reported,
  // with the start of the run that overran.
  const Submission first = worker.submit(BackgroundTask::EgressCheck, T0 + 30s, [&] { ++runs; });
  const Submission second = worker.submit(BackgroundTask::EgressCheck, T0 + 60s, [&] { ++runs; });
  EXPECT_FALSE(first.started());
  EXPECT_EQ(first.report_overrun_since, T0);
  EXPECT_FALSE(second.started());
  EXPECT_EQ(second.report_overrun_since, std::nullopt);
  // Another kind is not held up by it.
  std::atomic<bool> other{false};
  EXPECT_TRUE(worker.submit(BackgroundTask::BaselineSave, T0 + 60s, [&] { other = true; }).started());

  slow.open();
  ASSERT_TRUE(worker.wait_idle(10s));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(other);
  EXPECT_FALSE(worker.busy(BackgroundTask::EgressCheck));

  // A kind that overruns again and again (with runs on time between) stays quiet within the
  // hour of its last report, and is reported again after it.
  const auto overrun_at = [&](MonoTime start) {
    Gate gate;
    EXPECT_TRUE(worker.submit(BackgroundTask::EgressCheck, start, [&] { gate.enter(); }).started());
    EXPECT_TRUE(gate.wait_entered());
    const Submission skipped = worker.submit(BackgroundTask::EgressCheck, start + 30s, [] {});
    gate.open();
    EXPECT_TRUE(worker.wait_idle(10s));
    EXPECT_FALSE(skipped.started());
    return skipped.report_overrun_since;
  };
  EXPECT_EQ(overrun_at(T0 + 90s), std::nullopt);
  ASSERT_TRUE(worker.submit(BackgroundTask::EgressCheck, T0 + 150s, [] {}).started());
  ASSERT_TRUE(worker.wait_idle(10s));
  EXPECT_EQ(overrun_at(T0 + 180s), std::nullopt);
  EXPECT_EQ(overrun_at(T0 + 30s + OVERRUN_REPORT_INTERVAL), T0 + 30s + OVERRUN_REPORT_INTERVAL);
}

TEST(BackgroundWorker, TasksRunOffTheSubmittingThreadOrInlineAsTheModeSays) {
  struct Case {
    std::string_view name;
    WorkerMode mode;
    bool same_thread;
  };
  for (const Case& c : {Case{"thread", WorkerMode::Thread, false}, Case{"inline", WorkerMode::Inline, true}}) {
    SCOPED_TRACE(c.name);
    BackgroundWorker worker(c.mode);
    std::thread::id ran_on;
    std::atomic<bool> done{false};
    ASSERT_TRUE(worker.submit(BackgroundTask::FleetRead, T0, [&] {
                        ran_on = std::this_thread::get_id();
                        done = true;
                      }).started());
    if (c.mode == WorkerMode::Inline) {
      EXPECT_TRUE(done);  // before submit returned
    }
    ASSERT_TRUE(worker.wait_idle(10s));
    EXPECT_EQ(ran_on == std::this_thread::get_id(), c.same_thread);
  }
}

TEST(BackgroundWorker, AThrowingTaskFreesItsKindAndTheWorkerGoesOn) {
  BackgroundWorker worker(WorkerMode::Thread);
  ASSERT_TRUE(worker.submit(BackgroundTask::BaselineSave, T0, [] { throw std::runtime_error("disk gone"); }).started());
  ASSERT_TRUE(worker.wait_idle(10s));
  std::atomic<bool> ran{false};
  EXPECT_TRUE(worker.submit(BackgroundTask::BaselineSave, T0 + 1s, [&] { ran = true; }).started());
  ASSERT_TRUE(worker.wait_idle(10s));
  EXPECT_TRUE(ran);
}

TEST(BackgroundWorker, StopFinishesWhatWasQueuedAndLaterTasksRunOnTheCaller) {
  BackgroundWorker worker(WorkerMode::Thread);
  Gate first;
  std::atomic<int> finished{0};
  ASSERT_TRUE(worker.submit(BackgroundTask::EgressCheck, T0, [&] { first.enter(); ++finished; }).started());
  ASSERT_TRUE(first.wait_entered());
  // Queued behind the running one when the stop comes.
  ASSERT_TRUE(worker.submit(BackgroundTask::RuntimeState, T0, [&] { ++finished; }).started());
  std::thread opener([&] { first.open(); });
  worker.stop();
  opener.join();
  EXPECT_EQ(finished, 2);

  std::thread::id ran_on;
  EXPECT_TRUE(worker.submit(BackgroundTask::BaselineSave, T0, [&] { ran_on = std::this_thread::get_id(); }).started());
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  worker.stop();  // again: nothing to do
}

TEST(BoundedQueue, AnItemThatDoesNotFitIsHandedBackWhole) {
  BoundedQueue<std::vector<int>> queue(2);
  EXPECT_EQ(queue.try_push({1}), std::nullopt);
  EXPECT_EQ(queue.try_push({2, 2}), std::nullopt);
  EXPECT_EQ(queue.try_push({3, 3, 3}), std::optional<std::vector<int>>({3, 3, 3}));
  EXPECT_EQ(queue.take_all(), (std::vector<std::vector<int>>{{1}, {2, 2}}));
  EXPECT_EQ(queue.try_push({4}), std::nullopt);
  EXPECT_EQ(queue.take_all(), (std::vector<std::vector<int>>{{4}}));
}

}  // namespace
}  // namespace quellis
