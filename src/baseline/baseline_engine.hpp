#pragma once
// The baseline learner: per metric (event type; type and source address; type and user)
// the number of events per clock hour, turned into statistics every time `recompute` runs
// and kept across restarts in "/var/lib/quellis/baseline_state.json" under the root.
//
// Memory is bounded because attackers choose the addresses and user names that become
// metric names: only hours within the learning period are retained, and past `max_metrics`
// no new per-address or per-user metric is created (per-type metrics always are).

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <functional>
#include <unordered_map>

#include "baseline/baseline_stats.hpp"
#include "baseline/dense_table.hpp"
#include "baseline/hour_counts.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/root.hpp"
#include "engine/security_event.hpp"

namespace quellis {

struct BaselineLimits {
  /// Clock hours retained per metric, the current one included (0 counts as 1).
  std::uint32_t learning_period_hours = 168;
  /// Most metrics held in each of the two maps before per-address and per-user metrics are
  /// refused.
  std::uint32_t max_metrics = 200'000;
};

/// Which part of an event a metric was built from.
enum class MetricKind : std::uint8_t { PerType, PerAddress, PerUser };

class BaselineEngine {
 public:
  /// Fewest observations a metric needs before statistics are computed.
  static constexpr std::uint64_t MIN_SAMPLES = 10;
  /// Fewest distinct clock hours a metric needs before statistics are computed.
  static constexpr std::size_t MIN_HOURS = 24;
  /// Refused metrics are reported at most this often.
  static constexpr std::chrono::hours REFUSAL_WARN_INTERVAL{1};

  /// Empty observations; statistics loaded from the state file under `root`, stamped `now`.
  /// A missing, unreadable or malformed file leaves no statistics and says nothing.
  BaselineEngine(const Root& root, BaselineLimits limits, TimePoint now);

  BaselineEngine(const BaselineEngine&) = delete;
  BaselineEngine& operator=(const BaselineEngine&) = delete;

  /// Counts the event at `now` under "{type}_per_hour", "{type}_from_{ip}" and
  /// "{type}_for_{user}" (an empty user still counts, under a name ending in "_for_").
  void observe(const SecurityEvent& event, TimePoint now);

  /// Drops hours that left the learning period, then rebuilds the statistics of every metric
  /// with at least MIN_SAMPLES observations in at least MIN_HOURS hours. Statistics of other
  /// metrics, loaded ones included, stay as they are; none is ever removed here.
  void recompute(TimePoint now);

  /// A copy of the statistics.
  BaselineStatsMap snapshot() const;

  /// Empties the observations and the statistics (the state file is not touched).
  void reset();

  /// Takes over the valid members of the file's `baselines`, replacing statistics of the same
  /// name, and returns how many. Errors: the file cannot be read, does not parse, or has no
  /// object `baselines` ("No baselines").
  Result<std::size_t> import_baselines(const std::filesystem::path& path, TimePoint now);

  /// Writes every metric to `path` in the export layout, creating or truncating the file in
  /// place. `path` is used byte for byte, whatever its encoding.
  Result<> export_baselines(const std::filesystem::path& path, TimePoint now) const;

  /// Replaces the state file atomically (temporary file, fsync, rename), creating its
  /// directory first: a crash or a full disk mid-write leaves the previous statistics. The
  /// daemon ignores the error; the next save tries again.
  Result<> save_state(TimePoint now) const;

  const std::filesystem::path& state_path() const { return m_state_path; }
  /// Metrics that currently hold observations.
  std::size_t observed_metrics() const;
  /// Observations retained for `metric` (0 when it holds none).
  std::uint64_t observations(std::string_view metric) const;

 private:
  // A per-address or per-user metric of a type in EVENT_TYPES, whose address or user text
  // fits inline: the key the flood path uses. Looking one up hashes 48 fixed bytes and
  // allocates nothing; its name ("{type}_from_{ip}", "{type}_for_{user}") is only built
  // when statistics are computed or a caller asks by name.
  struct MetricKey {
    static constexpr std::size_t MAX_TEXT = 45;  // an IPv6 text is at most 39 bytes
    MetricKind kind = MetricKind::PerAddress;
    std::uint8_t type = 0;  // index in EVENT_TYPES
    std::uint8_t size = 0;
    std::array<char, MAX_TEXT> text{};  // zero past `size`, so whole keys compare and hash

    bool operator==(const MetricKey&) const = default;
  };
  struct MetricKeyHash {
    std::size_t operator()(const MetricKey& key) const noexcept;
  };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept {
      return std::hash<std::string_view>{}(name);
    }
  };
  struct Named {
    HourCounts counts;
    MetricKind kind;
  };
  using KeyedMap = DenseTable<MetricKey, HourCounts, MetricKeyHash>;
  // Everything else (types outside EVENT_TYPES, texts too long to fit a key) under its
  // name; events from the classifier never land here.
  using NamedMap = std::unordered_map<std::string, Named, NameHash, std::equal_to<>>;

  static std::string metric_name(const MetricKey& key);
  static std::string per_type_name(std::size_t type);

  // All take m_observations_mutex held.
  void count_in(HourCounts& counts, std::int32_t hour, std::int32_t oldest_kept);
  void observe_keyed(MetricKind kind, std::size_t type, std::string_view text, std::int32_t hour,
                     std::int32_t oldest_kept);
  void observe_named(MetricKind kind, std::int32_t hour, std::int32_t oldest_kept);
  bool refuse_new_locked(MetricKind kind);
  template <typename F>
  void for_each_metric_locked(F&& f);
  std::optional<std::uint64_t> refusals_due_locked(TimePoint now);
  void warn_refused(std::uint64_t refused) const;

  std::int32_t oldest_kept_hour(std::int32_t current) const;

  std::filesystem::path m_state_path;
  BaselineLimits m_limits;

  // Lock order: m_observations_mutex, then m_stats_mutex.
  mutable std::mutex m_observations_mutex;
  // Per-type metrics of the EVENT_TYPES, by index; one holding no observation is absent.
  std::array<HourCounts, EVENT_TYPES.size()> m_per_type;
  KeyedMap m_keyed;
  NamedMap m_named;
  // Metrics that hold observations, over all three.
  std::size_t m_metric_count = 0;
  // The metric name being built for m_named; kept to spare an allocation per event.
  std::string m_name;
  std::uint64_t m_refused_pending = 0;
  std::optional<TimePoint> m_last_refusal_warning;

  mutable std::mutex m_stats_mutex;
  BaselineStatsMap m_stats;
};

}  // namespace quellis
