#pragma once
// The gate between a permanent block and its propagation to the fleet. An address's first
// permanent block only starts a cooling period; propagation is approved when the address
// is blocked again after the period, when enough distinct hosts reported it, or by the
// operator. Approved addresses are published to the fleet directory and never again
// considered.
//
// The daemon and operator commands share the state file without talking to each other:
// before every operation that writes it, the breaker re-reads the file when it is not the
// one this process last wrote or read, so an operator's approve or cancel survives the
// daemon's next write.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "circuit_breaker/breaker_config.hpp"
#include "circuit_breaker/breaker_state.hpp"
#include "circuit_breaker/fleet_import.hpp"
#include "circuit_breaker/fleet_sync.hpp"
#include "common/state_file.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/host.hpp"
#include "common/root.hpp"

namespace quellis {

/// The result of `check`.
struct PropagationDecision {
  bool allowed = false;
  std::string reason;

  bool operator==(const PropagationDecision&) const = default;
};

/// One pending address as the `propagation --pending` screen and JSON readers see it.
struct PendingSummary {
  std::string ip;
  std::string first_seen;  // RFC 3339, UTC
  std::uint32_t detections = 0;
  std::vector<std::string> hosts;
  double elapsed_minutes = 0;    // one decimal
  double remaining_minutes = 0;  // one decimal, never below 0

  nlohmann::json to_json() const;
};

/// An address a fleet import asks this host to block permanently, and who published it.
struct ImportedBlock {
  std::string ip;
  std::string host;

  bool operator==(const ImportedBlock&) const = default;
};

/// Distinct hosts kept per pending address: the fleet directory must not grow our state
/// without bound by rewriting one file under ever new host names.
inline constexpr std::size_t MAX_HOSTS_PER_ADDRESS = 64;

class CircuitBreaker {
 public:
  /// Loads "/etc/quellis/circuit_breaker.yaml" and "/var/lib/quellis/circuit_breaker.json"
  /// under `root` (missing or malformed: defaults and empty state, silently) and prepares
  /// the fleet directory when `fleet_sync.enabled` is true. `clock` must outlive the breaker.
  CircuitBreaker(const Root& root, const Clock& clock, std::string host = host_name());

  CircuitBreaker(const CircuitBreaker&) = delete;
  CircuitBreaker& operator=(const CircuitBreaker&) = delete;

  /// Asked once for every permanent block. Disabled or already propagated: refused without
  /// touching state. Otherwise the address starts or continues its cooling period; the
  /// host test comes before the time test. Saves (a failure only at DEBUG) and publishes
  /// an approval.
  PropagationDecision check(const std::string& ip);

  /// Operator override: propagated whether pending or not, whatever the switch. Publishes
  /// with "admin_override" and logs WARN "FORCE PROPAGATE: {ip} (admin override)". An
  /// error when the state cannot be saved (then nothing is published or logged).
  Result<> approve(const std::string& ip);

  /// Removes a pending address: false when it was not pending (nothing written). Logs INFO
  /// "CANCELLED propagation: {ip}". An error when the state cannot be saved.
  Result<bool> cancel(const std::string& ip);

  /// Every pending address, in address order, timed against the clock.
  std::vector<PendingSummary> pending_list() const;

  /// Writes the state file atomically, creating its directory.
  Result<> save();

  /// The fleet directory read as hostile input (see import_fleet); an error result in
  /// `error` when fleet sync is off or disabled.
  FleetImport read_fleet() const;

  /// Takes the valid files of an import. A file whose timestamp was already imported for
  /// its address is ignored: after a local unban the address stays unblocked until the
  /// file is republished. For each new one: the address is recorded in `imported`, its
  /// publishing host joins the address's pending `hosts` (creating an entry with no local
  /// detection when none exists; a propagated address is left alone), and when the address
  /// was already pending from a local permanent block and now has `min_detections` hosts
  /// it is approved as "multi_host". When the import was complete, addresses whose files
  /// are gone are forgotten (import marks, and pending entries no local block made).
  /// Returns the addresses to block permanently, with their publishing host.
  std::vector<ImportedBlock> apply_import(const FleetImport& found);

  /// Drops the import mark of `ip`, so that the next import takes its file again even with
  /// an unchanged timestamp: for an imported address this host could not block yet (the
  /// block rate limit), which must not be lost until the file is republished.
  void forget_import(const std::string& ip);

  const CircuitBreakerConfig& config() const { return m_config; }
  /// Present when `fleet_sync.enabled` is true (possibly disabled by a failed preparation).
  const std::optional<FleetSync>& fleet() const { return m_fleet; }
  bool fleet_enabled() const { return m_fleet && m_fleet->enabled(); }
  const std::string& host() const { return m_host; }
  const std::filesystem::path& state_path() const { return m_state_path; }
  /// A copy of the state, for reports and tests.
  BreakerState snapshot() const;

 private:
  // Callers hold m_io.
  void reload_if_changed();
  Result<> save_locked();
  void publish(const std::string& ip, std::string_view reason, TimePoint now) const;

  const Clock& m_clock;
  std::string m_host;
  CircuitBreakerConfig m_config;
  std::filesystem::path m_state_path;
  std::optional<FleetSync> m_fleet;

  // Lock order: m_io, then m_pending_mutex, then m_propagated_mutex.
  // m_io serialises the state file: the reload check, the write and m_file_seen.
  mutable std::mutex m_io;
  std::optional<FileStamp> m_file_seen;
  // Guards pending, imported and imported_at.
  mutable std::mutex m_pending_mutex;
  // Guards propagated.
  mutable std::mutex m_propagated_mutex;
  BreakerState m_state;
};

}  // namespace quellis
