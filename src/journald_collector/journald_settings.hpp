#pragma once
// The journal collector's four settings and how they are read from a key-value map.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quellis {

/// The identifiers followed when the settings name none.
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

/// The fixed map the daemon passes at start-up: enabled, services sshd and sudo, 1000
/// lines per second, cursor persistence on.
nlohmann::json daemon_journald_settings();

/// The service list as log lines show it: ["sshd", "sudo"], or [] when empty.
std::string render_services(const std::vector<std::string>& services);

}  // namespace quellis
