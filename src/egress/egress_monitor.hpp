#pragma once
// The egress monitor: judges the host's outbound connections against the deny and allow
// lists and the learned baseline, keeps the most recent violations, and learns snapshots.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/root.hpp"
#include "egress/connection_discovery.hpp"
#include "egress/egress_policy.hpp"
#include "egress/socket_owner_cache.hpp"

namespace quellis {

/// How many alerts a monitor keeps; the oldest go first.
inline constexpr std::size_t MAX_EGRESS_ALERTS = 1000;

inline constexpr std::string_view EGRESS_VIOLATION = "egress_violation";
inline constexpr std::string_view EGRESS_ANOMALY = "egress_anomaly";

struct EgressAlert {
  std::string alert_type;  // EGRESS_VIOLATION or EGRESS_ANOMALY
  std::string severity;    // "critical" or "warning"
  std::string process;
  std::string remote_ip;
  std::string protocol;
  std::string reason;
  std::string timestamp;  // RFC 3339 UTC, "+00:00"
  std::optional<std::string> container;
  std::uint16_t remote_port = 0;

  bool operator==(const EgressAlert&) const = default;
};

/// The daemon's log text for an alert: "EGRESS VIOLATION: {process} -> {remote_ip}:{remote_port}".
std::string egress_violation_message(const EgressAlert& alert);
/// The daemon's "egress_alert" audit record for an alert.
nlohmann::json egress_audit_record(const EgressAlert& alert);

/// Why learn_snapshot could not save the baseline.
struct BaselineWriteError {
  std::filesystem::path path;
  /// The system's description, such as "Permission denied (os error 13)".
  std::string error;
};

class EgressMonitor {
 public:
  EgressMonitor(Root root, DiscoverySettings settings, NameSet deny, NameSet allow,
                EgressBaseline baseline);
  EgressMonitor(const EgressMonitor&) = delete;
  EgressMonitor& operator=(const EgressMonitor&) = delete;

  /// Discovers the current connections and judges them at `now`; returns this pass's alerts.
  /// Socket owners found are remembered for the next check (see SocketOwnerCache).
  std::vector<EgressAlert> check_connections(TimePoint now);
  /// Judges given connections, in order: no owner or allowed -> nothing; denied -> a
  /// violation; a baseline entry without the address -> an anomaly; no entry -> nothing.
  /// The alerts are appended to the kept list and returned.
  std::vector<EgressAlert> judge_connections(const std::vector<Connection>& connections,
                                             TimePoint now);

  /// A copy of the kept alerts, oldest first.
  std::vector<EgressAlert> recent_alerts() const;
  /// deny_list, allow_list, baseline_processes, baseline_destinations, recent_alerts,
  /// ephemeral_port_min, container_support, udp_monitoring.
  nlohmann::json egress_status() const;

  /// Adds the destinations of the current connections (except allowed programs' and
  /// ownerless ones) to the baseline and saves the whole baseline atomically.
  tl::expected<void, BaselineWriteError> learn_snapshot();
  /// The same for given connections.
  tl::expected<void, BaselineWriteError> learn_connections(const std::vector<Connection>& connections);

  const DiscoverySettings& settings() const { return m_settings; }
  const NameSet& deny() const { return m_deny; }
  const NameSet& allow() const { return m_allow; }
  const EgressBaseline& baseline() const { return m_baseline; }
  /// What the owner look-up of the last discovery did.
  const OwnerCacheStats& owner_stats() const { return m_owners.last_stats(); }

 private:
  Root m_root;
  DiscoverySettings m_settings;
  NameSet m_deny;
  NameSet m_allow;
  EgressBaseline m_baseline;
  // Kept across checks so that each one confirms known sockets instead of walking /proc;
  // only the thread running the checks touches it.
  SocketOwnerCache m_owners;
  mutable std::mutex m_alerts_mutex;
  std::vector<EgressAlert> m_alerts;  // guarded by m_alerts_mutex
};

/// The built-in names, "/etc/quellis/egress.yaml", the kernel's port floor and network
/// namespace, and "/var/lib/quellis/egress_baseline.json", all under `root`. Missing,
/// unreadable or malformed files fall back silently; this never fails.
EgressMonitor load_egress_monitor(const Root& root);

}  // namespace quellis
