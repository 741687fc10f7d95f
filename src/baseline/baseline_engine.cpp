#include "baseline/baseline_engine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "baseline/baseline_file.hpp"
#include "common/fd.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"

namespace quellis {
namespace {

// The export file is the operator's own path and is written where it stands, like any
// tool writing to a named output; only the daemon's state file needs the atomic swap.
Result<> write_in_place(const std::filesystem::path& path, std::string_view content) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) {
    return fail("cannot create {}: {}", path.string(), os_error_text(errno));
  }
  if (!write_all(fd.get(), content)) {
    return fail("cannot write {}: {}", path.string(), os_error_text(errno));
  }
  if (::close(fd.release()) != 0) {
    return fail("cannot write {}: {}", path.string(), os_error_text(errno));
  }
  return {};
}

}  // namespace

BaselineEngine::BaselineEngine(const Root& root, BaselineLimits limits, TimePoint now)
    : m_state_path(root.state_file("baseline_state.json")), m_limits(limits) {
  // Whatever is wrong with the file, learning starts afresh; there is nothing to report that
  // the operator could act on before the next save replaces it.
  if (const Result<std::string> text = read_file(m_state_path)) {
    if (Result<BaselineStatsMap> loaded = parse_baselines(*text, now)) {
      m_stats = std::move(*loaded);
    }
  }
}

std::int32_t BaselineEngine::oldest_kept_hour(std::int32_t current) const {
  const std::int64_t period = std::max<std::uint32_t>(m_limits.learning_period_hours, 1);
  return static_cast<std::int32_t>(std::max<std::int64_t>(
      std::int64_t{current} - (period - 1), std::numeric_limits<std::int32_t>::min()));
}

void BaselineEngine::observe(const SecurityEvent& event, TimePoint now) {
  const std::int32_t hour = clock_hour(now);
  const std::int32_t oldest_kept = oldest_kept_hour(hour);
  std::optional<std::uint64_t> refused;
  {
    std::lock_guard lock(m_observations_mutex);
    m_name.assign(event.type).append("_per_hour");
    observe_locked(MetricKind::PerType, hour, oldest_kept);
    m_name.assign(event.type).append("_from_").append(event.ip);
    observe_locked(MetricKind::PerAddress, hour, oldest_kept);
    m_name.assign(event.type).append("_for_").append(event.user);
    observe_locked(MetricKind::PerUser, hour, oldest_kept);
    refused = refusals_due_locked(now);
  }
  if (refused) {
    warn_refused(*refused);
  }
}

void BaselineEngine::observe_locked(MetricKind kind, std::int32_t hour, std::int32_t oldest_kept) {
  auto it = m_observations.find(m_name);
  if (it == m_observations.end()) {
    if (kind != MetricKind::PerType && m_observations.size() >= m_limits.max_metrics) {
      ++m_refused_pending;
      return;
    }
    it = m_observations.emplace(m_name, Observed{HourCounts{}, kind}).first;
  }
  HourCounts& counts = it->second.counts;
  counts.add(hour);
  // Pruning here keeps every metric at most one learning period long between recomputes.
  if (counts.oldest_hour() < oldest_kept) {
    counts.drop_before(oldest_kept);
  }
}

void BaselineEngine::recompute(TimePoint now) {
  const std::int32_t oldest_kept = oldest_kept_hour(clock_hour(now));
  std::optional<std::uint64_t> refused;
  {
    std::lock_guard observations_lock(m_observations_mutex);
    std::lock_guard stats_lock(m_stats_mutex);
    std::vector<double> buckets;
    for (auto it = m_observations.begin(); it != m_observations.end();) {
      HourCounts& counts = it->second.counts;
      counts.drop_before(oldest_kept);
      if (counts.observations() == 0) {
        // A metric with nothing left frees its place under the limit.
        it = m_observations.erase(it);
        continue;
      }
      if (counts.observations() >= MIN_SAMPLES && counts.hour_count() >= MIN_HOURS) {
        auto found = m_stats.find(it->first);
        if (found == m_stats.end() && it->second.kind != MetricKind::PerType &&
            m_stats.size() >= m_limits.max_metrics) {
          // Statistics are never removed, so this map needs the same limit as the other.
          ++m_refused_pending;
        } else {
          buckets.clear();
          for (const HourCount& h : counts.hours()) {
            buckets.push_back(static_cast<double>(h.count));
          }
          BaselineStats stats = compute_stats(buckets, now);
          if (found == m_stats.end()) {
            m_stats.emplace(it->first, stats);
          } else {
            found->second = stats;
          }
        }
      }
      ++it;
    }
    refused = refusals_due_locked(now);
  }
  if (refused) {
    warn_refused(*refused);
  }
}

std::optional<std::uint64_t> BaselineEngine::refusals_due_locked(TimePoint now) {
  if (m_refused_pending == 0) {
    return std::nullopt;
  }
  // A wall clock stepped back must not silence the warning until it catches up again.
  if (m_last_refusal_warning && now >= *m_last_refusal_warning &&
      now - *m_last_refusal_warning < REFUSAL_WARN_INTERVAL) {
    return std::nullopt;
  }
  m_last_refusal_warning = now;
  return std::exchange(m_refused_pending, 0);
}

void BaselineEngine::warn_refused(std::uint64_t refused) const {
  // Counted per event: an address refused twice counts twice.
  log::daemon()->warn(
      "Baseline metric limit of {} reached: {} new per-address or per-user metrics refused",
      m_limits.max_metrics, refused);
}

BaselineStatsMap BaselineEngine::snapshot() const {
  std::lock_guard lock(m_stats_mutex);
  return m_stats;
}

void BaselineEngine::reset() {
  std::lock_guard observations_lock(m_observations_mutex);
  std::lock_guard stats_lock(m_stats_mutex);
  m_observations.clear();
  m_stats.clear();
}

Result<std::size_t> BaselineEngine::import_baselines(const std::filesystem::path& path,
                                                     TimePoint now) {
  QUELLIS_TRY_ASSIGN(const std::string text, read_file(path));
  QUELLIS_TRY_ASSIGN(BaselineStatsMap imported, parse_baselines(text, now));
  std::lock_guard lock(m_stats_mutex);
  for (auto& [name, stats] : imported) {
    m_stats.insert_or_assign(name, stats);
  }
  return imported.size();
}

Result<> BaselineEngine::export_baselines(const std::filesystem::path& path, TimePoint now) const {
  std::string text;
  {
    std::lock_guard lock(m_stats_mutex);
    text = serialize_baseline_export(m_stats, now);
  }
  return write_in_place(path, text);
}

Result<> BaselineEngine::save_state(TimePoint now) const {
  std::string text;
  {
    std::lock_guard lock(m_stats_mutex);
    text = serialize_baseline_state(m_stats, now);
  }
  if (m_state_path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(m_state_path.parent_path(), ec);
    if (ec) {
      return fail("cannot create {}: {}", m_state_path.parent_path().string(), ec.message());
    }
  }
  return write_file_atomic(m_state_path, text);
}

std::size_t BaselineEngine::observed_metrics() const {
  std::lock_guard lock(m_observations_mutex);
  return m_observations.size();
}

std::uint64_t BaselineEngine::observations(std::string_view metric) const {
  std::lock_guard lock(m_observations_mutex);
  const auto it = m_observations.find(std::string(metric));
  return it == m_observations.end() ? 0 : it->second.counts.observations();
}

}  // namespace quellis
