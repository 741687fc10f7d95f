/*
 * Counts hits per address and rule for sliding-window threshold rules, within a bounded number of
 * addresses. Each address is a slot in a slab of 4096-slot chunks, found through an open-addressed
 * index of entries that pair a slot number with 32 hash bits, and linked in a list ordered by last
 * hit. evaluate finds or inserts the address, adds one hit per matching rule and counts the window
 * by binary search. Eviction and prune_hits unlink a slot and then erase it onto a free list
 * threaded through `newer`.
 */
#include "engine/rule_hits.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/log.hpp"
#include "common/seeded_hash.hpp"
#include "engine/ip_text.hpp"

namespace quellis {
namespace {

// Evictions are reported at most this often.
constexpr std::chrono::seconds EVICTION_REPORT_INTERVAL{60};

}  // namespace

// Every hash_of result mixes in this seed, so index positions do not depend on the address alone.
RuleHits::RuleHits() : m_seed(random_hash_seed()) {}

// Dotted IPv4 fills the first four of the 16 bytes, and IPv6 with an optional "/1" to "/128"
// becomes V6; anything else stays Text. The key's text views `address`, so that string must
// outlive the key.
RuleHits::Key RuleHits::key_of(std::string_view address) {
  Key key;
  key.text = address;
  if (const auto v4 = parse_ipv4(address)) {
    std::copy(v4->begin(), v4->end(), key.bytes.begin());
    key.kind = Kind::V4;
    return key;
  }
  std::string_view host = address;
  unsigned prefix = 0;
  if (const auto slash = address.find('/'); slash != std::string_view::npos) {
    const std::string_view digits = address.substr(slash + 1);
    // Refusing a leading zero rules out "/0" and "/064", so each prefix has one spelling and
    // prefix 0 keeps meaning "no slash".
    if (digits.empty() || digits.size() > 3 || digits[0] == '0') return key;
    for (const char c : digits) {
      if (c < '0' || c > '9') return key;
      prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    }
    if (prefix > 128) return key;
    host = address.substr(0, slash);
  }
  const auto v6 = parse_ipv6(host);
  // Only the one text that formats back identically is stored binary, so two different
  // texts never share an entry.
  if (!v6 || format_ipv6(*v6) != host) return key;
  key.bytes = *v6;
  key.kind = Kind::V6;
  key.prefix = static_cast<std::uint8_t>(prefix);
  return key;
}

// A Text key rebuilt here views the string in m_texts, so it is valid only until erase removes
// that entry.
RuleHits::Key RuleHits::key_of_slot(std::uint32_t slot) const {
  const Slot& s = at(slot);
  Key key;
  key.bytes = s.bytes;
  key.kind = s.kind;
  key.prefix = s.prefix;
  if (s.kind == Kind::Text) key.text = m_texts.at(slot);
  return key;
}

// The tag puts kind and prefix in the top 16 bits, so the same bytes as V4 and as V6, or one
// address under two prefixes, hash apart.
std::uint64_t RuleHits::hash_of(const Key& key) const {
  if (key.kind == Kind::Text) return hash_mix(std::hash<std::string_view>{}(key.text) ^ m_seed);
  std::uint64_t lo = 0, hi = 0;
  std::memcpy(&lo, key.bytes.data(), 8);
  std::memcpy(&hi, key.bytes.data() + 8, 8);
  const std::uint64_t tag = (static_cast<std::uint64_t>(key.kind) << 8) | key.prefix;
  return hash_mix(hash_mix(lo ^ m_seed) ^ hi ^ (tag << 48));
}

bool RuleHits::matches(std::uint32_t slot, const Key& key) const {
  const Slot& s = at(slot);
  if (s.kind != key.kind) return false;
  if (key.kind == Kind::Text) return m_texts.at(slot) == key.text;
  return s.prefix == key.prefix && s.bytes == key.bytes;
}

// The empty check avoids a mask of zero minus one. The copy in m_prefetched_text keeps the cached
// key's view alive, and evaluate reuses the key only for an equal address.
void RuleHits::prefetch(std::string_view ip) {
  if (m_index.empty()) return;
  m_prefetched_text.assign(ip);
  m_prefetched_key = key_of(m_prefetched_text);
  m_prefetched_hash = hash_of(m_prefetched_key);
  m_has_prefetched = true;
  __builtin_prefetch(&m_index[static_cast<std::uint32_t>(m_prefetched_hash) & (m_index.size() - 1)]);
}

// Probing starts at the low 32 hash bits under the mask and stops at the first EMPTY. The index
// stays at most half full, so an EMPTY always exists, and stored hash bits reject most entries
// without reading their slot.
std::uint32_t RuleHits::find(const Key& key, std::uint64_t hash) const {
  if (m_index.empty()) return NONE;
  const std::size_t mask = m_index.size() - 1;
  const auto bits = static_cast<std::uint32_t>(hash);
  for (std::size_t pos = bits & mask;; pos = (pos + 1) & mask) {
    const std::uint64_t e = m_index[pos];
    if (e == EMPTY) return NONE;
    if (hash_bits(e) == bits && matches(slot_of(e), key)) return slot_of(e);
  }
}

// Doubling from a minimum of 64 keeps the size a power of two for the masks; entries are re-placed
// from their stored hash bits alone.
void RuleHits::grow_index() {
  std::vector<std::uint64_t> old = std::move(m_index);
  m_index.assign(std::max<std::size_t>(old.size() * 2, 64), EMPTY);
  const std::size_t mask = m_index.size() - 1;
  for (const std::uint64_t e : old) {
    if (e == EMPTY) continue;
    std::size_t pos = hash_bits(e) & mask;
    while (m_index[pos] != EMPTY) pos = (pos + 1) & mask;
    m_index[pos] = e;
  }
}

std::uint32_t RuleHits::insert(const Key& key, std::uint64_t hash) {
  // With 64 entries and 32 addresses, one more gives 66 > 64 and the index grows to 128. The first
  // insert grows the empty index to 64.
  if ((m_count + 1) * 2 > m_index.size()) grow_index();
  std::uint32_t slot = m_free;
  if (slot != NONE) {
    m_free = at(slot).newer;
  } else {
    // Chunks are full once the number of slots made reaches chunks × 4096. Existing chunks never
    // move, so Slot references survive an insert.
    if ((m_slots_made >> CHUNK_BITS) == m_chunks.size()) {
      m_chunks.push_back(std::make_unique<Slot[]>(std::size_t{1} << CHUNK_BITS));
    }
    slot = m_slots_made++;
  }
  Slot& s = at(slot);
  s = Slot{};
  s.bytes = key.bytes;
  s.kind = key.kind;
  s.prefix = key.prefix;
  if (key.kind == Kind::Text) m_texts.emplace(slot, std::string(key.text));
  const std::size_t mask = m_index.size() - 1;
  std::size_t pos = static_cast<std::uint32_t>(hash) & mask;
  while (m_index[pos] != EMPTY) pos = (pos + 1) & mask;
  m_index[pos] = entry(slot, hash);
  ++m_count;
  // The next new address takes the free slot: under a flood that is the next event's.
  if (m_free != NONE) __builtin_prefetch(&at(m_free));
  return slot;
}

// The caller unlinks first, because erase reuses `newer` for the free list. The entry is found
// from the slot's recomputed home.
void RuleHits::erase(std::uint32_t slot) {
  const std::size_t mask = m_index.size() - 1;
  std::size_t hole = static_cast<std::uint32_t>(hash_of(key_of_slot(slot))) & mask;
  while (slot_of(m_index[hole]) != slot) hole = (hole + 1) & mask;
  // Backward shift: pull later entries of the run into the hole unless that would put
  // them before their home position.
  for (std::size_t next = (hole + 1) & mask; m_index[next] != EMPTY; next = (next + 1) & mask) {
    const std::size_t home = hash_bits(m_index[next]) & mask;
    // An entry stays when its home lies cyclically in (hole, next]. With hole 10 and next 12, home
    // 11 stays and home 9 moves into the hole; with hole 62 and next 1, homes 63, 0 and 1 stay.
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    m_index[hole] = m_index[next];
    hole = next;
  }
  m_index[hole] = EMPTY;
  Slot& s = at(slot);
  if (s.more != NONE) {
    std::vector<Hit>().swap(m_more_hits[s.more]);
    m_more_free.push_back(s.more);
  }
  if (s.kind == Kind::Text) m_texts.erase(slot);
  s = Slot{};
  s.newer = m_free;
  m_free = slot;
  --m_count;
}

// The span points into the slot or m_more_hits, so it holds only until the table next changes.
std::span<const RuleHits::Hit> RuleHits::hits_of(const Slot& s) const {
  if (s.more != NONE) return m_more_hits[s.more];
  if (s.has_first) return {&s.first, 1};
  return {};
}

// The second hit moves the inline one into a pooled vector and then goes through the ordered
// insert below.
void RuleHits::add_hit(Slot& s, Hit hit) {
  if (s.more == NONE && !s.has_first) {
    s.first = hit;
    s.has_first = true;
    return;
  }
  if (s.more == NONE) {
    std::uint32_t more = 0;
    if (!m_more_free.empty()) {
      more = m_more_free.back();
      m_more_free.pop_back();
    } else {
      more = static_cast<std::uint32_t>(m_more_hits.size());
      m_more_hits.emplace_back();
    }
    m_more_hits[more].reserve(4);
    m_more_hits[more].push_back(s.first);
    s.more = more;
    s.has_first = false;
  }
  auto& hits = m_more_hits[s.more];
  // In order almost always; a clock that stepped back, or a second rule, inserts inside.
  if (!(hit < hits.back())) {
    hits.push_back(hit);
  } else {
    // Rule numbers order first: with [(0,100),(1,50)], a new (0,120) goes before (1,50).
    hits.insert(std::upper_bound(hits.begin(), hits.end(), hit), hit);
  }
}

// Drops every rule's hits at or before `cutoff`. Capacity is shrunk when it exceeds twice the size
// plus 8, e.g. 10 hits in room for 40.
void RuleHits::drop_hits_until(std::uint32_t slot, TimePoint::rep cutoff) {
  Slot& s = at(slot);
  if (s.more == NONE) {
    if (s.has_first && s.first.time <= cutoff) s.has_first = false;
    return;
  }
  auto& hits = m_more_hits[s.more];
  std::erase_if(hits, [cutoff](const Hit& h) { return h.time <= cutoff; });
  if (hits.size() > 1) {
    if (hits.capacity() > 2 * hits.size() + 8) hits.shrink_to_fit();
    return;
  }
  // One hit or none left: back inline, and the list goes.
  s.has_first = !hits.empty();
  if (s.has_first) s.first = hits.front();
  std::vector<Hit>().swap(hits);
  m_more_free.push_back(s.more);
  s.more = NONE;
}

// Numbers follow first-seen order and are never removed, not even by clear().
std::uint32_t RuleHits::rule_number(const std::string& rule_id) {
  if (const auto it = m_rule_index.find(std::string_view(rule_id)); it != m_rule_index.end()) {
    return it->second;
  }
  const auto index = static_cast<std::uint32_t>(m_rule_names.size());
  m_rule_names.push_back(rule_id);
  m_rule_index.emplace(rule_id, index);
  return index;
}

std::optional<std::uint32_t> RuleHits::find_rule(std::string_view rule_id) const {
  const auto it = m_rule_index.find(rule_id);
  if (it == m_rule_index.end()) return std::nullopt;
  return it->second;
}

void RuleHits::unlink(std::uint32_t slot) {
  Slot& s = at(slot);
  (s.older != NONE ? at(s.older).newer : m_oldest) = s.newer;
  (s.newer != NONE ? at(s.newer).older : m_newest) = s.older;
  s.older = s.newer = NONE;
}

void RuleHits::link_newest(std::uint32_t slot) {
  Slot& s = at(slot);
  s.older = m_newest;
  s.newer = NONE;
  (m_newest != NONE ? at(m_newest).newer : m_oldest) = slot;
  m_newest = slot;
}

void RuleHits::evict_oldest(TimePoint now) {
  const std::uint32_t victim = m_oldest;
  if (victim == NONE) return;
  unlink(victim);
  erase(victim);
  ++m_evicted_total;
  ++m_evicted_unreported;
  report_evictions(now);
}

void RuleHits::report_evictions(TimePoint now) {
  if (m_evicted_unreported == 0) return;
  // The first report, and any report after the clock moved behind the last one, is logged at once.
  if (m_last_report && now - *m_last_report < EVICTION_REPORT_INTERVAL &&
      now >= *m_last_report) {
    return;
  }
  log::daemon()->warn("Hit table full: evicted {} addresses (limit {})", m_evicted_unreported,
                      m_max_addresses);
  m_evicted_unreported = 0;
  m_last_report = now;
}

void RuleHits::set_max_tracked_addresses(std::size_t max) {
  // With the limit at least 1 and m_count above it, m_oldest is never NONE here. These evictions
  // are not logged until the next report.
  m_max_addresses = std::max<std::size_t>(max, 1);
  while (m_count > m_max_addresses) {
    const std::uint32_t victim = m_oldest;
    unlink(victim);
    erase(victim);
    ++m_evicted_total;
    ++m_evicted_unreported;
  }
}

std::optional<Decision> RuleHits::evaluate(const SecurityEvent& event, std::span<const Rule> rules,
                                           TimePoint now) {
  return evaluate(event, rules, {}, now);
}

// The address is looked up only at the first rule listing the type, so an event no rule counts
// leaves the table untouched. Rules after the one that reaches its threshold get no hit.
std::optional<Decision> RuleHits::evaluate(const SecurityEvent& event, std::span<const Rule> rules,
                                           std::span<const std::uint32_t> ids, TimePoint now) {
  const std::string& type = event.type;
  const TimePoint::rep t = now.time_since_epoch().count();
  std::uint32_t slot = NONE;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule& rule = rules[i];
    if (std::find(rule.events.begin(), rule.events.end(), type) == rule.events.end()) {
      continue;
    }
    if (slot == NONE) {
      Key key;
      std::uint64_t hash = 0;
      if (m_has_prefetched && m_prefetched_text == event.ip) {
        key = m_prefetched_key;
        // Pointing the cached key at the event's own string keeps it valid whatever later happens
        // to the cache.
        key.text = event.ip;
        hash = m_prefetched_hash;
      } else {
        key = key_of(event.ip);
        hash = hash_of(key);
      }
      m_has_prefetched = false;
      slot = find(key, hash);
      if (slot == NONE) {
        while (m_count >= m_max_addresses) evict_oldest(now);
        slot = insert(key, hash);
        link_newest(slot);
      } else if (m_newest != slot) {
        unlink(slot);
        link_newest(slot);
      }
    }
    // A precomputed id must equal rule_number of the same rule; otherwise hits land under another
    // rule.
    const Hit hit{i < ids.size() ? ids[i] : rule_number(rule.rule_id), t};
    add_hit(at(slot), hit);
    const auto hits = hits_of(at(slot));
    const auto window = std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::seconds(rule.window_seconds));
    // The lower edge is included, and so is every later hit. With a 60 s window, hits at now-60 s,
    // now-30 s and now count 3, and hits stamped after now also count.
    const auto from = std::lower_bound(hits.begin(), hits.end(), Hit{hit.rule, t - window.count()});
    const auto to = std::upper_bound(
        from, hits.end(), Hit{hit.rule, std::numeric_limits<TimePoint::rep>::max()});
    const auto count = static_cast<std::size_t>(to - from);
    if (count >= rule.threshold) {
      Decision decision;
      decision.action = rule.action;
      decision.ip = event.ip;
      decision.rule_id = rule.rule_id;
      // Actuation reads the ttl as a signed 32-bit number; a larger one would turn negative.
      decision.ttl_seconds = std::min<std::uint32_t>(rule.ttl_seconds, 2147483647U);
      decision.evidence = nlohmann::json{
          {"count", count}, {"threshold", rule.threshold}, {"window", rule.window_seconds}};
      return decision;
    }
  }
  return std::nullopt;
}

// Visits every address. `newer` is read before erase reuses it, and an address with hits left
// keeps its list position.
void RuleHits::prune_hits(TimePoint now) {
  const TimePoint::rep cutoff =
      (now - std::chrono::duration_cast<TimePoint::duration>(HIT_RETENTION)).time_since_epoch().count();
  for (std::uint32_t slot = m_oldest; slot != NONE;) {
    const std::uint32_t next = at(slot).newer;
    // Addresses are linked in order of their last hit, not of their place in memory.
    if (next != NONE) __builtin_prefetch(&at(next));
    drop_hits_until(slot, cutoff);
    if (hits_of(at(slot)).empty()) {
      unlink(slot);
      erase(slot);
    }
    slot = next;
  }
  report_evictions(now);
}

std::size_t RuleHits::key_count() const {
  std::size_t keys = 0;
  for (std::uint32_t slot = m_oldest; slot != NONE; slot = at(slot).newer) {
    const auto hits = hits_of(at(slot));
    for (std::size_t i = 0; i < hits.size(); ++i) {
      if (i == 0 || hits[i].rule != hits[i - 1].rule) ++keys;
    }
  }
  return keys;
}

// Counts every held hit of the rule whatever its time; an unknown rule returns 0 before the
// address is hashed.
std::size_t RuleHits::hit_count(std::string_view rule_id, std::string_view ip) const {
  const auto rule = find_rule(rule_id);
  if (!rule) return 0;
  const Key key = key_of(ip);
  const std::uint32_t slot = find(key, hash_of(key));
  if (slot == NONE) return 0;
  const auto hits = hits_of(at(slot));
  const auto from = std::lower_bound(hits.begin(), hits.end(),
                                     Hit{*rule, std::numeric_limits<TimePoint::rep>::min()});
  const auto to = std::upper_bound(from, hits.end(),
                                   Hit{*rule, std::numeric_limits<TimePoint::rep>::max()});
  return static_cast<std::size_t>(to - from);
}

std::size_t RuleHits::window_count(std::string_view rule_id, std::string_view ip, TimePoint now,
                                  std::uint32_t window_seconds) const {
  const auto rule = find_rule(rule_id);
  if (!rule) return 0;
  const Key key = key_of(ip);
  const std::uint32_t slot = find(key, hash_of(key));
  if (slot == NONE) return 0;
  const auto hits = hits_of(at(slot));
  const auto window =
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(window_seconds));
  const auto from =
      std::lower_bound(hits.begin(), hits.end(), Hit{*rule, now.time_since_epoch().count() - window.count()});
  const auto to = std::upper_bound(from, hits.end(), Hit{*rule, std::numeric_limits<TimePoint::rep>::max()});
  return static_cast<std::size_t>(to - from);
}

std::size_t RuleHits::hit_count(std::string_view key) const {
  // Rule identifiers and IPv6 addresses may both hold colons: try every split.
  for (std::size_t p = key.find(':'); p != std::string_view::npos; p = key.find(':', p + 1)) {
    // The first split with a nonzero count wins. "a:b:2001:db8::1" tries rule "a" first, then rule
    // "a:b" with address "2001:db8::1", and so on.
    if (const std::size_t n = hit_count(key.substr(0, p), key.substr(p + 1)); n > 0) return n;
  }
  return 0;
}

// Rule numbering, the limit, the eviction counters and the last report time are kept.
void RuleHits::clear() {
  m_has_prefetched = false;
  m_chunks.clear();
  m_slots_made = 0;
  m_free = NONE;
  m_count = 0;
  m_index.clear();
  m_texts.clear();
  m_more_hits.clear();
  m_more_free.clear();
  m_oldest = m_newest = NONE;
}

}  // namespace quellis
