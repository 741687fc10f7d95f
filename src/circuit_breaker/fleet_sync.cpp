/*
 * Builds and writes the per-address fleet files. fleet_file_name turns an address into a file name
 * inside the directory, fleet_file_content renders the JSON body, and FleetSync joins the two with
 * the atomic file replacement. prepare must run first: it fixes the directory and decides, once,
 * whether publishing is enabled. Each publish call then renders the body and replaces the
 * address's file, and returns quietly when disabled or when rendering fails.
 */
#include "circuit_breaker/fleet_sync.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "common/state_file.hpp"
#include "common/log.hpp"
#include "common/time_text.hpp"

namespace quellis {

std::string fleet_file_name(std::string_view address) {
  std::string name(address);
  for (char& c : name) {
    if (c == ':' || c == '/') {
      c = '_';
    }
  }
  return name + ".json";
}

std::optional<std::string> fleet_file_content(std::string_view address, std::string_view host,
                                              std::string_view reason, TimePoint now,
                                              std::string* error) {
  // nlohmann orders object members by key: host, ip, permanent, rule, timestamp, ttl.
  const nlohmann::json doc = {{"host", host},          {"ip", address},
                              {"permanent", true},     {"rule", reason},
                              {"timestamp", format_rfc3339_utc(now)}, {"ttl", -1}};
  // Only dump sits inside the try because invalid UTF-8 in a string member raises its exception
  // when the document is serialised, not when it is built.
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::exception& e) {
    if (error != nullptr) {
      *error = e.what();
    }
    return std::nullopt;
  }
}

FleetSync FleetSync::prepare(const Root& root, const std::optional<std::string>& directory,
                             std::string host) {
  // An explicit directory is used exactly as given, while only the default is resolved under root.
  std::filesystem::path dir = directory ? std::filesystem::path(*directory)
                                        : root.resolve(DEFAULT_FLEET_DIRECTORY);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The is_directory test also rejects a path that exists but is something other than a directory.
  if (ec || !std::filesystem::is_directory(dir, ec)) {
    log::circuit_breaker()->warn("Fleet sync directory creation failed");
    // A disabled instance still keeps its directory and host, so the accessors report what was
    // attempted.
    return FleetSync(std::move(dir), std::move(host), false);
  }
  log::circuit_breaker()->info("Fleet sync enabled: {}", dir.string());
  return FleetSync(std::move(dir), std::move(host), true);
}

void FleetSync::publish(std::string_view address, std::string_view reason, TimePoint now) const {
  if (!m_enabled) {
    return;
  }
  std::string error;
  const auto content = fleet_file_content(address, m_host, reason, now, &error);
  if (!content) {
    log::circuit_breaker()->debug("Fleet: publish failed for {}: {}", address, error);
    return;
  }
  // Other hosts (or a sync tool running as another user) read these files.
  if (replace_file(m_directory / fleet_file_name(address), *content, 0644)) {
    log::circuit_breaker()->debug("Fleet: published block for {}", address);
  }
}

}  // namespace quellis
