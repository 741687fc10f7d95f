#pragma once
// The warning for lines the full line queue dropped: at most one a minute, carrying every
// drop since the last one, so that a sustained flood is visible without flooding the log.

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/line_queue.hpp"

namespace quellis {

class LineDropReport {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds INTERVAL{60};

  /// When the last report is INTERVAL or more before `now` (or there was none) and `queue`
  /// dropped lines, takes its count, logs WARN "Line queue full: dropped {n} lines" and
  /// returns n. Otherwise returns nullopt and the drops keep adding up for a later report.
  std::optional<std::uint64_t> report_if_due(LineQueue& queue, TimePoint now);

 private:
  std::optional<TimePoint> m_last_report;
};

}  // namespace quellis
