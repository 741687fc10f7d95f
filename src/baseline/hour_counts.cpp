#include "baseline/hour_counts.hpp"

#include <algorithm>
#include <limits>

namespace quellis {

std::int32_t clock_hour(TimePoint t) {
  // system_clock spans about +-292 years, far inside an int32 of hours.
  return static_cast<std::int32_t>(
      std::chrono::floor<std::chrono::hours>(t.time_since_epoch()).count());
}

void HourCounts::add(std::int32_t hour) {
  auto it = m_hours.end();
  if (m_hours.empty() || m_hours.back().hour < hour) {
    m_hours.push_back({hour, 0});
    it = std::prev(m_hours.end());
  } else if (m_hours.back().hour == hour) {
    it = std::prev(m_hours.end());
  } else {
    it = std::lower_bound(m_hours.begin(), m_hours.end(), hour,
                          [](const HourCount& h, std::int32_t v) { return h.hour < v; });
    if (it == m_hours.end() || it->hour != hour) {
      it = m_hours.insert(it, {hour, 0});
    }
  }
  // Over four billion events in one hour: the hour stops growing rather than wrapping to a
  // small count, and the total stays the sum of the buckets.
  if (it->count == std::numeric_limits<std::uint32_t>::max()) {
    return;
  }
  ++it->count;
  ++m_observations;
}

void HourCounts::drop_before(std::int32_t oldest_kept) {
  const auto keep = std::find_if(m_hours.begin(), m_hours.end(),
                                 [oldest_kept](const HourCount& h) { return h.hour >= oldest_kept; });
  for (auto it = m_hours.begin(); it != keep; ++it) {
    m_observations -= it->count;
  }
  m_hours.erase(m_hours.begin(), keep);
}

}  // namespace quellis
