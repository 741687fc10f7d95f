/*
 * Tracks multi-stage correlation rules per source. compile_correlation_rule turns each JSON rule
 * into stages; process, under one mutex, keys each event by source_key, advances this source's
 * chain for each rule or starts one when the first stage matches, and returns the first completed
 * match. Chains live in per-address vectors in m_addresses and in m_lru, a list in order of last
 * advance; each Chain holds its list iterator and each list entry holds the address and rule
 * index, so store_locked, erase_locked and sweep_locked keep both in step. Chains are evicted
 * oldest first at m_max_chains and swept after CORRELATION_CHAIN_TIMEOUT.
 */
#include "correlation/correlation_engine.hpp"

#include "engine/source_key.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "rule_loader/duration.hpp"

namespace quellis {
namespace {

// Whole seconds from `from` to `to`, fractions dropped (600.9 s count as 600).
std::int64_t whole_seconds(TimePoint from, TimePoint to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

// A string goes through parse_duration; an unsigned number up to UINT32_MAX is taken as seconds
// (`ttl: 3600` is 3600); a negative, fractional or larger number, or any other type, gives the
// default.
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

// A missing rule_id leaves it empty, a missing action gives "alert", and a missing or non-array
// sequence gives no stages; process skips such a rule.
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

// Mappings that do not compile are dropped; m_last_cleanup starts at `now`, so the first sweep
// waits a full interval.
CorrelationEngine::CorrelationEngine(const std::vector<nlohmann::json>& rules, TimePoint now,
                                     std::size_t max_chains, unsigned ipv6_prefix)
    : m_max_chains(max_chains), m_ipv6_prefix(ipv6_prefix), m_last_cleanup(now) {
  for (const nlohmann::json& mapping : rules) {
    if (std::optional<CompiledCorrelationRule> rule = compile_correlation_rule(mapping)) {
      m_rules.push_back(std::move(*rule));
    }
  }
}

// A linear scan; there is at most one chain per rule for an address, since process stores a chain
// only when this returns null.
CorrelationEngine::Chain* CorrelationEngine::find_rule_chain(AddressChains* address,
                                                             std::size_t rule) {
  if (address == nullptr) {
    return nullptr;
  }
  for (Chain& chain : address->chains) {
    if (chain.rule == rule) {
      return &chain;
    }
  }
  return nullptr;
}

std::optional<CorrelationMatch> CorrelationEngine::process(const SecurityEvent& event,
                                                           TimePoint now) {
  const std::lock_guard lock(m_mutex);
  // Strictly more whole seconds than the interval: with an interval of 60, 60.9 s does not sweep,
  // 61 s does.
  if (whole_seconds(m_last_cleanup, now) > CORRELATION_SWEEP_INTERVAL.count()) {
    sweep_locked(now);
    m_last_cleanup = now;
  }
  // Keyed as the rules count sources: an attacker rotating through one IPv6 network is
  // one source to a chain as to a threshold.
  const std::string key = event.ip.empty() ? std::string(UNKNOWN_ADDRESS) : source_key(event.ip, m_ipv6_prefix);
  const std::string_view ip = key;
  const auto found = m_addresses.find(ip);
  // The same pointer serves all rules; store_locked updates it through its reference when it
  // creates or erases this entry.
  AddressChains* address = found == m_addresses.end() ? nullptr : &found->second;

  // Rules are tried in order; the first to complete returns, so later rules never see this event.
  for (std::size_t r = 0; r < m_rules.size(); ++r) {
    const CompiledCorrelationRule& rule = m_rules[r];
    if (rule.stages.empty()) {
      continue;
    }
    if (Chain* chain = find_rule_chain(address, r)) {
      ChainState& state = chain->state;
      const Stage& stage = rule.stages[state.stage];
      // A chain past its time limit is not restarted here: it ignores the address until
      // the sweep removes it.
      if (stage.within_seconds && *stage.within_seconds < whole_seconds(state.last_event_at, now)) {
        continue;
      }
      // Captures are passed so a later stage can require a value captured by an earlier one.
      if (!stage_matches(stage, event, state.captures, m_ipv6_prefix)) {
        continue;
      }
      state.events.push(event);
      state.last_event_at = now;
      ++state.stage_count;
      apply_captures(stage, event, state.captures);
      // Moves this chain to the list's end, keeping the front the least recently advanced.
      m_lru.splice(m_lru.end(), m_lru, chain->lru);
      // `need` is how many matching events a stage takes: with need 3, the third match moves on.
      if (state.stage_count < stage.need) {
        continue;
      }
      if (state.stage + 1 == rule.stages.size()) {
        // The match is built before erasing, because erase_locked moves vector elements and
        // `state` refers into the vector.
        CorrelationMatch match = build_match(rule, state);
        erase_locked(address, r);
        return match;
      }
      ++state.stage;
      state.stage_count = 0;
      continue;
    }

    const Stage& first = rule.stages.front();
    // The first stage sees no captures, as a new chain has none.
    if (!stage_matches(first, event, Captures{}, m_ipv6_prefix)) {
      continue;
    }
    ChainState state;
    state.events.push(event);
    state.started_at = now;
    state.last_event_at = now;
    state.stage_count = 1;
    apply_captures(first, event, state.captures);
    // Three cases: a first stage needing more events is stored at stage 0 with count 1; a
    // one-stage rule needing one event matches at once without storing; otherwise the chain is
    // stored already at stage 1.
    if (1 < first.need) {
      store_locked(address, ip, r, std::move(state), now);
    } else if (rule.stages.size() == 1) {
      return build_match(rule, state);
    } else {
      state.stage = 1;
      state.stage_count = 0;
      store_locked(address, ip, r, std::move(state), now);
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
    // Taken before erasing, since erase invalidates `entry`.
    const auto next = std::next(entry);
    const Chain* chain = find_rule_chain(entry->address, entry->rule);
    // A chain whose last event is exactly the timeout old is removed.
    if (now - chain->state.last_event_at >= CORRELATION_CHAIN_TIMEOUT) {
      erase_locked(entry->address, entry->rule);
    }
    entry = next;
  }
  // A map emptied after a flood still holds its bucket array; give it back.
  if (m_addresses.empty() && m_addresses.bucket_count() > 64) {
    AddressMap().swap(m_addresses);
  }
}

// With a limit of 0 nothing is stored and the dropped chain counts as one eviction. Otherwise the
// front of the list is evicted until there is room: at limit 2 with 2 chains, one is evicted, then
// this one is added.
void CorrelationEngine::store_locked(AddressChains*& address, std::string_view ip,
                                     std::size_t rule, ChainState state, TimePoint now) {
  if (m_max_chains == 0) {
    note_evictions_locked(1, now);
    return;
  }
  std::uint64_t evicted = 0;
  while (m_lru.size() >= m_max_chains) {
    const LruEntry oldest = m_lru.front();
    // The oldest chain may be another rule's chain for this very address.
    if (erase_locked(oldest.address, oldest.rule) && oldest.address == address) {
      address = nullptr;
    }
    ++evicted;
  }
  if (evicted > 0) {
    note_evictions_locked(evicted, now);
  }
  if (address == nullptr) {
    const auto it = m_addresses.emplace(std::string(ip), AddressChains{}).first;
    // The chains keep a pointer to the map key; unordered_map keeps element addresses across
    // rehashing, so it stays valid until this entry is erased.
    it->second.ip = &it->first;
    address = &it->second;
  }
  Chain& chain = address->chains.emplace_back(Chain{rule, std::move(state), {}});
  m_lru.push_back(LruEntry{address, rule});
  // The iterator is set after push_back so erase_locked can unlink the chain in constant time.
  chain.lru = std::prev(m_lru.end());
}

// Removes by moving the last chain into the hole; the moved chain carries its own list iterator
// and list entries name chains by rule, not position, so nothing else changes. Returns true when
// the address entry went with it.
bool CorrelationEngine::erase_locked(AddressChains* address, std::size_t rule) {
  Chain* chain = find_rule_chain(address, rule);
  m_lru.erase(chain->lru);
  if (chain != &address->chains.back()) {
    *chain = std::move(address->chains.back());
  }
  address->chains.pop_back();
  if (!address->chains.empty()) {
    return false;
  }
  // The key string is reached through `ip` and destroyed by this erase, so nothing reads `address`
  // afterwards.
  m_addresses.erase(m_addresses.find(*address->ip));
  return true;
}

// Totals are kept for evicted_total; the warning reports the count since the last warning and
// comes at most once per EVICTION_WARN_INTERVAL.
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
  // The duration runs from the first event to the last, in whole seconds; captures are copied into
  // an ordered map.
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
  // One list entry per live chain, so the list size is the chain count.
  return m_lru.size();
}

std::optional<ChainState> CorrelationEngine::find_chain(std::size_t rule_index,
                                                        std::string_view ip) const {
  const std::lock_guard lock(m_mutex);
  // Looked up by the stored key, so an IPv6 caller must pass the source_key form for the
  // configured prefix, not the raw address; the state returned is a copy.
  const auto found = m_addresses.find(ip);
  if (found == m_addresses.end()) {
    return std::nullopt;
  }
  for (const Chain& chain : found->second.chains) {
    if (chain.rule == rule_index) {
      return chain.state;
    }
  }
  return std::nullopt;
}

std::uint64_t CorrelationEngine::evicted_total() const {
  const std::lock_guard lock(m_mutex);
  return m_evicted_total;
}

}  // namespace quellis
