/*
 * Rate-limits the queue-drop warning. The drop count is taken from the queue only when a report is
 * due, so between reports it keeps growing inside the queue.
 */
#include "common/line_drop_report.hpp"

#include "common/log.hpp"

namespace quellis {

std::optional<std::uint64_t> LineDropReport::report_if_due(LineQueue& queue, TimePoint now) {
  if (m_last_report && now - *m_last_report < INTERVAL) {
    return std::nullopt;
  }
  const std::uint64_t dropped = queue.take_dropped();
  if (dropped == 0) {
    return std::nullopt;
  }
  // Set only when a report is actually logged, so after a quiet spell the first drop is reported
  // at once.
  m_last_report = now;
  log::daemon()->warn("Line queue full: dropped {} lines", dropped);
  return dropped;
}

}  // namespace quellis
