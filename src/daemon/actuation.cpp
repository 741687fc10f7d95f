/*
 * Carries the daemon's decisions out on the firewall and keeps the in-memory block table, the
 * blocks.json file and the audit log in step with what the firewall holds. actuate hands each
 * decision to the pipeline along with this Actuator, and the hooks below record the outcomes.
 * Fleet imports, expiry, file reloads and firewall restores arrive through their own methods. Each
 * table change ends in save_blocks, which either writes the file and keeps its stamp or, while
 * saves are deferred, only marks a save as pending. m_blocks_stamp lets reload_blocks_if_changed
 * tell the daemon's own writes apart from outside edits.
 */
#include "daemon/actuation.hpp"

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "audit/audit_log.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "engine/decision.hpp"

namespace quellis {
// Refuses every address, and this reason ends up in the propagation part of a permanent block's
// audit record.
PropagationGate::Answer PropagationDisabled::check(const std::string&) {
  return {false, "Propagation disabled"};
}

// The file's stamp is taken here, so a blocks.json left unchanged since construction is not read
// again by reload_blocks_if_changed.
Actuator::Actuator(const Root& root, Firewall& firewall, AuditLog& audit, Allowlist& allowlist,
                   EventPipeline& pipeline, PropagationGate& propagation)
    : m_blocks_file(root.state_file("blocks.json")),
      m_firewall(firewall),
      m_audit(audit),
      m_allowlist(allowlist),
      m_pipeline(pipeline),
      m_propagation(propagation),
      m_blocks(pipeline.blocks()),
      m_blocks_stamp(file_stamp(m_blocks_file)) {}

// Any text other than exactly "enforce", including an empty one or a different case, puts the
// firewall in dry run.
void Actuator::set_mode(std::string_view mode) { m_firewall.dry_run = mode != "enforce"; }

// Setup runs on every switch to enforce. The table is replayed onto the firewall only when the
// previous mode was dry run.
void Actuator::switch_mode(std::string_view mode, TimePoint now) {
  const bool was_dry_run = m_firewall.dry_run;
  set_mode(mode);
  if (mode == "enforce") {
    m_firewall.setup();
    if (was_dry_run) {
      enforce_table(now);
    }
  }
}

// Replays the table onto the firewall. Live entries that the current refusal rules reject are
// dropped, the rest go in as one batch with their remaining time, and entries the kernel refuses
// are removed as well. Unresolved parts set m_reapply_pending so that restore_firewall_if_reset
// tries them again.
void Actuator::enforce_table(TimePoint now) {
  const auto log = log::daemon();
  std::vector<std::pair<std::string, BlockRefusal>> refused;
  std::vector<BlockRequest> requests;
  for (const auto& [ip, expiry] : m_blocks.entries()) {
    if (expiry <= now) {
      continue;  // the tick expires it
    }
    if (const auto why = refusal(ip, BlockOrigin::Local)) {
      refused.emplace_back(ip, *why);
      continue;
    }
    // A permanent expiry gets no kernel timeout. Otherwise the remaining time is rounded up, so
    // 9.2 s left becomes a 10 s timeout and the kernel does not lift the element before the table
    // does.
    std::optional<std::chrono::seconds> ttl;
    if (!is_permanent_expiry(expiry, now)) {
      ttl = std::chrono::ceil<std::chrono::seconds>(expiry - now);
    }
    requests.push_back({ip, ttl});
  }
  // Refused entries are collected in the loop and removed only afterwards, so the table is not
  // changed while its entries are being iterated.
  for (const auto& [ip, why] : refused) {
    m_blocks.remove(ip);
    log->warn("Switch to enforce: block of {} dropped ({})", ip, refusal_name(why));
  }
  if (!refused.empty()) {
    save_blocks(now);
  }
  if (requests.empty()) {
    log->info("Switch to enforce: no blocks to apply");
    return;
  }
  const BlockBatchReport report = m_firewall.block_each(requests);
  log->info("Switch to enforce: applied {} blocks to the firewall", report.applied);
  // An element the kernel refused on its own would otherwise stay in the table as "already
  // blocked" while its source goes free.
  for (const RefusedElement& element : report.refused) {
    // remove reports whether the address was present, so only addresses the table actually held
    // are logged as unblocked.
    if (m_blocks.remove(element.address)) {
      log->error("UNBLOCKED {} (the firewall refused to apply it: {})", element.address, element.message);
    }
  }
  if (!report.refused.empty()) {
    save_blocks(now);
  }
  // Only the first unresolved message is logged; the count covers the rest.
  if (!report.unresolved.empty()) {
    log->error("Switch to enforce: the firewall did not take {} blocks, re-applied at the next tick: {}",
               report.unresolved.size(), report.unresolved.front().message);
    m_reapply_pending = true;
  }
}

// Sets up the layout and adopts the firewall's existing blocks even in dry run, so the table
// reflects what the kernel already holds. Only enforce mode turns a failed setup or health check
// into an error for the caller.
Result<> Actuator::prepare_firewall(TimePoint now) {
  const Result<> layout = m_firewall.setup();
  adopt_existing_blocks(now);
  if (m_firewall.dry_run) {
    return {};
  }
  // In enforce mode a chain or set that could not be prepared is as fatal as a tool that
  // does not answer: every block would fail.
  auto health = layout ? m_firewall.health_check() : layout;
  if (!health) {
    const auto log = log::daemon();
    log->error("Firewall health check failed: {}", health.error().message);
    log->error("Cannot run in enforce mode with broken firewall. Exiting.");
    return health;
  }
  return {};
}

// Puts every listed firewall element into the table. Its expiry comes from blocks.json when the
// file records a time for it, else from the kernel's remaining timeout, else now plus
// ADOPTED_BLOCK_LIFETIME. A missing or unparsable file counts as recording nothing.
std::size_t Actuator::adopt_existing_blocks(TimePoint now) {
  const auto listed = m_firewall.list_blocked_entries();
  if (listed.empty()) {
    return 0;
  }
  std::map<std::string, std::optional<TimePoint>> recorded;
  if (auto text = read_file(m_blocks_file)) {
    if (auto parsed = parse_blocks_json(*text)) {
      recorded = std::move(*parsed);
    }
  }
  for (const auto& entry : listed) {
    const auto known = recorded.find(entry.address);
    TimePoint expiry = now + ADOPTED_BLOCK_LIFETIME;
    if (known != recorded.end() && known->second) {
      expiry = *known->second;
    } else if (entry.expires_in) {
      expiry = now + *entry.expires_in;
    }
    m_blocks.insert(entry.address, expiry);
  }
  log::daemon()->info("Synced {} existing blocks from firewall", listed.size());
  // The save happens once, after all inserts. An empty listing returns earlier without touching
  // the file.
  save_blocks(now);
  return listed.size();
}

// In block_imported this follows a firewall block that replaced these entries in the same
// transaction, so only the table needs changing.
void Actuator::drop_replaced(const std::vector<std::string>& entries) {
  for (const auto& entry : entries) {
    m_blocks.remove(entry);
  }
}

// Lifts one kernel element and leaves the table as it is.
void Actuator::lapsed(const std::string& entry) { m_firewall.unblock(entry); }

// Wall-clock time and monotonic time travel together as one PipelineTime.
void Actuator::actuate(const Decision& decision, TimePoint now, MonoTime mono_now) {
  m_pipeline.act(decision, PipelineTime{now, mono_now}, *this);
}

void Actuator::log_only(const Decision& decision) {
  log::daemon()->debug("LOG: {} matched {}", decision.ip, decision.rule_id);
  m_audit.append({{"type", "log_only"},
                  {"ip", decision.ip},
                  {"rule", decision.rule_id},
                  {"evidence", decision.evidence}});
}

void Actuator::alert(const Decision& decision) {
  log::daemon()->warn("ALERT: {} matched {}", decision.ip, decision.rule_id);
  m_audit.append({{"type", "alert"},
                  {"ip", decision.ip},
                  {"rule", decision.rule_id},
                  {"evidence", decision.evidence}});
}

// Warnings are paced per address through m_refusal_warnings, so a source refused again and again
// does not flood the log. Nothing is audited here.
void Actuator::refused(const Decision& decision, BlockRefusal why, PaceTime pace) {
  if (m_refusal_warnings.allow(decision.ip, pace)) {
    log::daemon()->warn("Block of {} by {} refused: {}", decision.ip, decision.rule_id, refusal_name(why));
  }
}

void Actuator::rate_limited(const Decision&, std::uint32_t in_window) {
  log::daemon()->warn("Rate limit hit: {}/min", in_window);
  if (m_counters != nullptr) ++m_counters->blocks_rate_limited;
}

// Turns fleet records into permanent local blocks, spending at most `budget` firewall changes.
// Records that are over budget, or that the firewall failed on, come back in deferred for a later
// pass. Records already permanently blocked, directly or through a wider stored network, count as
// already and applied without using budget.
FleetImportResult Actuator::block_imported(const std::vector<FleetRecord>& records,
                                           std::size_t budget, TimePoint now) {
  const auto log = log::daemon();
  FleetImportResult out;
  std::vector<const FleetRecord*> batch;
  std::vector<const FleetRecord*> entered;
  nlohmann::json upgraded = nlohmann::json::array();
  for (const FleetRecord& record : records) {
    if (const auto why = refusal(record.ip, BlockOrigin::Fleet)) {
      out.refused.emplace_back(record, *why);
      continue;
    }
    const auto expiry = m_blocks.expiry(record.ip);
    const auto wider = m_blocks.covering_wider(record.ip);
    const auto wider_expiry = wider ? m_blocks.expiry(*wider) : std::nullopt;
    // A block counts as permanent only while it is in force and is_permanent_expiry judges its
    // expiry so. A temporary block of the same address falls through to the upgrade below.
    if ((expiry && *expiry > now && is_permanent_expiry(*expiry, now)) ||
        (wider_expiry && *wider_expiry > now && is_permanent_expiry(*wider_expiry, now))) {
      ++out.already;
      out.applied.push_back(record);
      continue;
    }
    // Budget is checked only after the already-blocked case. With a budget of 2 and five new
    // records, two are tried and three are deferred.
    if (budget == 0) {
      out.deferred.push_back(record);
      continue;
    }
    --budget;
    if (expiry && *expiry > now) {
      // A temporary local block: the kernel element loses its timeout, and the table entry
      // its expiry, or the fleet's permanent block would end with the local one.
      if (auto applied = m_firewall.block(record.ip); !applied) {
        out.deferred.push_back(record);
        out.firewall_failed = true;
        continue;
      }
      // Every permanent fleet block here takes the table expiry now + PERMANENT_BLOCK_SECONDS.
      m_blocks.insert(record.ip, now + PERMANENT_BLOCK_SECONDS);
      log->error("PERMANENT BLOCK {} (fleet import from {}, was temporary)", record.ip, record.host);
      ++out.upgraded;
      // Upgrades go into their own audit array rather than into `blocked`, and they are not
      // counted in blocks_applied.
      upgraded.push_back({{"ip", record.ip}, {"host", record.host}});
      out.applied.push_back(record);
      continue;
    }
    // A network over stored narrower entries replaces them in one transaction of its own:
    // the kernel refuses an interval that overlaps elements already in the set.
    if (const EventPipeline::Narrower narrower = m_pipeline.narrower_blocks(record.ip); !narrower.entries.empty()) {
      if (auto applied = m_firewall.block(record.ip, std::nullopt, narrower.entries); !applied) {
        out.deferred.push_back(record);
        out.firewall_failed = true;
        continue;
      }
      drop_replaced(narrower.entries);
      m_blocks.insert(record.ip, now + PERMANENT_BLOCK_SECONDS);
      log->error("PERMANENT BLOCK {} (fleet import from {})", record.ip, record.host);
      ++out.blocked;
      if (m_counters != nullptr) ++m_counters->blocks_applied;
      entered.push_back(&record);
      out.applied.push_back(record);
      continue;
    }
    // Plain new records wait for one batched call after the loop instead of taking one firewall
    // transaction each.
    batch.push_back(&record);
  }
  if (!batch.empty()) {
    std::vector<BlockRequest> requests;
    requests.reserve(batch.size());
    for (const FleetRecord* record : batch) {
      requests.push_back({record->ip, std::nullopt});
    }
    // The batch is split around elements the kernel refuses: those, and parts left
    // unresolved, wait for the next pass; the rest are in force.
    const BlockBatchReport report = m_firewall.block_each(requests);
    // Refused and unresolved addresses are treated alike here: both are deferred, and
    // blocks_failed grows by their number.
    std::unordered_set<std::string> not_entered;
    for (const auto* list : {&report.refused, &report.unresolved}) {
      for (const RefusedElement& element : *list) {
        not_entered.insert(element.address);
      }
    }
    if (!not_entered.empty()) {
      if (m_counters != nullptr) m_counters->blocks_failed += not_entered.size();
      log->error("Fleet import: the firewall did not take {} of {} blocks, tried again at the next import: {}",
                 not_entered.size(), batch.size(),
                 (report.refused.empty() ? report.unresolved : report.refused).front().message);
      out.firewall_failed = true;
    }
    for (const FleetRecord* record : batch) {
      if (not_entered.contains(record->ip)) {
        out.deferred.push_back(*record);
        continue;
      }
      entered.push_back(record);
      m_blocks.insert(record->ip, now + PERMANENT_BLOCK_SECONDS);
      log->error("PERMANENT BLOCK {} (fleet import from {})", record->ip, record->host);
      ++out.blocked;
      if (m_counters != nullptr) ++m_counters->blocks_applied;
      out.applied.push_back(*record);
    }
  }
  // Already-blocked records change nothing, so only new or upgraded blocks cause a save.
  if (out.blocked + out.upgraded > 0) {
    save_blocks(now);
  }
  // A pass that only found already-blocked or deferred records writes no audit record.
  if (out.blocked + out.upgraded + out.refused.size() > 0) {
    // One record per pass: a first sync of a large fleet must not cost one fsync per block.
    nlohmann::json blocked = nlohmann::json::array();
    for (const FleetRecord* record : entered) {
      blocked.push_back({{"ip", record->ip}, {"host", record->host}});
    }
    nlohmann::json refused = nlohmann::json::object();
    for (const auto& [record, why] : out.refused) {
      // Refusals are grouped under their refusal name, and each group is an array of ip and host
      // pairs.
      refused[std::string(refusal_name(why))].push_back({{"ip", record.ip}, {"host", record.host}});
    }
    nlohmann::json entry = {{"type", "fleet_import"},
                            {"decision", "permanent_block"},
                            {"blocked", std::move(blocked)},
                            {"upgraded", std::move(upgraded)},
                            {"already_blocked", out.already},
                            {"refused", std::move(refused)},
                            {"deferred", out.deferred.size()}};
    m_audit.append(std::move(entry));
  }
  return out;
}

// Enters the planned block with its kernel timeout and the narrower entries it replaces. On
// failure only an audit record and a counter are written, and false is returned.
bool Actuator::enforce(const BlockPlan& plan) {
  const Decision& decision = plan.decision;
  if (auto applied = m_firewall.block(decision.ip, plan.kernel_ttl, plan.replaces); !applied) {
    log::daemon()->error("Block of {} by {} failed, nothing recorded: {}", decision.ip, decision.rule_id,
                         applied.error().message);
    audit_refused_block(decision, plan.planned, applied.error().message);
    if (m_counters != nullptr) ++m_counters->blocks_failed;
    return false;
  }
  if (m_counters != nullptr) ++m_counters->blocks_applied;
  return true;
}

// Logs, saves and audits a recorded block, taking its time from plan.now. When the recorded
// escalation differs from the one planned when the firewall was entered, the kernel element is
// entered again to match.
void Actuator::blocked(const BlockPlan& plan, const EscalationResult& esc, TimePoint) {
  const auto log = log::daemon();
  const Decision& decision = plan.decision;
  const std::string& ip = decision.ip;
  const TimePoint now = plan.now;
  if (!esc.duration) {
    log->error("PERMANENT BLOCK {} (offense #{})", ip, esc.offense_number);
    if (plan.planned.duration) {
      // The ledger changed between preview and record (another process wrote it): the
      // kernel element must not time out under a permanent block.
      (void)m_firewall.block(ip);
    }
    save_blocks(now);
    // Only permanent blocks consult the propagation gate. Its answer is audited, and an approval
    // is also logged.
    const PropagationGate::Answer gate = m_propagation.check(ip);
    m_audit.append({{"type", "decision"},
                    {"ip", ip},
                    {"decision", "permanent_block"},
                    {"rule", decision.rule_id},
                    {"offense_number", esc.offense_number},
                    {"escalation_level", esc.level_name},
                    {"requires_review", true},
                    {"propagation", {{"allowed", gate.allowed}, {"reason", gate.reason}}},
                    {"evidence", decision.evidence}});
    if (gate.allowed) {
      log->warn("PROPAGATE APPROVED: {} ({})", ip, gate.reason);
    }
    return;
  }

  const std::uint64_t d = *esc.duration;
  // A changed duration re-enters the element with a timeout from outlasting, based on the new
  // duration and the narrower entries the plan replaces. The result is not checked; the save and
  // audit below happen either way.
  if (esc.duration != plan.planned.duration) {
    const EventPipeline::Narrower narrower{plan.replaces, plan.replaces_until};
    (void)m_firewall.block(ip, EventPipeline::outlasting(std::chrono::seconds(static_cast<std::int64_t>(d)),
                                                         narrower, now));
  }
  save_blocks(now);
  log->warn("BLOCKED {} by {} for {}s ({}, #{})", ip, decision.rule_id, d, esc.level_name,
            esc.offense_number);
  m_audit.append({{"type", "decision"},
                  {"ip", ip},
                  {"decision", "block"},
                  {"rule", decision.rule_id},
                  {"ttl", d},
                  {"offense_number", esc.offense_number},
                  {"escalation_level", esc.level_name},
                  {"evidence", decision.evidence}});
}

// Uses the planned escalation, since none was recorded, and otherwise keeps the shape of a
// successful decision record, adding firewall_error.
void Actuator::audit_refused_block(const Decision& decision, const EscalationResult& esc,
                                   const std::string& error) {
  nlohmann::json record = {{"type", "decision"},
                           {"ip", decision.ip},
                           {"rule", decision.rule_id},
                           {"offense_number", esc.offense_number},
                           {"escalation_level", esc.level_name},
                           {"evidence", decision.evidence},
                           {"firewall_error", error}};
  if (esc.duration) {
    record["decision"] = "block";
    record["ttl"] = *esc.duration;
  } else {
    record["decision"] = "permanent_block";
    record["requires_review"] = true;
    // Nothing was blocked here, so nothing is offered to the fleet.
    record["propagation"] = {{"allowed", false}, {"reason", "Firewall refused the block"}};
  }
  m_audit.append(record);
}

// Returns the addresses lifted. When none are due, neither the firewall nor the file is touched.
std::vector<std::string> Actuator::expire_blocks(TimePoint now) {
  const auto expired = m_blocks.expired(now);
  if (expired.empty()) {
    return expired;
  }
  // Removed before the firewall is asked: a failing unblock must not keep them here. One
  // batch for all of them: thousands may fall due in the same tick.
  for (const auto& ip : expired) {
    m_blocks.remove(ip);
  }
  m_firewall.unblock_all(expired);
  const auto log = log::daemon();
  for (const auto& ip : expired) {
    log->info("UNBLOCKED {} (expired)", ip);
  }
  save_blocks(now);
  return expired;
}

bool Actuator::reload_allowlist_if_changed() { return m_allowlist.reload_if_changed(); }

// Entries missing from the file are removed from the table and lifted. Entries the file adds are
// not taken in.
std::vector<std::string> Actuator::reload_blocks_if_changed(TimePoint now) {
  const std::optional<FileStamp> on_disk = file_stamp(m_blocks_file);
  // A missing file is ignored, and so is one whose stamp equals the last one seen, including the
  // daemon's own last save.
  if (!on_disk || on_disk == m_blocks_stamp) {
    return {};
  }
  auto text = read_file(m_blocks_file);
  // An unreadable file leaves the stamp unchanged, so the next call reads it again. An unparsable
  // one records the stamp and waits for a further change.
  if (!text) {
    return {};
  }
  auto listed = parse_blocks_json(*text);
  if (!listed) {
    // Half-written or damaged by hand: not a statement about what is blocked. Look again
    // only when it changes once more.
    m_blocks_stamp = on_disk;
    return {};
  }
  m_blocks_stamp = on_disk;
  std::vector<std::string> gone;
  for (const auto& [ip, expiry] : m_blocks.entries()) {
    if (!listed->contains(ip)) {
      gone.push_back(ip);
    }
  }
  const auto log = log::daemon();
  for (const auto& ip : gone) {
    m_blocks.remove(ip);
    // Usually lifted already by whoever rewrote the file; lifting again is harmless.
    m_firewall.unblock(ip);
    log->info("UNBLOCKED {} (removed from blocks.json)", ip);
  }
  if (!gone.empty()) {
    save_blocks(now);
  }
  return gone;
}

// Re-enters the table when the firewall layout is gone or an earlier replay left m_reapply_pending
// set. In dry run it does nothing.
std::size_t Actuator::restore_firewall_if_reset(TimePoint now) {
  if (m_firewall.dry_run || (!m_reapply_pending && m_firewall.layout_intact())) {
    return 0;
  }
  (void)m_firewall.setup();
  std::vector<BlockRequest> requests;
  requests.reserve(m_blocks.count());
  const auto held_by_wider = [&](const std::string& ip) {
    const std::optional<std::string> wider = m_blocks.covering_wider(ip);
    // A narrower entry is left out only while its wider network is still in force; an expired
    // wider entry does not hold it.
    return wider && *m_blocks.expiry(*wider) > now;
  };
  for (const auto& [ip, expiry] : m_blocks.entries()) {
    // An entry inside a stored wider network in force is held by it; entering both would
    // make nft refuse the second as overlapping.
    if (expiry > now && !held_by_wider(ip)) {
      // Remaining time is rounded up: an entry 90.4 s from expiry goes in with a 91 s timeout.
      requests.push_back(
          {ip, std::chrono::ceil<std::chrono::seconds>(expiry - now)});
    }
  }
  const BlockBatchReport report = m_firewall.block_each(requests);
  const auto log = log::daemon();
  log->warn("Firewall rules were missing; re-created them and re-applied {} blocks", report.applied);
  // Parts left unresolved, or nothing entered at all: the tool rather than those elements
  // may be at fault. Keep them and try again at the next tick instead of forgetting blocks
  // the kernel never refused one by one.
  m_reapply_pending = !report.unresolved.empty() || (report.applied == 0 && !requests.empty());
  if (m_reapply_pending) {
    log->error("Re-applying {} blocks failed; trying again at the next tick",
               report.unresolved.size() + (report.applied == 0 ? report.refused.size() : 0));
  }
  // When nothing was applied, the refusals stay in the table, since the condition above treats
  // that as a possible tool failure. Refusals that come alongside successes are believed and
  // removed.
  if (report.refused.empty() || report.applied == 0) {
    return report.applied;
  }
  // The kernel refused these elements themselves (named by the firewall). The table must
  // not call them blocked: their next event is judged again like any other.
  for (const RefusedElement& refused : report.refused) {
    if (m_blocks.remove(refused.address)) {
      log->error("UNBLOCKED {} (the firewall refused to re-apply it: {})", refused.address,
                 refused.message);
    }
  }
  save_blocks(now);
  return report.applied;
}

// While saves are deferred, only a flag is set. take_blocks_snapshot later hands out a copy of the
// table, and blocks_written takes the resulting stamp. A save that yields no stamp keeps the
// previous one.
void Actuator::save_blocks(TimePoint now) {
  if (m_defer_saves) {
    m_save_pending = true;
    return;
  }
  if (auto stamp = quellis::save_blocks(m_blocks, m_blocks_file, now)) {
    m_blocks_stamp = stamp;
  }
}

// Clears the pending flag as it reads it, so each deferred save is handed out once. With nothing
// pending it returns nullopt.
std::optional<BlockTable> Actuator::take_blocks_snapshot() {
  if (!std::exchange(m_save_pending, false)) {
    return std::nullopt;
  }
  return m_blocks;
}

// A write that yielded no stamp keeps the previous one, and the next reload check compares against
// that.
void Actuator::blocks_written(std::optional<FileStamp> stamp) {
  if (stamp) {
    m_blocks_stamp = stamp;
  }
}

}  // namespace quellis
