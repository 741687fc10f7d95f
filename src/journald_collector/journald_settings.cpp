#include "journald_collector/journald_settings.hpp"

#include "common/child_process.hpp"

namespace quellis {

std::vector<std::string> default_journald_services() {
  return {"sshd", "sudo", "nginx", "apache2", "httpd", "php-fpm", "mysql", "postgresql", "docker", "kubelet"};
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
    settings.services.clear();
    for (const auto& element : *it) {
      if (element.is_string()) {
        settings.services.push_back(element.get<std::string>());
      }
    }
  }
  if (auto it = map.find("rate_limit"); it != map.end()) {
    if (it->is_number_unsigned()) {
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

nlohmann::json daemon_journald_settings() {
  return nlohmann::json{{"enabled", true},
                        {"services", nlohmann::json::array({"sshd", "sudo"})},
                        {"rate_limit", 1000},
                        {"cursor_persistence", true}};
}

std::string render_services(const std::vector<std::string>& services) {
  return render_args(services);
}

}  // namespace quellis
