/*
 * Counts security events per clock hour for each metric and turns those counts into statistics.
 * `observe` routes each event, under `m_observations_mutex`, to one of three stores. Event types
 * from EVENT_TYPES go to the per-type array and, for address and user, to the fixed-size `m_keyed`
 * table. Anything else goes to the name-keyed `m_named`. `m_metric_count` covers all three stores
 * and is what the `max_metrics` limit is checked against. `recompute` then takes both mutexes in
 * their documented order, prunes old hours and writes statistics into `m_stats`. Snapshot, import,
 * export and save touch only `m_stats`, under its own mutex.
 */
#include "baseline/baseline_engine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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
  // The close result is checked because a write error can first show up when the file is closed.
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
    // The statistics are loaded only if both the read and the parse succeed; otherwise `m_stats`
    // stays empty.
    if (Result<BaselineStatsMap> loaded = parse_baselines(*text, now)) {
      m_stats = std::move(*loaded);
    }
  }
}

// For example, with a period of 168 and a current hour of 1000, the oldest kept hour is 833,
// giving 168 hours including the current one. A period of 0 is treated as 1 and keeps only the
// current hour. The result is clamped at the int32 minimum.
std::int32_t BaselineEngine::oldest_kept_hour(std::int32_t current) const {
  const std::int64_t period = std::max<std::uint32_t>(m_limits.learning_period_hours, 1);
  return static_cast<std::int32_t>(std::max<std::int64_t>(
      std::int64_t{current} - (period - 1), std::numeric_limits<std::int32_t>::min()));
}

std::size_t BaselineEngine::MetricKeyHash::operator()(const MetricKey& key) const noexcept {
  // The key is 48 bytes with zero padding: six words mixed with multiply-xorshift steps,
  // no byte loop and no branch.
  static_assert(sizeof(MetricKey) == 48);
  std::array<std::uint64_t, 6> words{};
  // This relies on the key's padding and the unused text bytes being zero. A key built from a
  // default-initialized MetricKey provides that.
  std::memcpy(words.data(), &key, sizeof key);
  std::uint64_t h = 0x9E3779B97F4A7C15ull;
  for (const std::uint64_t w : words) {
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  return static_cast<std::size_t>(h);
}

std::string BaselineEngine::per_type_name(std::size_t type) {
  std::string name(EVENT_TYPES[type]);
  name += "_per_hour";
  return name;
}

// Only `size` bytes of the text are appended, so the zero fill after them never reaches the name.
std::string BaselineEngine::metric_name(const MetricKey& key) {
  std::string name(EVENT_TYPES[key.type]);
  name += key.kind == MetricKind::PerAddress ? "_from_" : "_for_";
  name.append(key.text.data(), key.size);
  return name;
}

void BaselineEngine::observe(const SecurityEvent& event, TimePoint now) {
  const std::int32_t hour = clock_hour(now);
  const std::int32_t oldest_kept = oldest_kept_hour(hour);
  const std::optional<std::size_t> type = event_type_index(event.type);
  std::optional<std::uint64_t> refused;
  {
    std::lock_guard lock(m_observations_mutex);
    if (type) {
      HourCounts& counts = m_per_type[*type];
      // A per-type slot adds to the metric count only when it goes from empty to holding an
      // observation. Per-type metrics are never refused.
      if (counts.observations() == 0) {
        ++m_metric_count;
      }
      count_in(counts, hour, oldest_kept);
      observe_keyed(MetricKind::PerAddress, *type, event.ip, hour, oldest_kept);
      observe_keyed(MetricKind::PerUser, *type, event.user, hour, oldest_kept);
    } else {
      // Types outside the vocabulary build each name into the reused `m_name` buffer and look it
      // up in `m_named`.
      m_name.assign(event.type).append("_per_hour");
      observe_named(MetricKind::PerType, hour, oldest_kept);
      m_name.assign(event.type).append("_from_").append(event.ip);
      observe_named(MetricKind::PerAddress, hour, oldest_kept);
      m_name.assign(event.type).append("_for_").append(event.user);
      observe_named(MetricKind::PerUser, hour, oldest_kept);
    }
    // The refusal count is taken under the lock, but the warning is logged after the lock is
    // released.
    refused = refusals_due_locked(now);
  }
  if (refused) {
    warn_refused(*refused);
  }
}

void BaselineEngine::count_in(HourCounts& counts, std::int32_t hour, std::int32_t oldest_kept) {
  // Without this pruning, a metric could hold more than one learning period of hours between
  // recomputes.
  counts.add(hour);
  // Pruning here keeps every metric at most one learning period long between recomputes.
  if (counts.oldest_hour() < oldest_kept) {
    counts.drop_before(oldest_kept);
  }
}

bool BaselineEngine::refuse_new_locked(MetricKind kind) {
  // Only per-address and per-user metrics are refused. Each refused event adds one to the pending
  // count.
  if (kind != MetricKind::PerType && m_metric_count >= m_limits.max_metrics) {
    ++m_refused_pending;
    return true;
  }
  return false;
}

void BaselineEngine::observe_keyed(MetricKind kind, std::size_t type, std::string_view text,
                                   std::int32_t hour, std::int32_t oldest_kept) {
  // Text longer than 45 bytes cannot fit in a key, so it falls back to a named metric. For
  // example, a 46-byte user name is stored under "{type}_for_{user}".
  if (text.size() > MetricKey::MAX_TEXT) {
    m_name.assign(EVENT_TYPES[type]).append(kind == MetricKind::PerAddress ? "_from_" : "_for_").append(text);
    observe_named(kind, hour, oldest_kept);
    return;
  }
  MetricKey key;
  key.kind = kind;
  key.type = static_cast<std::uint8_t>(type);
  key.size = static_cast<std::uint8_t>(text.size());
  std::copy(text.begin(), text.end(), key.text.begin());
  // An existing metric is counted even when the limit has been reached; only the creation of a new
  // one is refused.
  HourCounts* counts = m_keyed.find(key);
  if (counts == nullptr) {
    if (refuse_new_locked(kind)) {
      return;
    }
    counts = &m_keyed.insert(key, HourCounts{});
    ++m_metric_count;
  }
  count_in(*counts, hour, oldest_kept);
}

void BaselineEngine::observe_named(MetricKind kind, std::int32_t hour, std::int32_t oldest_kept) {
  auto it = m_named.find(std::string_view(m_name));
  if (it == m_named.end()) {
    if (refuse_new_locked(kind)) {
      return;
    }
    it = m_named.emplace(m_name, Named{HourCounts{}, kind}).first;
    ++m_metric_count;
  }
  count_in(it->second.counts, hour, oldest_kept);
}

template <typename F>
void BaselineEngine::for_each_metric_locked(F&& f) {
  // f(counts, kind, name maker) returns false to drop the metric, which must then be empty.
  for (std::size_t type = 0; type < m_per_type.size(); ++type) {
    HourCounts& counts = m_per_type[type];
    // Empty per-type slots are skipped, so they are neither offered to `f` nor counted.
    if (counts.observations() != 0 &&
        !f(counts, MetricKind::PerType, [type] { return per_type_name(type); })) {
      --m_metric_count;
    }
  }
  // A keyed or named metric for which `f` returns false is erased, and the metric count drops by
  // one.
  m_keyed.erase_if([&](const MetricKey& key, HourCounts& counts) {
    if (f(counts, key.kind, [&key] { return metric_name(key); })) {
      return false;
    }
    --m_metric_count;
    return true;
  });
  for (auto it = m_named.begin(); it != m_named.end();) {
    const std::string& name = it->first;
    if (f(it->second.counts, it->second.kind, [&name] { return name; })) {
      ++it;
    } else {
      it = m_named.erase(it);
      --m_metric_count;
    }
  }
}

void BaselineEngine::recompute(TimePoint now) {
  // Both mutexes are held together, so `observe` cannot add to a metric while it is being pruned
  // and read.
  const std::int32_t oldest_kept = oldest_kept_hour(clock_hour(now));
  std::optional<std::uint64_t> refused;
  {
    std::lock_guard observations_lock(m_observations_mutex);
    std::lock_guard stats_lock(m_stats_mutex);
    std::vector<double> buckets;
    for_each_metric_locked([&](HourCounts& counts, MetricKind kind, auto&& make_name) {
      counts.drop_before(oldest_kept);
      if (counts.observations() == 0) {
        // A metric with nothing left frees its place under the limit.
        return false;
      }
      // For example, 12 observations spread over 24 hours produce statistics. Nine observations,
      // or 100 observations in 23 hours, do not, but any statistics they already had are kept.
      if (counts.observations() >= MIN_SAMPLES && counts.hour_count() >= MIN_HOURS) {
        // The statistics are few and written out by name; only here is the name built.
        std::string name = make_name();
        auto found = m_stats.find(name);
        // An update to an existing name is always allowed. Only a new per-address or per-user name
        // is refused once `m_stats` is full.
        if (found == m_stats.end() && kind != MetricKind::PerType &&
            m_stats.size() >= m_limits.max_metrics) {
          // Statistics are never removed, so this map needs the same limit as the other.
          ++m_refused_pending;
        } else {
          buckets.clear();
          for (const HourCount& h : counts.hours()) {
            buckets.push_back(static_cast<double>(h.count));
          }
          // `buckets` is reused across metrics, which spares one allocation per metric.
          BaselineStats stats = compute_stats(buckets, now);
          if (found == m_stats.end()) {
            m_stats.emplace(std::move(name), stats);
          } else {
            found->second = stats;
          }
        }
      }
      return true;
    });
    refused = refusals_due_locked(now);
  }
  if (refused) {
    warn_refused(*refused);
  }
}

// If the last warning was at 10:00 and now is 10:30, the report is deferred. At 11:00 the pending
// count is returned and reset to 0. A `now` earlier than the last warning also reports at once.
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
  m_per_type.fill(HourCounts{});
  m_keyed.clear();
  m_named.clear();
  m_metric_count = 0;
  m_stats.clear();
}

// Parsing finishes before the lock is taken, so a bad file leaves `m_stats` unchanged. The count
// returned includes names that replaced existing ones.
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
    // Only the serialization runs under the lock; the directory creation and the file write run
    // outside it.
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
  return m_metric_count;
}

std::uint64_t BaselineEngine::observations(std::string_view metric) const {
  std::lock_guard lock(m_observations_mutex);
  // Named metrics are checked first. After that the name is split against the vocabulary to
  // rebuild the key.
  if (const auto it = m_named.find(metric); it != m_named.end()) {
    return it->second.counts.observations();
  }
  // A name of the vocabulary's metrics: "{type}_per_hour", "{type}_from_{ip}" or
  // "{type}_for_{user}". No type of the vocabulary begins another followed by "_".
  for (std::size_t type = 0; type < EVENT_TYPES.size(); ++type) {
    if (!metric.starts_with(EVENT_TYPES[type])) {
      continue;
    }
    const std::string_view rest = metric.substr(EVENT_TYPES[type].size());
    if (rest == "_per_hour") {
      return m_per_type[type].observations();
    }
    for (const auto& [infix, kind] : {std::pair{std::string_view("_from_"), MetricKind::PerAddress},
                                      std::pair{std::string_view("_for_"), MetricKind::PerUser}}) {
      // An infix that does not match, or text too long for a key, moves on to the next infix and
      // then the next type. A name that nothing matches returns 0.
      if (!rest.starts_with(infix) || rest.size() - infix.size() > MetricKey::MAX_TEXT) {
        continue;
      }
      const std::string_view text = rest.substr(infix.size());
      MetricKey key;
      key.kind = kind;
      key.type = static_cast<std::uint8_t>(type);
      key.size = static_cast<std::uint8_t>(text.size());
      std::copy(text.begin(), text.end(), key.text.begin());
      const HourCounts* counts = m_keyed.find(key);
      return counts == nullptr ? 0 : counts->observations();
    }
  }
  return 0;
}

}  // namespace quellis
