#pragma once
// Per-metric statistics of events per clock hour: mean, population spread, extremes and
// nearest-rank percentiles of the hourly counts.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/clock.hpp"

namespace quellis {

struct BaselineStats {
  /// Number of clock hours (buckets) the figures were computed over.
  std::uint64_t count = 0;
  double mean = 0;
  /// Population standard deviation (divided by n, not n - 1).
  double stddev = 0;
  double min = 0;
  double max = 0;
  double p50 = 0;
  double p90 = 0;
  double p99 = 0;
  /// When the figures were computed, loaded or imported.
  TimePoint last_updated{};

  bool operator==(const BaselineStats&) const = default;
};

/// Metric name -> statistics, in name order (the order the files are written in).
using BaselineStatsMap = std::map<std::string, BaselineStats, std::less<>>;

/// The element at index floor(p * n / 100) of the values sorted ascending, capped at n - 1
/// (and at 0 for a negative or NaN p); 0 when there are no values.
double percentile(std::vector<double> values, double p);

/// Statistics of the given per-hour counts (any order), stamped `now`. All zero, with
/// `count` 0, when `bucket_counts` is empty.
BaselineStats compute_stats(std::vector<double> bucket_counts, TimePoint now);

}  // namespace quellis
