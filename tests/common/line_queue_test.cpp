/*
 * Checks LineQueue, a bounded queue of (line, source_type) entries that several threads push to.
 * push refuses a line and counts it as dropped once the queue is at capacity. take_all hands over
 * and clears everything waiting, and take_dropped returns the drop count and resets it. The tests
 * cover per-writer order, caps including zero, and draining while writers run. LineDropReport is
 * driven with hand-built time points to show how it holds drop warnings to one a minute.
 */
#include "common/line_queue.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/collector_test_support.hpp"
#include "common/line_drop_report.hpp"

namespace quellis {
namespace {

using namespace std::chrono_literals;

TEST(LineQueue, TakeAllEmptiesTheQueueAndKeepsEachWritersOrder) {
  LineQueue queue;
  constexpr int PER_WRITER = 2000;
  std::vector<std::thread> writers;
  for (const char* source : {"auth", "web"}) {
    writers.emplace_back([&queue, source] {
      for (int i = 0; i < PER_WRITER; ++i) {
        // Each writer numbers its own lines, so order can be checked per source after the two have
        // interleaved.
        queue.push({std::to_string(i), source});
      }
    });
  }
  std::vector<QueuedLine> got;
  // Every writer has finished before the single take_all, so that one batch must hold all 4000
  // lines.
  for (auto& w : writers) w.join();
  auto batch = queue.take_all();
  got.insert(got.end(), batch.begin(), batch.end());
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_TRUE(queue.take_all().empty());
  EXPECT_EQ(queue.take_dropped(), 0u);

  ASSERT_EQ(got.size(), 2u * PER_WRITER);
  int next_auth = 0, next_web = 0;
  for (const QueuedLine& l : got) {
    // Lines of each source must come out as 0, 1, 2, ..., however the two sources interleave.
    int& next = l.source_type == "auth" ? next_auth : next_web;
    EXPECT_EQ(l.line, std::to_string(next));
    ++next;
  }
}

TEST(LineQueue, LinesPastTheCapAreDroppedAndCountedUntilTheQueueIsTaken) {
  struct Case {
    std::string_view name;
    std::size_t capacity;
    std::size_t pushed;
  };
  const Case cases[] = {
      {"under the cap", 5, 4},
      {"exactly the cap", 5, 5},
      {"past the cap", 5, 12},
      {"zero capacity drops everything", 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineQueue queue(c.capacity);
    std::size_t accepted = 0;
    for (std::size_t i = 0; i < c.pushed; ++i) {
      accepted += queue.push({std::to_string(i), "auth"}) ? 1 : 0;
    }
    // For example capacity 5 with 12 pushes keeps 5 and counts 7 as dropped; capacity 0 keeps none
    // and drops all 3.
    const std::size_t kept = std::min(c.capacity, c.pushed);
    EXPECT_EQ(accepted, kept);
    EXPECT_EQ(queue.size(), kept);
    EXPECT_EQ(queue.take_dropped(), c.pushed - kept);
    EXPECT_EQ(queue.take_dropped(), 0u) << "taking the count resets it";

    // The oldest lines are kept: a flood cannot push out what is already waiting.
    const auto lines = queue.take_all();
    ASSERT_EQ(lines.size(), kept);
    for (std::size_t i = 0; i < kept; ++i) {
      EXPECT_EQ(lines[i].line, std::to_string(i));
    }
    // Taking the queue makes room again.
    EXPECT_EQ(queue.push({"after", "web"}), c.capacity > 0);
  }
  // A queue built with no capacity takes up to 100000 lines.
  EXPECT_EQ(LineQueue().capacity(), 100'000u);
}

TEST(LineQueue, ConcurrentWritersNeverExceedTheCapAndEveryDropIsCounted) {
  constexpr std::size_t CAPACITY = 1000;
  constexpr std::size_t PER_WRITER = 5000;
  LineQueue queue(CAPACITY);
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&queue] {
      for (std::size_t i = 0; i < PER_WRITER; ++i) {
        queue.push({"x", "auth"});
      }
    });
  }
  std::size_t taken = 0;
  // The main thread drains while the writers run, as the main loop does.
  for (int pass = 0; pass < 50; ++pass) {
    const auto batch = queue.take_all();
    // A batch can never be larger than the cap, since push refuses lines beyond it.
    EXPECT_LE(batch.size(), CAPACITY);
    taken += batch.size();
  }
  for (auto& w : writers) w.join();
  taken += queue.take_all().size();
  // Every push either reached some batch or was counted as dropped, so together they make all 4 *
  // 5000 pushes.
  EXPECT_EQ(taken + queue.take_dropped(), 4 * PER_WRITER);
}

TEST(LineDropReport, WarnsAtMostOnceAMinuteWithEveryDropSinceTheLastWarning) {
  test::LogCapture logs;
  // Capacity 1, filled just below, so every later push is a drop.
  LineQueue queue(1);
  LineDropReport report;
  // Time points are made by hand, so the test never waits on a real clock.
  const LineDropReport::TimePoint t0{1h};
  const auto drop = [&](int n) {
    for (int i = 0; i < n; ++i) queue.push({"flood", "auth"});
  };
  queue.push({"fills the queue", "auth"});

  struct Step {
    std::string_view name;
    std::chrono::milliseconds at;
    int dropped_before;
    std::optional<std::uint64_t> want;
  };
  // Trace: the 3 drops at 1s are reported at once. 4 more at 30s and 1 at 60.999s are held, since
  // a minute has not passed since the 1s report. At 61s the 2 new drops bring the total to 3 + 4 +
  // 1 + 2 - 3 = 7, which is reported. At 201s a single new drop is reported at once.
  const Step steps[] = {
      {"nothing dropped: silent", 0ms, 0, std::nullopt},
      {"first drops are reported at once", 1s, 3, 3},
      {"within the minute: held back", 30s, 4, std::nullopt},
      {"just under a minute: still held back", 60'999ms, 1, std::nullopt},
      {"a minute after the last report: all held-back drops", 61s, 2, 7},
      {"no new drops: silent even when due", 200s, 0, std::nullopt},
      {"new drops after a quiet spell: at once", 201s, 1, 1},
  };
  std::vector<std::string> want_logs;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    drop(s.dropped_before);
    // Returns the number of drops reported, or nullopt when it stays silent.
    EXPECT_EQ(report.report_if_due(queue, t0 + s.at), s.want);
    if (s.want) want_logs.push_back(fmt::format("Line queue full: dropped {} lines", *s.want));
  }
  EXPECT_EQ(logs.with_prefix("Line queue full"), want_logs);
  // The held-back total shows up exactly once, at WARN level.
  EXPECT_EQ(logs.count("WARN", "Line queue full: dropped 7 lines"), 1u);
}

}  // namespace
}  // namespace quellis
