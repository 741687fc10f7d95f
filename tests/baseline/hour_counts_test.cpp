/*
 * Checks clock_hour, which turns an instant into a whole UTC hour number, and HourCounts, which
 * keeps observation counts per hour sorted by hour. add may receive hours out of order and must
 * merge them into the sorted list. drop_before removes older hours together with their
 * observations, and hours, observations, hour_count and oldest_hour report what is left. A long
 * seeded run compares HourCounts with a std::map after every step.
 */
#include "baseline/hour_counts.hpp"

#include <ctime>
#include <map>

#include <gtest/gtest.h>

namespace quellis {
namespace {

// Formats an instant as a year-month-day-hour UTC string; for four-digit years these keys compare
// as text in time order, so they serve as an independent reference for clock_hour.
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
  // Hour 8 arrives after 12 and 9 after 8, so add must insert before existing hours, not only
  // append or bump the latest one.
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
  // Adding 8, 9, 10, 10, 9, 10 gives counts 8:1, 9:2, 10:3; keeping from 9 leaves 2 + 3 = 5
  // observations over two hours.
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

TEST(HourCountsTest, MatchesAPlainMapThroughAddsGapsStepsBackAndDrops) {
  // Counts past one byte, gaps past one byte and hours before the packing base all take
  // the multi-byte and repacking paths.
  std::map<std::int32_t, std::uint32_t> model;
  HourCounts counts;
  std::uint32_t seed = 7;
  std::int32_t hour = 400'000;
  // A fixed linear congruential step from seed 7 makes the sequence of operations the same on
  // every run.
  const auto next = [&seed](std::uint32_t mod) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % mod;
  };
  for (int step = 0; step < 8000; ++step) {
    const std::uint32_t roll = next(1000);
    // About 70% of steps stay in the hour, 25% move on one hour, 2.5% jump up to 399 hours, 2%
    // step back up to 29 hours, and 0.5% drop older hours instead of adding.
    if (roll < 700) {
      // stay in the hour
    } else if (roll < 950) {
      hour += 1;
    } else if (roll < 975) {
      hour += static_cast<std::int32_t>(next(400));
    } else if (roll < 995) {
      hour -= static_cast<std::int32_t>(next(30));
    } else {
      const std::int32_t oldest = hour - static_cast<std::int32_t>(next(200));
      counts.drop_before(oldest);
      // lower_bound(oldest) is the first hour kept, so the model erases exactly the hours before
      // oldest, as drop_before should.
      model.erase(model.begin(), model.lower_bound(oldest));
    }
    if (roll < 995) {
      // Rolls below 5 add 20,000 at once and rolls below 30 add 200; both fall in the
      // stay-in-the-hour branch.
      const std::uint32_t repeat = roll < 5 ? 20'000 : roll < 30 ? 200 : 1;
      for (std::uint32_t k = 0; k < repeat; ++k) {
        counts.add(hour);
      }
      model[hour] += repeat;
    }
    std::vector<HourCount> want;
    std::uint64_t total = 0;
    for (const auto& [h, n] : model) {
      want.push_back({h, n});
      total += n;
    }
    ASSERT_EQ(counts.hours(), want) << "step " << step;
    ASSERT_EQ(counts.observations(), total);
    ASSERT_EQ(counts.hour_count(), want.size());
    if (!want.empty()) {
      ASSERT_EQ(counts.oldest_hour(), want.front().hour);
    }
  }
}

}  // namespace
}  // namespace quellis
