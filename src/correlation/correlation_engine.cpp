#include "correlation/correlation_engine.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "rule_loader/duration.hpp"

namespace quellis {
namespace {

// Whole seconds from `from` to `to`, fractions dropped (600.9 s count as 600).
std::int64_t whole_seconds(TimePoint from, TimePoint to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

std::uint32_t read_ttl(const nlohmann::json& mapping) {
  const auto it = mapping.find("ttl");
  if (it == mapping.end()) {
    return DEFAULT_CORRELATION_TTL;
  }
  if (it->is_string()) {
    return parse_duration(it->get_ref<const std::string&>());
  }
  // A bare number is what its text would say: that many seconds.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= UINT32_MAX) {
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  return DEFAULT_CORRELATION_TTL;
}

}  // namespace

std::optional<CompiledCorrelationRule> compile_correlation_rule(const nlohmann::json& mapping) {
  if (!mapping.is_object()) {
    return std::nullopt;
  }
  if (const auto type = mapping.find("type");
      type == mapping.end() || !type->is_string() || *type != "correlation") {
    return std::nullopt;
  }
  CompiledCorrelationRule rule;
  if (const auto id = mapping.find("rule_id"); id != mapping.end() && id->is_string()) {
    rule.rule_id = id->get<std::string>();
  }
  const auto action = mapping.find("action");
  rule.action = action != mapping.end() && action->is_string() ? action->get<std::string>() : "alert";
  rule.ttl_seconds = read_ttl(mapping);
  if (const auto sequence = mapping.find("sequence");
      sequence != mapping.end() && sequence->is_array()) {
    for (const nlohmann::json& stage : *sequence) {
      rule.stages.push_back(compile_stage(stage));
    }
  }
  return rule;
}

CorrelationEngine::CorrelationEngine(const std::vector<nlohmann::json>& rules, TimePoint now,
                                     std::size_t max_chains)
    : m_max_chains(max_chains), m_last_cleanup(now) {
  for (const nlohmann::json& mapping : rules) {
    if (std::optional<CompiledCorrelationRule> rule = compile_correlation_rule(mapping)) {
      m_rules.push_back(std::move(*rule));
    }
  }
  m_chains.resize(m_rules.size());
}

std::optional<CorrelationMatch> CorrelationEngine::process(const SecurityEvent& event,
                                                           TimePoint now) {
  const std::lock_guard lock(m_mutex);
  if (whole_seconds(m_last_cleanup, now) > CORRELATION_SWEEP_INTERVAL.count()) {
    sweep_locked(now);
    m_last_cleanup = now;
  }
  const std::string_view ip = event.ip.empty() ? UNKNOWN_ADDRESS : std::string_view(event.ip);

  for (std::size_t r = 0; r < m_rules.size(); ++r) {
    const CompiledCorrelationRule& rule = m_rules[r];
    if (rule.stages.empty()) {
      continue;
    }
    ChainMap& chains = m_chains[r];
    if (const auto it = chains.find(ip); it != chains.end()) {
      Chain& chain = it->second;
      ChainState& state = chain.state;
      const Stage& stage = rule.stages[state.stage];
      // A chain past its time limit is not restarted here: it ignores the address until
      // the sweep removes it.
      if (stage.within_seconds && *stage.within_seconds < whole_seconds(state.last_event_at, now)) {
        continue;
      }
      if (!stage_matches(stage, event, state.captures)) {
        continue;
      }
      state.events.push(event);
      state.last_event_at = now;
      ++state.stage_count;
      apply_captures(stage, event, state.captures);
      m_lru.splice(m_lru.end(), m_lru, chain.lru);
      if (state.stage_count < stage.need) {
        continue;
      }
      if (state.stage + 1 == rule.stages.size()) {
        CorrelationMatch match = build_match(rule, state);
        erase_locked(r, it);
        return match;
      }
      ++state.stage;
      state.stage_count = 0;
      continue;
    }

    const Stage& first = rule.stages.front();
    if (!stage_matches(first, event, Captures{})) {
      continue;
    }
    ChainState state;
    state.events.push(event);
    state.started_at = now;
    state.last_event_at = now;
    state.stage_count = 1;
    apply_captures(first, event, state.captures);
    if (1 < first.need) {
      store_locked(r, ip, std::move(state), now);
    } else if (rule.stages.size() == 1) {
      return build_match(rule, state);
    } else {
      state.stage = 1;
      state.stage_count = 0;
      store_locked(r, ip, std::move(state), now);
    }
  }
  return std::nullopt;
}

void CorrelationEngine::cleanup(TimePoint now) {
  const std::lock_guard lock(m_mutex);
  sweep_locked(now);
}

void CorrelationEngine::sweep_locked(TimePoint now) {
  // A full pass: the list is in matching order, which is last-event order only while the
  // wall clock never steps back, and the sweep must not miss a chain when it did.
  for (auto entry = m_lru.begin(); entry != m_lru.end();) {
    const auto next = std::next(entry);
    if (now - entry->node->second.state.last_event_at >= CORRELATION_CHAIN_TIMEOUT) {
      ChainMap& chains = m_chains[entry->rule];
      erase_locked(entry->rule, chains.find(entry->node->first));
    }
    entry = next;
  }
  // A map emptied after a flood still holds its bucket array; give it back.
  for (ChainMap& chains : m_chains) {
    if (chains.empty() && chains.bucket_count() > 64) {
      ChainMap().swap(chains);
    }
  }
}

void CorrelationEngine::store_locked(std::size_t rule, std::string_view ip, ChainState state,
                                     TimePoint now) {
  if (m_max_chains == 0) {
    note_evictions_locked(1, now);
    return;
  }
  std::uint64_t evicted = 0;
  while (m_lru.size() >= m_max_chains) {
    const LruEntry oldest = m_lru.front();
    erase_locked(oldest.rule, m_chains[oldest.rule].find(oldest.node->first));
    ++evicted;
  }
  if (evicted > 0) {
    note_evictions_locked(evicted, now);
  }
  const auto [it, inserted] = m_chains[rule].emplace(std::string(ip), Chain{std::move(state), {}});
  m_lru.push_back(LruEntry{rule, &*it});
  it->second.lru = std::prev(m_lru.end());
}

void CorrelationEngine::erase_locked(std::size_t rule, ChainMap::iterator it) {
  m_lru.erase(it->second.lru);
  m_chains[rule].erase(it);
}

void CorrelationEngine::note_evictions_locked(std::uint64_t count, TimePoint now) {
  m_evicted_total += count;
  m_evicted_unreported += count;
  // A flood of new addresses evicts on every event; one line a minute says enough.
  if (m_last_eviction_warning && now - *m_last_eviction_warning < EVICTION_WARN_INTERVAL) {
    return;
  }
  log::daemon()->warn("Correlation chain limit {} reached: {} chains with the oldest last event evicted",
                      m_max_chains, m_evicted_unreported);
  m_evicted_unreported = 0;
  m_last_eviction_warning = now;
}

CorrelationMatch CorrelationEngine::build_match(const CompiledCorrelationRule& rule,
                                                const ChainState& chain) const {
  CorrelationMatch match;
  match.rule_id = rule.rule_id;
  match.events = chain.events.unpack();
  match.action = rule.action;
  match.explanation = fmt::format("Correlation matched ({} events)", match.events.size());
  match.captures = std::map<std::string, std::string>(chain.captures.begin(), chain.captures.end());
  match.duration_seconds = whole_seconds(chain.started_at, chain.last_event_at);
  match.ttl_seconds = rule.ttl_seconds;
  return match;
}

std::size_t CorrelationEngine::chain_count() const {
  const std::lock_guard lock(m_mutex);
  return m_lru.size();
}

std::optional<ChainState> CorrelationEngine::find_chain(std::size_t rule_index,
                                                        std::string_view ip) const {
  const std::lock_guard lock(m_mutex);
  if (rule_index >= m_chains.size()) {
    return std::nullopt;
  }
  const auto it = m_chains[rule_index].find(ip);
  if (it == m_chains[rule_index].end()) {
    return std::nullopt;
  }
  return it->second.state;
}

std::uint64_t CorrelationEngine::evicted_total() const {
  const std::lock_guard lock(m_mutex);
  return m_evicted_total;
}

}  // namespace quellis
