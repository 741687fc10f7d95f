#pragma once
// The fleet directory: a plain directory shared by the hosts of a fleet, into which each
// host drops one small JSON file per address whose propagation its breaker approved.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/root.hpp"

namespace quellis {

/// The approval reasons a fleet file's `rule` carries.
inline constexpr std::string_view REASON_MULTI_HOST = "multi_host";
inline constexpr std::string_view REASON_COOLING_ELAPSED = "cooling_elapsed";
inline constexpr std::string_view REASON_ADMIN_OVERRIDE = "admin_override";

/// The directory used when the configuration names none.
inline constexpr std::string_view DEFAULT_FLEET_DIRECTORY = "/var/lib/quellis/fleet";

/// "203.0.113.9.json", "2001_db8__1.json", "10.0.0.0_8.json": every ":" and "/" becomes "_",
/// so no address text can name a path outside the directory.
std::string fleet_file_name(std::string_view address);

/// The file's content: members host, ip, permanent (true), rule, timestamp (UTC RFC 3339),
/// ttl (-1), indented by two spaces, no final line feed. Throws nothing; an address or host
/// that is not valid UTF-8 yields nullopt with the reason in `error`.
std::optional<std::string> fleet_file_content(std::string_view address, std::string_view host,
                                              std::string_view reason, TimePoint now,
                                              std::string* error = nullptr);

class FleetSync {
 public:
  /// Creates the directory (given, else DEFAULT_FLEET_DIRECTORY under `root`) with missing
  /// ancestors. Logs INFO "Fleet sync enabled: {directory}", or WARN "Fleet sync directory
  /// creation failed" and comes back disabled for good.
  static FleetSync prepare(const Root& root, const std::optional<std::string>& directory,
                           std::string host);

  /// Writes (or replaces) the address's file atomically; does nothing when disabled.
  /// Failures never reach the caller: a DEBUG line at most.
  void publish(std::string_view address, std::string_view reason, TimePoint now) const;

  const std::filesystem::path& directory() const { return m_directory; }
  const std::string& host() const { return m_host; }
  bool enabled() const { return m_enabled; }

 private:
  FleetSync(std::filesystem::path directory, std::string host, bool enabled)
      : m_directory(std::move(directory)), m_host(std::move(host)), m_enabled(enabled) {}

  std::filesystem::path m_directory;
  std::string m_host;
  bool m_enabled = false;
};

}  // namespace quellis
