/*
 * Builds the journal collector's settings: the defaults, a type-checked read of a JSON map, and
 * the map the daemon derives from its collector configuration. The supervisor passes that derived
 * map to create when it restarts the collector.
 */
#include "journald_collector/journald_settings.hpp"

#include <algorithm>

#include "common/child_process.hpp"

namespace quellis {

std::vector<std::string> default_journald_services() {
  std::vector<std::string> services = default_auth_services();
  for (const char* other : {"nginx", "apache2", "httpd", "php-fpm", "mysql", "postgresql", "docker", "kubelet"}) {
    services.emplace_back(other);
  }
  return services;
}

// Disabled collectors add nothing. Enabled ones listing {sshd, sudo} and then {sudo, nginx} give
// sshd, sudo, nginx.
std::vector<std::string> configured_journald_services(std::span<const CollectorConfig> collectors) {
  std::vector<std::string> services;
  for (const CollectorConfig& collector : collectors) {
    if (!collector.enabled) {
      continue;
    }
    for (const std::string& service : collector.services) {
      if (std::find(services.begin(), services.end(), service) == services.end()) {
        services.push_back(service);
      }
    }
  }
  if (services.empty()) {
    return default_auth_services();
  }
  return services;
}

// One enabled journald collector anywhere is enough. When no collector of that type is listed, the
// journal is on.
bool journald_enabled_in_config(std::span<const CollectorConfig> collectors) {
  bool listed = false;
  for (const CollectorConfig& collector : collectors) {
    if (collector.type == "journald") {
      listed = true;
      if (collector.enabled) {
        return true;
      }
    }
  }
  return !listed;
}

JournaldSettings parse_journald_settings(const nlohmann::json& map) {
  JournaldSettings settings;
  if (!map.is_object()) {
    return settings;
  }
  if (auto it = map.find("enabled"); it != map.end() && it->is_boolean()) {
    settings.enabled = it->get<bool>();
  }
  if (auto it = map.find("services"); it != map.end() && it->is_array()) {
    // A services array replaces the defaults even when it is empty or holds no text, which leaves
    // an empty list. has_entries then reports no entries, and start declines.
    settings.services.clear();
    for (const auto& element : *it) {
      if (element.is_string()) {
        settings.services.push_back(element.get<std::string>());
      }
    }
  }
  if (auto it = map.find("rate_limit"); it != map.end()) {
    if (it->is_number_unsigned()) {
      // The cast keeps the low 32 bits, so 4294967297 becomes 1.
      settings.rate_limit = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      settings.rate_limit = static_cast<std::uint32_t>(static_cast<std::uint64_t>(it->get<std::int64_t>()));
    }
  }
  if (auto it = map.find("cursor_persistence"); it != map.end() && it->is_boolean()) {
    settings.cursor_persistence = it->get<bool>();
  }
  return settings;
}

nlohmann::json daemon_journald_settings(std::span<const CollectorConfig> collectors) {
  return nlohmann::json{{"enabled", journald_enabled_in_config(collectors)},
                        {"services", configured_journald_services(collectors)},
                        {"rate_limit", 1000},
                        {"cursor_persistence", true}};
}

std::string render_services(const std::vector<std::string>& services) {
  return render_args(services);
}

}  // namespace quellis
