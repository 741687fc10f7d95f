/*
 * Keeps each address's offence times as whole Unix seconds in memory only and scores them with
 * assess_offenses: preview scores a copy without creating an entry, record scores first and then
 * appends.
 */
#include "pipeline/escalation_history.hpp"

namespace quellis {
namespace {

std::int64_t unix_seconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

EscalationResult MemoryHistory::preview(const std::string& ip, std::int64_t ttl, TimePoint now) {
  const auto it = m_offenses.find(ip);
  std::vector<std::int64_t> times = it == m_offenses.end() ? std::vector<std::int64_t>{} : it->second;
  return assess_offenses(times, ttl, unix_seconds(now));
}

EscalationResult MemoryHistory::record(const std::string& ip, std::int64_t ttl, TimePoint now) {
  const std::int64_t t = unix_seconds(now);
  auto& times = m_offenses[ip];
  // The score sees only earlier offences; operator[] creates an empty list on a first offence.
  const EscalationResult result = assess_offenses(times, ttl, t);
  times.push_back(t);
  return result;
}

}  // namespace quellis
