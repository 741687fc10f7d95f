#pragma once
// The configuration record, read from one YAML file. Key defaults (a key missing from a
// present section) and section defaults (a whole section missing) differ on purpose.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/root.hpp"

namespace quellis {

struct DistroInfo {
  std::string id = "unknown";
  std::string pretty_name = "Unknown Linux";
  std::string family = "unknown";
  std::string version_id;
  std::string auth_log = "/var/log/auth.log";
};

struct PathsConfig {
  std::string allowlist;  // key default "/etc/quellis/allowlist"
  std::string rules;      // key default "/etc/quellis/rules.d"
};

struct CollectorConfig {
  std::string type = "file";
  std::optional<std::string> path;
  std::optional<std::string> source_type;
  std::vector<std::string> services;
  bool enabled = true;
};

/// Table and chain names reach the firewall tools' command text: only [A-Za-z0-9_-], at
/// most this many characters, are accepted when the configuration is loaded.
inline constexpr std::size_t MAX_FIREWALL_NAME_LENGTH = 64;

/// The services the journal is read for when a collector names none: OpenSSH 9.8 and later
/// log each connection as "sshd-session", earlier ones as "sshd".
inline const std::vector<std::string>& default_auth_services() {
  static const std::vector<std::string> services = {"sshd", "sshd-session", "sudo"};
  return services;
}

struct ActuatorConfig {
  std::string backend = "nftables";
  std::string chain = "QUELLIS";
  std::string table = "filter";
};

struct AuditConfig {
  std::string path = "/var/log/quellis/audit.log";
  bool verify_on_startup = true;
  /// Rotated files `audit --rotate` keeps (audit.log.1 ... audit.log.{keep}).
  std::uint32_t keep = 10;
};

struct LogConfig {
  std::string level;  // key default "INFO"; section default empty
  std::optional<std::string> path;
};

struct SafetyConfig {
  std::uint32_t max_blocks_per_minute = 100;
  /// Most addresses (or IPv6 networks) the rule hit table tracks at once; past it the ones
  /// whose last hit is oldest are evicted. Bounds memory under an address-rotating flood.
  std::uint32_t max_tracked_addresses = 1'000'000;
  /// IPv6 sources are counted and blocked by this prefix length; 128 counts each address
  /// on its own, 64 stops an attacker who rotates within one /64. 1 to 128.
  std::uint32_t ipv6_prefix = 128;
};

struct SyslogConfig {
  std::string mode = "local";
  std::string tag = "quellis";
  std::string facility = "local6";
  std::vector<std::string> emit = {"block", "permanent_block", "egress_alert", "critical"};
  std::uint32_t rate_limit_seconds = 30;
};

struct BaselineConfig {
  bool enabled = true;
  std::uint32_t min_samples = 10;
  std::uint32_t min_hours = 24;
  std::uint32_t learning_period_hours = 168;
  std::uint32_t save_interval_seconds = 300;
  double anomaly_sensitivity = 3.0;
  /// Most metrics the baseline keeps; past it no per-address or per-user metric is created.
  std::uint32_t max_metrics = 200'000;
};

struct CorrelationConfig {
  bool enabled = true;
  std::uint32_t max_active_states = 1000;
  std::uint32_t state_timeout_minutes = 30;
  std::uint32_t cleanup_interval_seconds = 60;
  /// Most live attack chains; past it the chain with the oldest last event is evicted.
  std::uint32_t max_chains = 100'000;
};

/// Where reading resumes after a restart.
struct IngestConfig {
  /// A source resumes where it stopped only when the daemon was down at most this long;
  /// after a longer gap it starts at the end, as a fresh start does.
  std::uint64_t resume_max_seconds = 600;
  /// Most lines of one source read back on resuming; older ones are skipped.
  std::uint64_t resume_max_lines = 1'000'000;
};

struct Config {
  std::string mode = "observe";
  PathsConfig paths;
  std::vector<CollectorConfig> collectors;
  ActuatorConfig actuator;
  AuditConfig audit;
  LogConfig log;
  SafetyConfig safety;
  SyslogConfig syslog;
  BaselineConfig baseline;
  CorrelationConfig correlation;
  IngestConfig ingest;
  std::vector<std::string> private_networks;
  DistroInfo distro;

  /// The record used when the file does not exist (three private ranges, empty paths).
  static Config defaults(const Root& root);
  /// "enforce" enforces; the file admits only "observe" besides.
  bool enforcing() const { return mode == "enforce"; }
};

/// Loads `path`; a missing file yields Config::defaults(), a malformed or invalid one an
/// error naming the path, line and key.
/// Fixed system paths (os-release, the auth log candidates) are examined under `root`.
Result<Config> load_config(const std::filesystem::path& path, const Root& root);

/// Parses configuration text; `distro` fills the record and the default collector. Any
/// unknown key, word outside a key's set, unparsable number or range fault is an error
/// whose lines read "{name}:{line}: {key}: {what}".
Result<Config> parse_config(std::string_view text, const DistroInfo& distro,
                            std::string_view name = "config.yaml");

/// Reads "/etc/os-release" under `root` and picks the family and its auth log.
DistroInfo detect_distro(const Root& root);

/// Parses os-release text into a DistroInfo (auth log not yet checked on disk).
DistroInfo parse_os_release(std::string_view text);

}  // namespace quellis
