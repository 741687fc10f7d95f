#pragma once
// The circuit breaker's own configuration file, "/etc/quellis/circuit_breaker.yaml".
// Every key is optional; a value of the wrong kind counts as absent, and a missing or
// unparsable file gives all defaults: a broken file must never switch propagation on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/root.hpp"

namespace quellis {

/// The `fleet_sync` mapping.
struct FleetSyncConfig {
  /// Only the boolean true enables the fleet directory.
  bool enabled = false;
  /// Used as written; none when absent or not a string.
  std::optional<std::string> directory;
  std::uint64_t import_interval_seconds = 60;
  std::int64_t max_age_hours = 24;
  /// `import`: whether blocks other hosts published are applied here. None when the key is
  /// absent, which imports nothing (the daemon warns at start, since earlier versions
  /// imported whenever the directory was enabled).
  std::optional<bool> import_enabled;
  /// Fleet blocks applied per import pass, in one firewall batch; the rest wait for the
  /// next pass. Separate from safety.max_blocks_per_minute, which local detections keep.
  std::uint64_t max_imports_per_pass = 1000;
  /// Addresses the breaker keeps import marks and fleet-only pending entries for; the
  /// least recently seen go first.
  std::uint64_t max_tracked_imports = 100'000;

  /// Whether imports are switched on (`import: true`).
  bool imports() const { return import_enabled.value_or(false); }

  bool operator==(const FleetSyncConfig&) const = default;
};

struct CircuitBreakerConfig {
  std::uint32_t cooling_period_minutes = 5;
  std::uint32_t min_detections = 2;
  bool propagation_enabled = false;
  /// Absent when the file has no `fleet_sync` mapping.
  std::optional<FleetSyncConfig> fleet_sync;

  bool operator==(const CircuitBreakerConfig&) const = default;
};

/// Parses the file's text; never fails (bad input yields the defaults key by key).
CircuitBreakerConfig parse_breaker_config(std::string_view text);

/// Reads "/etc/quellis/circuit_breaker.yaml" under `root`; a missing or unreadable file
/// gives all defaults.
CircuitBreakerConfig load_breaker_config(const Root& root);

}  // namespace quellis
