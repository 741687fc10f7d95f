#pragma once
// What the running daemon is doing, for the operator commands: "/run/quellis/state.json"
// with its pid and start, the mode in force, the collectors, and every counter the daemon
// keeps. The counters live here and nowhere else, so that one exporter can read them all.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/root.hpp"

namespace quellis {

/// The daemon's counters since it started.
/// Counts by name, found by a string_view without building a key: the daemon bumps them for
/// every line and event.
using NamedCounts = std::map<std::string, std::uint64_t, std::less<>>;

/// The entry of `key` in `map`, created with a value-initialised value when absent.
template <class Map>
typename Map::mapped_type& entry_of(Map& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) {
    it = map.emplace(std::string(key), typename Map::mapped_type{}).first;
  }
  return it->second;
}

struct RuntimeCounters {
  /// Lines taken in, per source label ("auth", "web", ...).
  NamedCounts lines_read;
  /// Security events classified, per event type.
  NamedCounts events;
  /// Decisions, per rule and then per action ("block", "alert", "log").
  std::map<std::string, NamedCounts, std::less<>> decisions;
  std::uint64_t blocks_applied = 0;
  std::uint64_t blocks_failed = 0;
  std::uint64_t blocks_rate_limited = 0;
  /// Lines the full queue turned away.
  std::uint64_t lines_dropped = 0;
  /// When the last line of each source label arrived.
  std::map<std::string, TimePoint, std::less<>> last_line;

  void count_line(std::string_view source, TimePoint now);
  void count_event(std::string_view type) { ++entry_of(events, type); }
  void count_decision(std::string_view rule, std::string_view action) {
    ++entry_of(entry_of(decisions, rule), action);
  }
};

/// Waiting: a file that does not exist yet, read from its start when it appears.
enum class CollectorState { Running, Waiting, Restarting, Disabled, Failed };
std::string_view collector_state_name(CollectorState state);

struct CollectorStatus {
  std::string name;    // "journald", or the followed file
  std::string source;  // the label its lines carry
  CollectorState state = CollectorState::Running;
  std::optional<TimePoint> last_line;
};

struct RuntimeState {
  std::int64_t pid = 0;
  /// The process's start in clock ticks since boot ("/proc/PID/stat" field 22): with the
  /// pid, it tells this daemon from a later process that reuses the pid.
  std::uint64_t start_ticks = 0;
  std::string started_at;
  std::string mode;
  std::string mode_source;
  std::string config_path;
  std::uint64_t rules_loaded = 0;
  std::vector<CollectorStatus> collectors;
  RuntimeCounters counters;
  std::string updated_at;
};

/// "/run/quellis/state.json" under the root.
std::filesystem::path runtime_state_path(const Root& root);

/// The counters alone as JSON (what `stats --json` prints).
nlohmann::json runtime_counters_json(const RuntimeCounters& counters);

/// The whole state as indented JSON text.
std::string runtime_state_json(const RuntimeState& state);

/// Parses state text written by runtime_state_json. Anything that is not such a document is
/// an error; members of the wrong kind are errors too, never silently zero.
Result<RuntimeState> parse_runtime_state(std::string_view text);

/// Replaces the file atomically (temporary file, fsync, rename), creating its directory.
Result<> write_runtime_state(const Root& root, const RuntimeState& state);

/// The state file: nullopt when there is none (no daemon ever ran since boot); an error
/// when it exists but cannot be read or parsed.
Result<std::optional<RuntimeState>> read_runtime_state(const Root& root);

/// Field 22 (starttime) of a "/proc/PID/stat" text; the command name in parentheses may
/// hold spaces and parentheses itself, so fields are counted after its last ')'.
std::optional<std::uint64_t> parse_proc_start_ticks(std::string_view stat_text);

/// The start ticks of `pid` from "/proc/PID/stat" under the root; nullopt when it is gone.
std::optional<std::uint64_t> process_start_ticks(const Root& root, std::int64_t pid);

/// Whether the process the state describes still runs: its pid exists with the same start.
bool daemon_alive(const Root& root, const RuntimeState& state);

}  // namespace quellis
