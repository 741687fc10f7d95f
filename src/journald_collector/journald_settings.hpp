#pragma once
// The journal collector's four settings, how they are read from a key-value map, and the
// map the daemon derives from its configured collectors.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"

namespace quellis {

/// The identifiers followed when the settings map names none: the authentication services
/// (default_auth_services: sshd, sshd-session, sudo), then the common web, database and
/// container services.
std::vector<std::string> default_journald_services();

struct JournaldSettings {
  /// When false, `start` refuses to start.
  bool enabled = true;
  /// Syslog identifiers followed, in order.
  std::vector<std::string> services = default_journald_services();
  /// Lines forwarded per one-second window.
  std::uint32_t rate_limit = 1000;
  /// When true, the position file is loaded at creation.
  bool cursor_persistence = true;
};

/// Takes each key only when its value has the expected type, else its default: `enabled`
/// and `cursor_persistence` booleans, `services` a list (its text elements, in order),
/// `rate_limit` a non-negative integer kept to its low 32 bits. A non-object gives the
/// defaults.
JournaldSettings parse_journald_settings(const nlohmann::json& map);

/// The identifiers the configuration asks the journal for: the `services` of every enabled
/// collector, in order and without repeats; when none lists any, default_auth_services().
std::vector<std::string> configured_journald_services(std::span<const CollectorConfig> collectors);

/// False only when the configuration lists collectors of type "journald" and every one of
/// them is disabled: the operator turned the journal off.
bool journald_enabled_in_config(std::span<const CollectorConfig> collectors);

/// The map the daemon passes at start-up: enabled unless the configuration turned the
/// journal off, the configured services, 1000 lines per second, cursor persistence on.
/// Without collectors: enabled, default_auth_services().
nlohmann::json daemon_journald_settings(std::span<const CollectorConfig> collectors = {});

/// The service list as log lines show it: ["sshd", "sudo"], or [] when empty.
std::string render_services(const std::vector<std::string>& services);

}  // namespace quellis
