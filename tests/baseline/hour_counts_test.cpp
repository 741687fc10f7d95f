#include "baseline/hour_counts.hpp"

#include <ctime>

#include <gtest/gtest.h>

namespace quellis {
namespace {

std::string utc_key(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d-%H", &tm);
  return buf;
}

TEST(ClockHourTest, OneHourPerUtcDateHourKey) {
  // Two instants share a clock hour exactly when their "%Y-%m-%d-%H" UTC keys are equal.
  const std::vector<std::int64_t> instants = {
      -3601, -3600, -1, 0, 1, 3599, 3600, 1740787199, 1740787200, 1740790799, 1740790800,
      951782400 /* 2000-02-29 */, 4102444799 /* 2099-12-31 23:59:59 */};
  for (const std::int64_t a : instants) {
    for (const std::int64_t b : instants) {
      SCOPED_TRACE(std::to_string(a) + " vs " + std::to_string(b));
      const TimePoint ta{std::chrono::seconds(a)};
      const TimePoint tb{std::chrono::seconds(b)};
      EXPECT_EQ(clock_hour(ta) == clock_hour(tb), utc_key(a) == utc_key(b));
      EXPECT_EQ(clock_hour(ta) < clock_hour(tb), utc_key(a) < utc_key(b));
    }
  }
}

std::vector<std::pair<std::int32_t, std::uint32_t>> pairs(const HourCounts& c) {
  std::vector<std::pair<std::int32_t, std::uint32_t>> out;
  for (const HourCount& h : c.hours()) {
    out.emplace_back(h.hour, h.count);
  }
  return out;
}

TEST(HourCountsTest, AddKeepsHoursOrderedWhenTheClockStepsBack) {
  HourCounts c;
  for (const std::int32_t h : {10, 10, 12, 8, 11, 12, 8, 9}) {
    c.add(h);
  }
  EXPECT_EQ(pairs(c), (std::vector<std::pair<std::int32_t, std::uint32_t>>{
                          {8, 2}, {9, 1}, {10, 2}, {11, 1}, {12, 2}}));
  EXPECT_EQ(c.observations(), 8u);
}

TEST(HourCountsTest, DropBeforeForgetsTheOlderHoursAndTheirObservations) {
  struct Case {
    std::string_view name;
    std::int32_t oldest_kept;
    std::uint64_t observations;
    std::size_t hours;
  };
  const std::vector<Case> cases = {
      {"before every hour", 5, 6, 3},
      {"at the first hour", 8, 6, 3},
      {"inside", 9, 5, 2},
      {"at the last hour", 10, 3, 1},
      {"after every hour", 11, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HourCounts counts;
    for (const std::int32_t h : {8, 9, 10, 10, 9, 10}) {
      counts.add(h);
    }
    counts.drop_before(c.oldest_kept);
    EXPECT_EQ(counts.observations(), c.observations);
    EXPECT_EQ(counts.hours().size(), c.hours);
  }
}

}  // namespace
}  // namespace quellis
