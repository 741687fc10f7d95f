#include "common/line_queue.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quellis {
namespace {

TEST(LineQueue, TakeAllEmptiesTheQueueAndKeepsEachWritersOrder) {
  LineQueue queue;
  constexpr int PER_WRITER = 2000;
  std::vector<std::thread> writers;
  for (const char* source : {"auth", "web"}) {
    writers.emplace_back([&queue, source] {
      for (int i = 0; i < PER_WRITER; ++i) {
        queue.push({std::to_string(i), source});
      }
    });
  }
  std::vector<QueuedLine> got;
  for (auto& w : writers) w.join();
  auto batch = queue.take_all();
  got.insert(got.end(), batch.begin(), batch.end());
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_TRUE(queue.take_all().empty());

  ASSERT_EQ(got.size(), 2u * PER_WRITER);
  int next_auth = 0, next_web = 0;
  for (const QueuedLine& l : got) {
    int& next = l.source_type == "auth" ? next_auth : next_web;
    EXPECT_EQ(l.line, std::to_string(next));
    ++next;
  }
}

}  // namespace
}  // namespace quellis
