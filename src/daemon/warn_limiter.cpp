#include "daemon/warn_limiter.hpp"

#include <algorithm>
#include <vector>

namespace quellis {

bool WarnLimiter::allow(std::string_view subject, MonoTime now) {
  const auto it = m_last.find(subject);
  if (it != m_last.end()) {
    if (now - it->second < m_interval) {
      return false;
    }
    it->second = now;
    return true;
  }
  if (m_last.size() >= m_capacity) {
    std::erase_if(m_last, [&](const auto& kv) { return now - kv.second >= m_interval; });
  }
  if (m_last.size() >= m_capacity) {
    // Every remembered subject is recent: drop the older half in one sweep, so a flood of
    // new names costs one sort per capacity/2 names rather than one per name.
    std::vector<MonoTime> times;
    times.reserve(m_last.size());
    for (const auto& kv : m_last) times.push_back(kv.second);
    const auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
    std::nth_element(times.begin(), middle, times.end());
    const MonoTime median = *middle;
    std::erase_if(m_last, [&](const auto& kv) { return kv.second < median; });
    if (m_last.size() >= m_capacity) {
      m_last.clear();
    }
  }
  m_last.emplace(std::string(subject), now);
  return true;
}

}  // namespace quellis
