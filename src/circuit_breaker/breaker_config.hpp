#pragma once
// The circuit breaker's own configuration file, "/etc/quellis/circuit_breaker.yaml".
// Every key is optional, but an unknown key or a value of the wrong kind is a fault that
// names the file, line and key. A file with any fault is not used: the breaker runs on the
// defaults (propagation off), since a broken file must never switch propagation on, and
// `check` and `start` refuse it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/root.hpp"

namespace quellis {

inline constexpr std::string_view BREAKER_CONFIG_PATH = "/etc/quellis/circuit_breaker.yaml";

/// The `fleet_sync` mapping.
struct FleetSyncConfig {
  /// Only the boolean true enables the fleet directory.
  bool enabled = false;
  /// Used as written; none when absent.
  std::optional<std::string> directory;
  std::uint64_t import_interval_seconds = 60;
  std::int64_t max_age_hours = 24;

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

/// Parses the file's text strictly; each fault is one line "{name}:{line}: {key}: {what}".
/// Empty text gives the defaults.
Result<CircuitBreakerConfig> read_breaker_config(std::string_view text, std::string_view name);

/// Parses the file's text; never fails: text with any fault gives all defaults.
CircuitBreakerConfig parse_breaker_config(std::string_view text);

/// Reads BREAKER_CONFIG_PATH under `root` strictly: a missing file gives the defaults; an
/// unreadable or faulty one is an error.
Result<CircuitBreakerConfig> try_load_breaker_config(const Root& root);

/// As try_load_breaker_config, but a fault is logged at ERROR (quellis::circuit_breaker)
/// and gives all defaults.
CircuitBreakerConfig load_breaker_config(const Root& root);

}  // namespace quellis
