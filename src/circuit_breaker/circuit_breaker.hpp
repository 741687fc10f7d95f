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
#include <map>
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

  /// One pass over the fleet directory, read as hostile input (see FleetScanner: files
  /// unchanged since an earlier call are not opened again); an error result in `error`
  /// when fleet sync is off or disabled. Calls are serialised.
  FleetImport read_fleet() const;

  /// The records of `found` to act on in this pass, in file-name order: those not yet
  /// handled with this file's timestamp, minus the addresses an operator unbanned here
  /// (counted in `unbanned`). Reads the state file when someone else wrote it; changes
  /// nothing else.
  struct ImportCandidates {
    std::vector<FleetRecord> records;
    std::size_t unbanned = 0;
  };
  ImportCandidates import_candidates(const FleetImport& found);

  /// Records what one import pass did and saves the state once, when it changed.
  /// `applied` (blocked here, or found blocked already) are recorded in `imported` with
  /// their file's timestamp and host; the host joins the address's pending `hosts`
  /// (creating an entry with no local detection; a propagated address is left alone), and
  /// an address pending from a local permanent block that now has `min_detections` hosts
  /// is approved as "multi_host" and published. `refused` (a policy refusal) are marked
  /// with their timestamp only, so the same file is not tried again. Every other record
  /// (cut off by the budget, failed in the firewall) stays unmarked: the next pass takes
  /// it again. Then the marks are pruned: those whose file is gone (only after a complete
  /// read), those older than max_age_hours (their files are refused as too old anyway),
  /// and beyond max_tracked_imports the least recently seen; fleet-only pending entries
  /// likewise. `imported` outlives its file (a later unban must still be held against a
  /// republication) and is bounded by max_tracked_imports alone.
  void finish_import(const FleetImport& found, const std::vector<FleetRecord>& applied,
                     const std::vector<FleetRecord>& refused);

  /// An operator's `unban` of `ip`. When the address was imported from the fleet, records
  /// it in `unbanned` with the imported file's timestamp and host, so that no fleet file
  /// blocks it again until reimport(); returns that entry. nullopt when it was not
  /// imported (nothing is written). An error when the state cannot be saved.
  Result<std::optional<UnbanEntry>> record_unban(const std::string& ip);

  /// `propagation --reimport`: clears the unban of `ip`, so the next import takes its file
  /// again even unchanged. False when it was not unbanned (nothing is written).
  Result<bool> reimport(const std::string& ip);

  /// State file writes made by this object, for tests and the import pass's accounting.
  std::uint64_t saves() const;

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
  // Callers hold m_pending_mutex; true when anything was removed. `sorted`: found.records
  // in address order.
  bool prune_imports(const FleetImport& found, const std::vector<const FleetRecord*>& sorted, TimePoint now);
  void touch(const std::string& ip) { m_last_seen[ip] = m_import_pass; }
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
  // Import pass in which each tracked address was last seen (guarded by m_pending_mutex):
  // the order in which the cap lets go of them. Not saved: after a restart every address
  // counts as old until seen again. An address no longer tracked may keep its entry past a
  // pass that removed nothing, but after every pass there are no more entries than tracked
  // addresses.
  std::map<std::string, std::uint64_t> m_last_seen;
  std::uint64_t m_import_pass = 0;
  std::uint64_t m_saves = 0;  // guarded by m_io
  // What earlier imports found in the fleet directory: a cache that leaves read_fleet's
  // result unchanged, only cheaper. Lock order: m_scan before the others.
  mutable std::mutex m_scan;
  mutable FleetScanner m_scanner;
};

}  // namespace quellis
