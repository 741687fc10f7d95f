#include "engine/rule_hits.hpp"

#include <algorithm>

namespace quellis {
namespace {

std::size_t count_since(const std::vector<TimePoint::rep>& times, TimePoint::rep cutoff) {
  return static_cast<std::size_t>(times.end() -
                                  std::lower_bound(times.begin(), times.end(), cutoff));
}

}  // namespace

std::optional<Decision> RuleHits::evaluate(const SecurityEvent& event, std::span<const Rule> rules,
                                           TimePoint now) {
  const std::string& type = event.type;
  const TimePoint::rep t = now.time_since_epoch().count();
  for (const Rule& rule : rules) {
    if (std::find(rule.events.begin(), rule.events.end(), type) == rule.events.end()) {
      continue;
    }
    m_key.assign(rule.rule_id);
    m_key.push_back(':');
    m_key.append(event.ip);
    auto it = m_hits.find(std::string_view(m_key));
    if (it == m_hits.end()) {
      it = m_hits.emplace(m_key, std::vector<TimePoint::rep>{}).first;
    }
    auto& times = it->second;
    // In order almost always; a clock that stepped back inserts in the middle.
    if (times.empty() || times.back() <= t) {
      times.push_back(t);
    } else {
      times.insert(std::upper_bound(times.begin(), times.end(), t), t);
    }
    const auto window = std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::seconds(rule.window_seconds));
    const std::size_t count = count_since(times, t - window.count());
    if (count >= rule.threshold) {
      Decision decision;
      decision.action = rule.action;
      decision.ip = event.ip;
      decision.rule_id = rule.rule_id;
      // Actuation reads the ttl as a signed 32-bit number; a larger one would turn negative.
      decision.ttl_seconds = std::min<std::uint32_t>(rule.ttl_seconds, 2147483647U);
      decision.evidence = nlohmann::json{
          {"count", count}, {"threshold", rule.threshold}, {"window", rule.window_seconds}};
      return decision;
    }
  }
  return std::nullopt;
}

void RuleHits::prune_hits(TimePoint now) {
  const TimePoint::rep cutoff =
      (now - std::chrono::duration_cast<TimePoint::duration>(HIT_RETENTION)).time_since_epoch().count();
  for (auto it = m_hits.begin(); it != m_hits.end();) {
    auto& times = it->second;
    times.erase(times.begin(), std::upper_bound(times.begin(), times.end(), cutoff));
    if (times.empty()) {
      it = m_hits.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t RuleHits::hit_count(std::string_view key) const {
  const auto it = m_hits.find(key);
  return it == m_hits.end() ? 0 : it->second.size();
}

}  // namespace quellis
