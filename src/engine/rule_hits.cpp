#include "engine/rule_hits.hpp"

#include <algorithm>
#include <limits>

#include "common/log.hpp"

namespace quellis {
namespace {

// Evictions are reported at most this often.
constexpr std::chrono::seconds EVICTION_REPORT_INTERVAL{60};

}  // namespace

std::uint32_t RuleHits::rule_index(const std::string& rule_id) {
  if (const auto it = m_rule_index.find(std::string_view(rule_id)); it != m_rule_index.end()) {
    return it->second;
  }
  const auto index = static_cast<std::uint32_t>(m_rule_names.size());
  m_rule_names.push_back(rule_id);
  m_rule_index.emplace(rule_id, index);
  return index;
}

std::optional<std::uint32_t> RuleHits::find_rule(std::string_view rule_id) const {
  const auto it = m_rule_index.find(rule_id);
  if (it == m_rule_index.end()) return std::nullopt;
  return it->second;
}

void RuleHits::unlink(Entry& e) {
  (e.older ? e.older->newer : m_oldest) = e.newer;
  (e.newer ? e.newer->older : m_newest) = e.older;
  e.older = e.newer = nullptr;
}

void RuleHits::link_newest(Entry& e) {
  e.older = m_newest;
  e.newer = nullptr;
  (m_newest ? m_newest->newer : m_oldest) = &e;
  m_newest = &e;
}

void RuleHits::evict_oldest(TimePoint now) {
  Entry* victim = m_oldest;
  if (victim == nullptr) return;
  unlink(*victim);
  m_addresses.erase(m_addresses.find(std::string_view(*victim->address)));
  ++m_evicted_total;
  ++m_evicted_unreported;
  report_evictions(now);
}

void RuleHits::report_evictions(TimePoint now) {
  if (m_evicted_unreported == 0) return;
  if (m_last_report && now - *m_last_report < EVICTION_REPORT_INTERVAL &&
      now >= *m_last_report) {
    return;
  }
  log::daemon()->warn("Hit table full: evicted {} addresses (limit {})", m_evicted_unreported,
                      m_max_addresses);
  m_evicted_unreported = 0;
  m_last_report = now;
}

void RuleHits::set_max_tracked_addresses(std::size_t max) {
  m_max_addresses = std::max<std::size_t>(max, 1);
}

std::optional<Decision> RuleHits::evaluate(const SecurityEvent& event, std::span<const Rule> rules,
                                           TimePoint now) {
  const std::string& type = event.type;
  const TimePoint::rep t = now.time_since_epoch().count();
  Entry* entry = nullptr;
  for (const Rule& rule : rules) {
    if (std::find(rule.events.begin(), rule.events.end(), type) == rule.events.end()) {
      continue;
    }
    if (entry == nullptr) {
      auto it = m_addresses.find(std::string_view(event.ip));
      if (it == m_addresses.end()) {
        while (m_addresses.size() >= m_max_addresses) evict_oldest(now);
        it = m_addresses.emplace(event.ip, Entry{}).first;
        it->second.address = &it->first;
        link_newest(it->second);
      } else if (m_newest != &it->second) {
        unlink(it->second);
        link_newest(it->second);
      }
      entry = &it->second;
    }
    auto& hits = entry->hits;
    const Hit hit{rule_index(rule.rule_id), t};
    // In order almost always; a clock that stepped back, or a second rule, inserts inside.
    if (hits.empty() || !(hit < hits.back())) {
      hits.push_back(hit);
    } else {
      hits.insert(std::upper_bound(hits.begin(), hits.end(), hit), hit);
    }
    const auto window = std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::seconds(rule.window_seconds));
    const auto from = std::lower_bound(hits.begin(), hits.end(), Hit{hit.rule, t - window.count()});
    const auto to = std::upper_bound(
        from, hits.end(), Hit{hit.rule, std::numeric_limits<TimePoint::rep>::max()});
    const auto count = static_cast<std::size_t>(to - from);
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
  for (auto it = m_addresses.begin(); it != m_addresses.end();) {
    auto& hits = it->second.hits;
    hits.erase(std::remove_if(hits.begin(), hits.end(),
                              [cutoff](const Hit& h) { return h.time <= cutoff; }),
               hits.end());
    if (hits.empty()) {
      unlink(it->second);
      it = m_addresses.erase(it);
    } else {
      if (hits.capacity() > 2 * hits.size() + 8) hits.shrink_to_fit();
      ++it;
    }
  }
  report_evictions(now);
}

std::size_t RuleHits::key_count() const {
  std::size_t keys = 0;
  for (const auto& [address, entry] : m_addresses) {
    for (std::size_t i = 0; i < entry.hits.size(); ++i) {
      if (i == 0 || entry.hits[i].rule != entry.hits[i - 1].rule) ++keys;
    }
  }
  return keys;
}

std::size_t RuleHits::hit_count(std::string_view rule_id, std::string_view ip) const {
  const auto rule = find_rule(rule_id);
  const auto it = m_addresses.find(ip);
  if (!rule || it == m_addresses.end()) return 0;
  const auto& hits = it->second.hits;
  const auto from = std::lower_bound(hits.begin(), hits.end(),
                                     Hit{*rule, std::numeric_limits<TimePoint::rep>::min()});
  const auto to = std::upper_bound(from, hits.end(),
                                   Hit{*rule, std::numeric_limits<TimePoint::rep>::max()});
  return static_cast<std::size_t>(to - from);
}

std::size_t RuleHits::hit_count(std::string_view key) const {
  // Rule identifiers and IPv6 addresses may both hold colons: try every split.
  for (std::size_t p = key.find(':'); p != std::string_view::npos; p = key.find(':', p + 1)) {
    if (const std::size_t n = hit_count(key.substr(0, p), key.substr(p + 1)); n > 0) return n;
  }
  return 0;
}

void RuleHits::clear() {
  m_addresses.clear();
  m_oldest = m_newest = nullptr;
}

}  // namespace quellis
