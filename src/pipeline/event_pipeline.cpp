#include "pipeline/event_pipeline.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "baseline/baseline_engine.hpp"
#include "correlation/correlation_engine.hpp"
#include "correlation/correlation_match.hpp"
#include "engine/source_key.hpp"
#include "rule_loader/rule_set.hpp"

namespace quellis {
namespace {

bool has_address(std::string_view ip) { return !ip.empty() && ip != LOCAL_ADDRESS; }

// What --explain shows of each rule that counts the event's type: its count for the key
// within its window, against its threshold.
void trace_rules(const SecurityEvent& event, const std::string& key, TimePoint now, const RuleSet& rules,
                 const PipelineTrace& trace) {
  for (const Rule& rule : rules.enabled_rules_by_priority()) {
    if (std::find(rule.events.begin(), rule.events.end(), event.type) == rule.events.end()) {
      continue;
    }
    const std::size_t count = rules.hits().window_count(rule.rule_id, key, now, rule.window_seconds);
    trace(fmt::format("rule {}", rule.rule_id),
          fmt::format("{}/{} within {}s ({})", count, rule.threshold, rule.window_seconds, rule.action));
  }
}

}  // namespace

std::string_view verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::NoAddress: return "no_address";
    case Verdict::Allowlisted: return "allowlisted";
    case Verdict::WhileBlocked: return "while_blocked";
    case Verdict::NoDecision: return "no_decision";
    case Verdict::Logged: return "log";
    case Verdict::Alerted: return "alert";
    case Verdict::Refused: return "refused";
    case Verdict::RateLimited: return "rate_limited";
    case Verdict::NotEnforced: return "not_enforced";
    case Verdict::Blocked: return "block";
  }
  return "?";
}

bool is_permanent_expiry(TimePoint expiry, TimePoint now) { return expiry - now > PERMANENT_BLOCK_SECONDS / 2; }

EventPipeline::EventPipeline(const Allowlist& allowlist, EscalationHistory& history, const SafetyConfig& safety)
    : m_allowlist(allowlist),
      m_history(history),
      m_ipv6_prefix(safety.ipv6_prefix),
      m_max_blocks_per_minute(safety.max_blocks_per_minute) {}

void EventPipeline::set_interface_source(InterfaceAddressSource source) {
  m_interfaces = std::move(source);
  refresh_local_addresses();
}

void EventPipeline::refresh_local_addresses() {
  if (m_interfaces) {
    m_local.assign(m_interfaces());
  }
}

std::optional<BlockRefusal> EventPipeline::refusal(std::string_view target, BlockOrigin origin) const {
  if (auto refused = block_refusal(target, origin, m_local, m_ipv6_prefix)) {
    return refused;
  }
  if (m_allowlist.is_allowed(target)) {
    return BlockRefusal::Allowlisted;
  }
  return std::nullopt;
}

std::string EventPipeline::block_key(const std::string& ip) const {
  // Text without a colon is no IPv6 address: source_key would hand it back unchanged, after
  // trying to parse it, for nearly every event of an IPv4 log.
  if (ip.find(':') == std::string::npos) return ip;
  return block_key(ip, source_key(ip, m_ipv6_prefix));
}

std::string EventPipeline::block_key(const std::string& ip, const std::string& key) const {
  if (key == ip) {
    return key;
  }
  const auto network = parse_block_target(key);
  return network && m_local.any_within(*network) ? ip : key;
}

bool EventPipeline::is_blocked(const std::string& ip, TimePoint now, PipelineSink& sink) {
  // A stored wider network holds the source too: after the IPv6 prefix was lengthened the
  // key differs from the network blocked under the old one, and the kernel would refuse the
  // narrower network inside it anyway.
  while (const std::optional<std::string> holder = m_blocks.covering(ip)) {
    if (*m_blocks.expiry(*holder) > now) {
      return true;
    }
    m_blocks.remove(*holder);
    sink.lapsed(*holder);
  }
  return false;
}

EventPipeline::Narrower EventPipeline::narrower_blocks(const std::string& ip) const {
  Narrower out{m_blocks.covered_by(ip), std::nullopt};
  for (const auto& entry : out.entries) {
    const TimePoint expiry = *m_blocks.expiry(entry);
    out.latest = out.latest ? std::max(*out.latest, expiry) : expiry;
  }
  return out;
}

std::optional<std::chrono::seconds> EventPipeline::outlasting(std::optional<std::chrono::seconds> ttl,
                                                              const Narrower& narrower, TimePoint now) {
  if (!ttl || !narrower.latest || now + *ttl >= *narrower.latest) {
    return ttl;
  }
  return std::chrono::ceil<std::chrono::seconds>(*narrower.latest - now);
}

Verdict EventPipeline::judge(const SecurityEvent& event, PipelineTime time, const PipelineStages& stages,
                             PipelineSink& sink, const PipelineTrace* trace) {
  const auto note = [&](std::string_view gate, std::string_view detail) {
    if (trace != nullptr) (*trace)(gate, detail);
  };
  if (!has_address(event.ip)) {
    note("address", "none");
    return Verdict::NoAddress;
  }
  // An IPv6 source is counted, blocked and allowlist-checked by its configured prefix, so
  // an attacker rotating through one /64 meets the thresholds as one source. Blocking the
  // network must never cover an allowlisted address inside it.
  const std::string key = block_key(event.ip);
  if (trace != nullptr && key != event.ip) note("key", key);
  // An empty allowlist allows nothing; asking it would still parse every event's address.
  if (m_allowlist.counts() != AllowlistCounts{} &&
      (m_allowlist.is_allowed(event.ip) || (key != event.ip && m_allowlist.is_allowed(key)))) {
    note("allowlist", "stopped: allowlisted");
    return Verdict::Allowlisted;
  }
  note("allowlist", "passed");
  if (m_blocks.count() > 0 && is_blocked(key, time.wall, sink)) {
    note("blocks", "stopped: blocked already");
    return Verdict::WhileBlocked;
  }
  note("blocks", "passed");

  if (stages.baseline != nullptr) {
    stages.baseline->observe(event, time.wall);
  }

  if (stages.correlation != nullptr) {
    if (const std::optional<CorrelationMatch> match = stages.correlation->process(event, time.wall)) {
      note("correlation", fmt::format("matched {}", match->rule_id));
      sink.matched(*match, event.ip);
      // The completing event is not counted again by the regular rules.
      return act(correlation_decision(*match, key), time, sink, trace);
    }
    note("correlation", "no chain completed");
  }

  std::optional<Decision> decision;
  if (key == event.ip) {
    decision = stages.rules.evaluate(event, time.wall);
  } else {
    m_counted = event;
    m_counted.ip = key;
    decision = stages.rules.evaluate(m_counted, time.wall);
  }
  if (trace != nullptr) trace_rules(event, key, time.wall, stages.rules, *trace);
  if (!decision) {
    note("decision", "none");
    return Verdict::NoDecision;
  }
  return act(*decision, time, sink, trace);
}

bool EventPipeline::take_block_slot(PaceTime pace) {
  // The window starts with a block attempt and restarts lazily, on the first attempt after
  // it ran for more than a minute (or when a replayed log's time went back).
  if (!m_window_start || pace - *m_window_start > BLOCK_RATE_WINDOW || pace < *m_window_start) {
    m_window_count = 0;
    m_window_start = pace;
  }
  if (m_window_count >= m_max_blocks_per_minute) {
    return false;
  }
  ++m_window_count;
  return true;
}

Verdict EventPipeline::act(const Decision& decision, PipelineTime time, PipelineSink& sink,
                           const PipelineTrace* trace) {
  const auto note = [&](std::string_view gate, std::string_view detail) {
    if (trace != nullptr) (*trace)(gate, detail);
  };
  sink.decided(decision);
  switch (action_kind(decision.action)) {
    case ActionKind::Log:
      note("decision", fmt::format("log by {}", decision.rule_id));
      sink.log_only(decision);
      return Verdict::Logged;
    case ActionKind::Alert:
      note("decision", fmt::format("alert by {}", decision.rule_id));
      sink.alert(decision);
      return Verdict::Alerted;
    case ActionKind::Block:
      break;
  }
  const TimePoint now = time.wall;
  const std::string& ip = decision.ip;
  if (const auto why = refusal(ip, BlockOrigin::Local)) {
    note("decision", fmt::format("block of {} by {} refused: {}", ip, decision.rule_id, refusal_name(*why)));
    sink.refused(decision, *why, time.pace);
    return Verdict::Refused;
  }
  if (!take_block_slot(time.pace)) {
    note("decision", fmt::format("block of {} by {} over the rate limit ({}/min)", ip, decision.rule_id,
                                 m_window_count));
    sink.rate_limited(decision, m_window_count);
    return Verdict::RateLimited;
  }

  // The rule's ttl is read as a signed 32-bit number of seconds.
  const auto ttl = static_cast<std::int32_t>(decision.ttl_seconds);
  // The world goes first: a block it refuses must leave no trace in the table or the
  // history, so that the next event from the address is evaluated again.
  BlockPlan plan{decision, now, time.pace, m_history.preview(ip, ttl, now), std::nullopt, {}, std::nullopt};
  if (plan.planned.duration) {
    plan.kernel_ttl = std::chrono::seconds(static_cast<std::int64_t>(*plan.planned.duration));
  }
  // A network wider than blocks already stored (the IPv6 prefix was shortened) takes their
  // place, and lasts at least as long as the longest of them: no source they held goes free
  // earlier than it would have.
  Narrower narrower = narrower_blocks(ip);
  plan.kernel_ttl = outlasting(plan.kernel_ttl, narrower, now);
  plan.replaces = std::move(narrower.entries);
  plan.replaces_until = narrower.latest;
  if (!sink.enforce(plan)) {
    note("decision", fmt::format("block of {} by {} not put in force", ip, decision.rule_id));
    return Verdict::NotEnforced;
  }
  const EscalationResult esc = m_history.record(ip, ttl, now);
  for (const auto& entry : plan.replaces) {
    m_blocks.remove(entry);
  }
  TimePoint expiry = now + PERMANENT_BLOCK_SECONDS;
  if (esc.duration) {
    expiry = std::max(now + std::chrono::seconds(static_cast<std::int64_t>(*esc.duration)),
                      plan.replaces_until.value_or(now));
  }
  m_blocks.insert(ip, expiry);
  if (trace != nullptr) {
    note("decision", esc.duration ? fmt::format("block {} by {} for {}s ({}, #{})", ip, decision.rule_id,
                                                *esc.duration, esc.level_name, esc.offense_number)
                                  : fmt::format("permanent block {} by {} (#{})", ip, decision.rule_id,
                                                esc.offense_number));
  }
  sink.blocked(plan, esc, expiry);
  return Verdict::Blocked;
}

}  // namespace quellis
