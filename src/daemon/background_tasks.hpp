#pragma once
// The daemon's periodic work that runs on its background worker: the egress check, the
// fleet directory's read, the baseline save and the runtime state write. The main loop
// schedules them when due and, once per pass, takes what they handed back: egress alerts
// to log and audit, fleet records to gate and block. The audit log and the firewall are
// written by the main thread alone.

#include <cstddef>
#include <utility>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "circuit_breaker/fleet_import.hpp"
#include "common/state_file.hpp"
#include "daemon/background_worker.hpp"
#include "daemon/monotonic_clock.hpp"
#include "egress/egress_monitor.hpp"

namespace quellis {

class Daemon;
class BaselineEngine;

/// One egress check's alerts (with any a full queue turned back before), in order.
struct EgressChecked {
  std::vector<EgressAlert> alerts;
};

/// One read of the fleet directory, and when its import began on the loop's clock.
struct FleetRead {
  FleetImport found;
  MonoTime began;
};

using BackgroundResult = std::variant<EgressChecked, FleetRead>;

/// How the worker's last write of blocks.json ended (the file's stamp, or nullopt when it
/// failed), until the main loop takes it.
class BlocksWriteOutcome {
 public:
  void put(std::optional<FileStamp> stamp) {
    std::lock_guard lock(m_mutex);
    m_outcome = stamp;
  }
  std::optional<std::optional<FileStamp>> take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_outcome, std::nullopt);
  }

 private:
  std::mutex m_mutex;
  std::optional<std::optional<FileStamp>> m_outcome;
};

/// Results waiting for the main loop. One run of each kind at a time keeps the queue far
/// below this; it bounds what a stalled main loop can let pile up.
inline constexpr std::size_t BACKGROUND_RESULT_CAPACITY = 8;

/// The egress check, when at least EGRESS_INTERVAL has passed since the last one. Returns
/// whether a check was started.
bool egress_check_if_due(Daemon& daemon);

/// The baseline recompute and save, when more than BASELINE_SAVE_INTERVAL has passed since
/// the last one. Returns whether one was started.
bool baseline_save_if_due(Daemon& daemon);

/// Writes the escalation history when a block left it unwritten (the ledger defers its
/// saves in the daemon). Returns whether a write was started.
bool ledger_save_if_pending(Daemon& daemon);

/// Hands a snapshot of the block table to the worker for blocks.json when a save is
/// pending and no write is under way (else it waits for a later pass). Returns whether a
/// write was started.
bool blocks_save_if_pending(Daemon& daemon);

/// True when no write of blocks.json is under way, after taking the stamp of the last one:
/// only then may the daemon compare the file with what it wrote (an operator's `unban`).
bool blocks_file_settled(Daemon& daemon);

/// Recomputes and saves the baseline state; a failed save is logged at DEBUG and left for
/// the next turn.
void save_baseline(BaselineEngine& baseline, TimePoint now);

/// Logs and audits the egress alerts and imports the fleet reads the worker handed back,
/// in the order they were handed back. Returns how many results it took.
std::size_t apply_background_results(Daemon& daemon);

/// Shutdown: lets the worker finish what it was given and stops it, audits the egress
/// alerts it returned (fleet reads are left: their files are read again at the next start),
/// writes the escalation history and the block table still pending, and saves the baseline one last time so a
/// stop loses no learning.
void finish_background_work(Daemon& daemon);

/// WARN (the worker says when: the first skipped turn of a kind, then at most once an
/// hour): "Background {task} still running after {n}s, skipping this turn".
void warn_overrun(BackgroundTask kind, MonoTime since, MonoTime now);

}  // namespace quellis
