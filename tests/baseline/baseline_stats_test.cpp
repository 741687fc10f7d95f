/*
 * Checks percentile and compute_stats from the baseline statistics module. percentile sorts the
 * values and picks the element at index floor(p * n / 100), without interpolation, kept within the
 * valid indices. Negative and NaN p give the minimum, and no values give 0. compute_stats reports
 * the population, not the sample, standard deviation.
 */
#include "baseline/baseline_stats.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace quellis {
namespace {

TEST(PercentileTest, NearestRankAtFloorOfPTimesNOverHundred) {
  struct Case {
    std::string_view name;
    std::vector<double> values;
    double p;
    double want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Worked example: p 74 of four values gives floor(2.96) = 2, the third sorted value 30, while p
  // 75 gives exactly 3 and so the fourth, 40.
  const std::vector<Case> cases = {
      {"no values", {}, 50, 0},
      {"one value", {7}, 99, 7},
      {"unsorted input is sorted first", {40, 10, 30, 20}, 50, 30},  // index 2, no interpolation
      {"index rounds down", {40, 10, 30, 20}, 99, 40},               // floor(3.96) = 3
      {"p 74 of four stays at index 2", {40, 10, 30, 20}, 74, 30},
      {"p 75 of four reaches index 3", {40, 10, 30, 20}, 75, 40},
      {"p 0 is the minimum", {40, 10, 30, 20}, 0, 10},
      {"p 100 is capped at the last element", {40, 10, 30, 20}, 100, 40},
      {"p above 100 is capped too", {40, 10, 30, 20}, 250, 40},
      {"negative p is the minimum", {40, 10, 30, 20}, -5, 10},
      {"NaN p is the minimum", {40, 10, 30, 20}, nan, 10},
      {"duplicates count one by one", {1, 1, 1, 5}, 50, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(percentile(c.values, c.p), c.want);
  }
}

TEST(ComputeStatsTest, PopulationSpreadNotSample) {
  // Sample stddev of {2, 4} would be sqrt(2); the population figure is 1.
  const BaselineStats s = compute_stats({4, 2}, TimePoint{std::chrono::seconds(5)});
  // last_updated is the time passed in, not anything taken from the values.
  EXPECT_EQ(s.count, 2u);
  EXPECT_DOUBLE_EQ(s.mean, 3);
  EXPECT_DOUBLE_EQ(s.stddev, 1);
  EXPECT_EQ(s.min, 2);
  EXPECT_EQ(s.max, 4);
  EXPECT_EQ(s.last_updated, TimePoint{std::chrono::seconds(5)});
}

}  // namespace
}  // namespace quellis
