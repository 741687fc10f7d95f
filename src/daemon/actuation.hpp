#pragma once
// The daemon's sink of the decision pipeline: what touches the world. Log-only and alert
// records; blocks the pipeline planned, put into the firewall, blocks.json and the audit
// log, and offered to the propagation gate. Also the firewall's part of start-up (setup,
// re-adoption, health check), fleet imports, and the tick's expiry. The decision state (the
// block table, the rate window, the allowlist and local-address gates) is the pipeline's.
// Everything here runs on the daemon's main thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/interfaces.hpp"
#include "common/root.hpp"
#include "circuit_breaker/circuit_breaker.hpp"
#include "config/config.hpp"
#include "pipeline/allowlist.hpp"
#include "pipeline/block_refusal.hpp"
#include "pipeline/block_table.hpp"
#include "daemon/runtime_state.hpp"
#include "daemon/monotonic_clock.hpp"
#include "daemon/warn_limiter.hpp"
#include "firewall/firewall.hpp"
#include "pipeline/event_pipeline.hpp"

namespace quellis {

struct Decision;
class AuditLog;

/// The fleet propagation gate as actuation sees it; the circuit breaker answers it.
class PropagationGate {
 public:
  struct Answer {
    bool allowed = false;
    std::string reason;
  };
  virtual ~PropagationGate() = default;
  /// Asked once for every permanent block actuation applies.
  virtual Answer check(const std::string& ip) = 0;
};

/// What a default-configured circuit breaker answers: never allowed, "Propagation disabled".
class PropagationDisabled final : public PropagationGate {
 public:
  Answer check(const std::string& ip) override;
};

/// The circuit breaker answering for every permanent block.
class CircuitBreakerGate final : public PropagationGate {
 public:
  explicit CircuitBreakerGate(CircuitBreaker& breaker) : m_breaker(breaker) {}
  Answer check(const std::string& ip) override {
    PropagationDecision decision = m_breaker.check(ip);
    return {decision.allowed, std::move(decision.reason)};
  }

 private:
  CircuitBreaker& m_breaker;
};

/// What one import pass did with the fleet blocks handed to it.
struct FleetImportResult {
  /// Blocked now, upgraded from a temporary block, or permanently blocked already.
  std::vector<FleetRecord> applied;
  /// Refused by policy: not tried again for the same file.
  std::vector<std::pair<FleetRecord, BlockRefusal>> refused;
  /// Cut off by the budget, or failed in the firewall: tried again at the next pass.
  std::vector<FleetRecord> deferred;
  std::size_t blocked = 0;
  std::size_t upgraded = 0;
  std::size_t already = 0;
  /// The firewall refused this pass's batch.
  bool firewall_failed = false;
};


/// Expiry given to blocks re-adopted from the firewall at start-up.
inline constexpr std::chrono::hours ADOPTED_BLOCK_LIFETIME{24};

class Actuator final : public PipelineSink {
 public:
  /// Every reference must outlive the actuator. `allowlist` is the one `pipeline` asks; the
  /// actuator only reloads it when its file changes.
  Actuator(const Root& root, Firewall& firewall, AuditLog& audit, Allowlist& allowlist, EventPipeline& pipeline,
           PropagationGate& propagation);

  // --- start-up (steps 2, 6, 7, 8) and reload -------------------------------------------

  /// Dry run exactly when `mode` is not "enforce".
  void set_mode(std::string_view mode);
  /// Where blocks applied, failed and rate-limited are counted (the daemon's runtime state);
  /// null: not counted. Must outlive the actuator.
  void set_counters(RuntimeCounters* counters) { m_counters = counters; }
  /// A reload changed the mode: set_mode(). A switch to "enforce" runs the firewall setup
  /// again, then puts the blocks decided while observing into the kernel: each table entry
  /// is first checked against the current allowlist and the block refusals (a refused one
  /// leaves the table), the rest go to the firewall in one batch with their remaining
  /// time, and INFO names how many. A switch to observe leaves the kernel as it is.
  void switch_mode(std::string_view mode, TimePoint now);
  /// Firewall setup, re-adoption of the addresses already in the chain, and (in enforce
  /// mode) the health check. On a failed health check logs "Firewall health check failed:
  /// {error}" and "Cannot run in enforce mode with broken firewall. Exiting." and returns
  /// the error: the caller ends the process with status 1.
  Result<> prepare_firewall(TimePoint now);
  /// Puts every address the firewall lists into the table, logs "Synced {n} existing blocks
  /// from firewall" and saves blocks.json; nothing when the listing is empty. Returns n
  /// (duplicates counted). The expiry is the one blocks.json recorded for the address (so
  /// a restart never shortens or lengthens a block); for an address it does not know, the
  /// kernel's remaining timeout, and 24 hours from `now` when the element has none.
  std::size_t adopt_existing_blocks(TimePoint now);

  // --- the pipeline's gates, as the world's own paths ask them ----------------------------

  /// See EventPipeline::refusal.
  std::optional<BlockRefusal> refusal(std::string_view target, BlockOrigin origin) const {
    return m_pipeline.refusal(target, origin);
  }
  /// Where the interface addresses come from (the daemon passes local_interface_addresses;
  /// until then none are known). Reads them at once.
  void set_interface_source(InterfaceAddressSource source) { m_pipeline.set_interface_source(std::move(source)); }
  /// Reads the interface addresses again (start-up, SIGHUP, every tick).
  void refresh_local_addresses() { m_pipeline.refresh_local_addresses(); }
  const LocalAddresses& local_addresses() const { return m_pipeline.local_addresses(); }

  // --- actuation -----------------------------------------------------------------------

  /// Carries out one decision through the pipeline's decision path, with this actuator as
  /// its sink; all outcomes are logged and audited, nothing is returned. `now` is the wall
  /// time of the block, `mono_now` drives the per-minute rate window.
  void actuate(const Decision& decision, TimePoint now, MonoTime mono_now);

  // --- the pipeline's sink -----------------------------------------------------------------

  void log_only(const Decision& decision) override;
  void alert(const Decision& decision) override;
  void refused(const Decision& decision, BlockRefusal why, PaceTime pace) override;
  void rate_limited(const Decision& decision, std::uint32_t in_window) override;
  bool enforce(const BlockPlan& plan) override;
  void blocked(const BlockPlan& plan, const EscalationResult& escalation, TimePoint expiry) override;
  void lapsed(const std::string& entry) override;
  /// Permanent blocks other hosts published, in order. Each passes refusal() first (the
  /// allowlist, the host's own and special addresses). An address already blocked for good
  /// is left alone; one with a temporary block is upgraded to permanent (kernel, table and
  /// blocks.json), counted against `budget`. New ones, up to what is left of `budget`, go
  /// to the firewall in one batch; the rest are deferred. Logs "PERMANENT BLOCK {ip} (fleet
  /// import from {host})" per block, saves blocks.json once and appends one "fleet_import"
  /// audit record. Not escalated, and not offered to the propagation gate: this host did
  /// not see the addresses itself, and offering them would publish every import again.
  /// Never touches the per-minute limit of local blocks.
  FleetImportResult block_imported(const std::vector<FleetRecord>& records, std::size_t budget,
                                   TimePoint now);

  // --- maintenance tick ----------------------------------------------------------------

  /// Removes every entry whose expiry is not later than `now`, unblocks it, logs
  /// "UNBLOCKED {ip} (expired)", and saves blocks.json when any expired. Returns them.
  std::vector<std::string> expire_blocks(TimePoint now);
  /// Reloads the allowlist when its file's modification time advanced; true when it did.
  bool reload_allowlist_if_changed();
  /// When blocks.json was replaced or rewritten by someone else since the daemon last wrote
  /// it (an operator's `unban`), reads it and drops (and unblocks) every table entry it no
  /// longer lists. Returns the addresses dropped; an unreadable file changes nothing.
  std::vector<std::string> reload_blocks_if_changed(TimePoint now);
  /// In enforce mode: when the chain, its match rules or jump are gone (the host's firewall
  /// was reloaded), runs setup again, re-applies every table entry with its remaining time
  /// (except those inside a stored wider network), and logs WARN naming how many it
  /// re-applied. Returns that number, 0 when intact. Entries the kernel refused one by one
  /// (each named) leave the table; when it took none, or parts stayed unresolved, those
  /// stay and the next call tries again.
  std::size_t restore_firewall_if_reset(TimePoint now);

  /// Writes blocks.json from the table; with deferred saves, only marks it for
  /// take_blocks_snapshot().
  void save_blocks(TimePoint now);
  /// From now on save_blocks() leaves the write to the daemon's background worker, so a
  /// block never waits for the disk.
  void defer_block_saves() { m_defer_saves = true; }
  /// A copy of the table to write when a deferred save is pending (clearing the mark).
  std::optional<BlockTable> take_blocks_snapshot();
  /// The deferred write of a snapshot ended: the file's stamp as written, nullopt when it
  /// failed (logged by the writer). Only then may reload_blocks_if_changed() look again.
  void blocks_written(std::optional<FileStamp> stamp);

  BlockTable& blocks() { return m_pipeline.blocks(); }
  const BlockTable& blocks() const { return m_pipeline.blocks(); }
  const std::filesystem::path& blocks_file() const { return m_blocks_file; }
  Firewall& firewall() { return m_firewall; }
  /// Blocks counted in the current rate window.
  std::uint32_t blocks_in_window() const { return m_pipeline.blocks_in_window(); }

 private:
  /// Removes the entries a wider block replaced in the kernel.
  void drop_replaced(const std::vector<std::string>& entries);
  /// Re-applies every live table entry after a switch to enforce.
  void enforce_table(TimePoint now);
  void audit_refused_block(const Decision& decision, const EscalationResult& esc,
                           const std::string& error);

  std::filesystem::path m_blocks_file;
  Firewall& m_firewall;
  AuditLog& m_audit;
  Allowlist& m_allowlist;
  EventPipeline& m_pipeline;
  PropagationGate& m_propagation;
  // The pipeline's block table, which the world's paths here keep in step with the kernel.
  BlockTable& m_blocks;
  // blocks.json as the daemon last wrote (or first found) it.
  std::optional<FileStamp> m_blocks_stamp;
  bool m_defer_saves = false;
  bool m_save_pending = false;
  // The last re-apply after a firewall reset entered nothing: try again at the next tick.
  bool m_reapply_pending = false;
  // A source that keeps being refused (the host's own address failing logins) is named at
  // most once an hour.
  WarnLimiter m_refusal_warnings;
  RuntimeCounters* m_counters = nullptr;
};

}  // namespace quellis
