#include "daemon/background_tasks.hpp"

#include "pipeline/block_table.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "common/log.hpp"
#include "daemon/daemon.hpp"
#include "daemon/fleet_pass.hpp"

namespace quellis {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void audit_egress_alerts(Daemon& d, const std::vector<EgressAlert>& alerts) {
  for (const EgressAlert& alert : alerts) {
    log::daemon()->error("{}", egress_violation_message(alert));
    d.audit->append(egress_audit_record(alert));
  }
}

}  // namespace

void warn_overrun(BackgroundTask kind, MonoTime since, MonoTime now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
  log::daemon()->warn("Background {} still running after {}s, skipping this turn", background_task_name(kind),
                      seconds);
}

bool egress_check_if_due(Daemon& d) {
  const MonoTime mono = d.env.monotonic.now();
  if (mono - d.last_egress_check < EGRESS_INTERVAL) {
    return false;
  }
  // A check that is still walking /proc skips this turn: the next one is a full interval
  // away, never queued behind it.
  d.last_egress_check = mono;
  // The monitor is used by egress checks alone, and they run one at a time; so are the
  // alerts a full queue turned back.
  const Submission submitted = d.worker->submit(
      BackgroundTask::EgressCheck, mono,
      [monitor = &d.egress, results = d.background_results.get(), unsent = &d.unsent_egress_alerts,
       now = d.env.clock.now()] {
        std::vector<EgressAlert> alerts = std::exchange(*unsent, {});
        std::vector<EgressAlert> fresh = monitor->check_connections(now);
        alerts.insert(alerts.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
        if (alerts.size() > MAX_EGRESS_ALERTS) {
          alerts.erase(alerts.begin(), alerts.end() - static_cast<std::ptrdiff_t>(MAX_EGRESS_ALERTS));
        }
        if (alerts.empty()) {
          return;
        }
        if (auto back = results->try_push(EgressChecked{std::move(alerts)})) {
          *unsent = std::move(std::get<EgressChecked>(*back).alerts);
        }
      });
  if (submitted.report_overrun_since) {
    warn_overrun(BackgroundTask::EgressCheck, *submitted.report_overrun_since, mono);
  }
  return submitted.started();
}

void save_baseline(BaselineEngine& baseline, TimePoint now) {
  baseline.recompute(now);
  if (const Result<> saved = baseline.save_state(now); !saved) {
    log::daemon()->debug("Baseline state not saved: {}", saved.error().message);
  }
}

bool baseline_save_if_due(Daemon& d) {
  const MonoTime mono = d.env.monotonic.now();
  if (!d.baseline || mono - d.last_baseline_save <= BASELINE_SAVE_INTERVAL) {
    return false;
  }
  d.last_baseline_save = mono;
  // The engine guards its maps itself: the main thread keeps observing while the worker
  // serialises and writes.
  const Submission submitted =
      d.worker->submit(BackgroundTask::BaselineSave, mono,
                       [engine = d.baseline.get(), now = d.env.clock.now()] { save_baseline(*engine, now); });
  if (submitted.report_overrun_since) {
    warn_overrun(BackgroundTask::BaselineSave, *submitted.report_overrun_since, mono);
  }
  return submitted.started();
}

void save_ledger(EscalationLedger& ledger, TimePoint now) {
  // The in-memory ledger stays authoritative; a read-only state directory must not add a
  // line to every block, so this shows only at DEBUG.
  if (const Result<bool> saved = ledger.save_if_changed(now); !saved) {
    log::daemon()->debug("Failed to save escalation history: {}", saved.error().message);
  }
}

bool ledger_save_if_pending(Daemon& d) {
  // A write still under way takes this pass's offences along at the next one; it is no
  // overrun, the write has no interval.
  if (!d.escalation.save_pending() || d.worker->busy(BackgroundTask::LedgerSave)) {
    return false;
  }
  return d.worker
      ->submit(BackgroundTask::LedgerSave, d.env.monotonic.now(),
               [ledger = &d.escalation, now = d.env.clock.now()] { save_ledger(*ledger, now); })
      .started();
}

bool blocks_save_if_pending(Daemon& d) {
  if (d.worker->busy(BackgroundTask::BlocksSave)) {
    return false;  // the snapshot is taken when the last write is done, at a later pass
  }
  std::optional<BlockTable> snapshot = d.actuator.take_blocks_snapshot();
  if (!snapshot) {
    return false;
  }
  // The table is copied here, on the main thread; the worker serialises and writes the copy.
  return d.worker
      ->submit(BackgroundTask::BlocksSave, d.env.monotonic.now(),
               [table = std::move(*snapshot), file = d.actuator.blocks_file(), now = d.env.clock.now(),
                outcome = d.blocks_write.get()] { outcome->put(save_blocks(table, file, now)); })
      .started();
}

bool blocks_file_settled(Daemon& d) {
  if (d.worker->busy(BackgroundTask::BlocksSave)) {
    return false;
  }
  if (auto outcome = d.blocks_write->take()) {
    d.actuator.blocks_written(*outcome);
  }
  return true;
}

std::size_t apply_background_results(Daemon& d) {
  std::vector<BackgroundResult> results = d.background_results->take_all();
  for (BackgroundResult& result : results) {
    std::visit(Overloaded{
                   [&](const EgressChecked& checked) { audit_egress_alerts(d, checked.alerts); },
                   [&](const FleetRead& read) { apply_fleet_read(d, read.found, read.began); },
               },
               result);
  }
  return results.size();
}

void finish_background_work(Daemon& d) {
  d.worker->stop();
  for (BackgroundResult& result : d.background_results->take_all()) {
    if (const auto* checked = std::get_if<EgressChecked>(&result)) {
      audit_egress_alerts(d, checked->alerts);
    }
  }
  audit_egress_alerts(d, std::exchange(d.unsent_egress_alerts, {}));
  save_ledger(d.escalation, d.env.clock.now());
  blocks_file_settled(d);
  blocks_save_if_pending(d);  // the worker is stopped: written here and now
  blocks_file_settled(d);
  if (d.baseline) {
    save_baseline(*d.baseline, d.env.clock.now());
  }
}

}  // namespace quellis
