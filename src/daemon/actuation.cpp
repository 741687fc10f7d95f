#include "daemon/actuation.hpp"

#include <nlohmann/json.hpp>

#include "audit/audit_log.hpp"
#include "common/log.hpp"
#include "engine/decision.hpp"

namespace quellis {

PropagationGate::Answer PropagationDisabled::check(const std::string&) {
  return {false, "Propagation disabled"};
}

Actuator::Actuator(const Root& root, Firewall& firewall, EscalationLedger& escalation,
                   AuditLog& audit, Allowlist& allowlist, PropagationGate& propagation,
                   const SafetyConfig& safety, MonoTime window_start)
    : m_blocks_file(root.state_file("blocks.json")),
      m_firewall(firewall),
      m_escalation(escalation),
      m_audit(audit),
      m_allowlist(allowlist),
      m_propagation(propagation),
      m_safety(safety),
      m_window_start(window_start) {}

void Actuator::set_mode(std::string_view mode) { m_firewall.dry_run = mode != "enforce"; }

void Actuator::switch_mode(std::string_view mode) {
  set_mode(mode);
  if (mode == "enforce") {
    m_firewall.setup();
  }
}

Result<> Actuator::prepare_firewall(TimePoint now) {
  m_firewall.setup();
  adopt_existing_blocks(now);
  if (m_firewall.dry_run) {
    return {};
  }
  auto health = m_firewall.health_check();
  if (!health) {
    const auto log = log::daemon();
    log->error("Firewall health check failed: {}", health.error().message);
    log->error("Cannot run in enforce mode with broken firewall. Exiting.");
    return health;
  }
  return {};
}

std::size_t Actuator::adopt_existing_blocks(TimePoint now) {
  const auto listed = m_firewall.list_blocked();
  if (listed.empty()) {
    return 0;
  }
  const TimePoint expiry = now + ADOPTED_BLOCK_LIFETIME;
  for (const auto& ip : listed) {
    m_blocks.insert(ip, expiry);
  }
  log::daemon()->info("Synced {} existing blocks from firewall", listed.size());
  save_blocks(now);
  return listed.size();
}

bool Actuator::is_allowed(std::string_view ip) const { return m_allowlist.is_allowed(ip); }

bool Actuator::is_blocked(const std::string& ip, TimePoint now) {
  const auto expiry = m_blocks.expiry(ip);
  if (!expiry) {
    return false;
  }
  if (*expiry > now) {
    return true;
  }
  m_blocks.remove(ip);
  m_firewall.unblock(ip);
  return false;
}

void Actuator::actuate(const Decision& decision, TimePoint now, MonoTime mono_now) {
  const auto log = log::daemon();
  switch (action_kind(decision.action)) {
    case ActionKind::Log:
      log->debug("LOG: {} matched {}", decision.ip, decision.rule_id);
      m_audit.append({{"type", "log_only"},
                      {"ip", decision.ip},
                      {"rule", decision.rule_id},
                      {"evidence", decision.evidence}});
      return;
    case ActionKind::Alert:
      log->warn("ALERT: {} matched {}", decision.ip, decision.rule_id);
      m_audit.append({{"type", "alert"},
                      {"ip", decision.ip},
                      {"rule", decision.rule_id},
                      {"evidence", decision.evidence}});
      return;
    case ActionKind::Block:
      block(decision, now, mono_now);
      return;
  }
}

void Actuator::block(const Decision& decision, TimePoint now, MonoTime mono_now) {
  const auto log = log::daemon();
  // The window restarts lazily, on the first attempt after it ran for more than a minute.
  if (mono_now - m_window_start > std::chrono::seconds(60)) {
    m_window_count = 0;
    m_window_start = mono_now;
  }
  if (m_window_count >= m_safety.max_blocks_per_minute) {
    log->warn("Rate limit hit: {}/min", m_window_count);
    return;
  }
  ++m_window_count;

  // The rule's ttl is read as a signed 32-bit number of seconds.
  const auto ttl = static_cast<std::int32_t>(decision.ttl_seconds);
  const EscalationResult esc = m_escalation.record_offense(decision.ip, ttl, now);
  const std::string& ip = decision.ip;

  if (!esc.duration) {
    log->error("PERMANENT BLOCK {} (offense #{})", ip, esc.offense_number);
    m_blocks.insert(ip, now + PERMANENT_BLOCK_SECONDS);
    m_firewall.block(ip);
    save_blocks(now);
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
  m_blocks.insert(ip, now + std::chrono::seconds(static_cast<std::int64_t>(d)));
  m_firewall.block(ip);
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

std::vector<std::string> Actuator::expire_blocks(TimePoint now) {
  const auto expired = m_blocks.expired(now);
  for (const auto& ip : expired) {
    // Removed before the firewall is asked: a failing unblock must not keep it here.
    m_blocks.remove(ip);
    m_firewall.unblock(ip);
    log::daemon()->info("UNBLOCKED {} (expired)", ip);
  }
  if (!expired.empty()) {
    save_blocks(now);
  }
  return expired;
}

bool Actuator::reload_allowlist_if_changed() { return m_allowlist.reload_if_changed(); }

void Actuator::save_blocks(TimePoint now) const { quellis::save_blocks(m_blocks, m_blocks_file, now); }

}  // namespace quellis
