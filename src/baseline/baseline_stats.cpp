/*
 * Computes per-metric summary figures from a list of hourly counts. Both entry points sort a copy
 * of the values and then pick percentiles by index from the sorted list.
 */
#include "baseline/baseline_stats.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace quellis {
namespace {

double percentile_of_sorted(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) {
    return 0;
  }
  const double n = static_cast<double>(sorted.size());
  // Worked example with n = 10: p = 50 gives index 5, so sorted[5]; p = 90 gives 9, which is n -
  // 1, so back(); p = 99 gives floor(9.9) = 9, so back() again.
  const double index = std::floor(p * n / 100.0);
  // A NaN or negative p would make the conversion below undefined.
  if (!(index > 0)) {
    return sorted.front();
  }
  if (index >= n - 1) {
    return sorted.back();
  }
  return sorted[static_cast<std::size_t>(index)];
}

}  // namespace

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return percentile_of_sorted(values, p);
}

BaselineStats compute_stats(std::vector<double> bucket_counts, TimePoint now) {
  BaselineStats stats;
  stats.last_updated = now;
  if (bucket_counts.empty()) {
    return stats;
  }
  std::sort(bucket_counts.begin(), bucket_counts.end());
  const double n = static_cast<double>(bucket_counts.size());
  const double mean = std::accumulate(bucket_counts.begin(), bucket_counts.end(), 0.0) / n;
  double squares = 0;
  for (const double x : bucket_counts) {
    squares += (x - mean) * (x - mean);
  }
  stats.count = bucket_counts.size();
  stats.mean = mean;
  // A single bucket has no spread, so its stddev is pinned to 0.
  stats.stddev = bucket_counts.size() == 1 ? 0.0 : std::sqrt(squares / n);
  stats.min = bucket_counts.front();
  stats.max = bucket_counts.back();
  stats.p50 = percentile_of_sorted(bucket_counts, 50);
  stats.p90 = percentile_of_sorted(bucket_counts, 90);
  stats.p99 = percentile_of_sorted(bucket_counts, 99);
  return stats;
}

}  // namespace quellis
