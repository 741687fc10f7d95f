#include "circuit_breaker/circuit_breaker.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <system_error>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/log.hpp"
#include "common/time_text.hpp"

namespace quellis {
namespace {

constexpr std::string_view STATE_FILE = "circuit_breaker.json";

// Wall-clock seconds with fraction; a clock before the epoch reads as the epoch.
double epoch_seconds(TimePoint now) {
  const double s = std::chrono::duration<double>(now.time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

TimePoint from_epoch_seconds(double seconds) {
  // Microseconds: a double holds no more at today's epoch values, and finer digits would
  // only show rounding noise in the RFC 3339 text.
  const auto us = std::chrono::microseconds(std::llround(seconds * 1e6));
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(us));
}

double one_decimal(double value) { return std::round(value * 10.0) / 10.0; }

void add_host(PendingEntry& entry, const std::string& host) {
  if (entry.hosts.size() < MAX_HOSTS_PER_ADDRESS &&
      std::find(entry.hosts.begin(), entry.hosts.end(), host) == entry.hosts.end()) {
    entry.hosts.push_back(host);
  }
}

// The records of an import in address order. The fleet directory holds up to
// max_tracked_imports files, and each pass checks every one of them against the tracked
// addresses: one merge of two sorted sequences instead of a tree lookup per record. File-name
// order is address order for every IPv4 address and most IPv6 ones, so the sort seldom runs.
std::vector<const FleetRecord*> by_address(const std::vector<FleetRecord>& records) {
  std::vector<const FleetRecord*> out;
  out.reserve(records.size());
  for (const FleetRecord& record : records) {
    out.push_back(&record);
  }
  const auto less = [](const FleetRecord* a, const FleetRecord* b) { return a->ip < b->ip; };
  if (!std::is_sorted(out.begin(), out.end(), less)) {
    std::stable_sort(out.begin(), out.end(), less);
  }
  return out;
}

// Moves `it` of a sorted map or set to the first key not below `key` (the keys asked for
// only grow): whether `key` is there.
template <typename It>
bool seek(It& it, It end, const std::string& key) {
  const auto key_of = [](const auto& item) -> const std::string& {
    if constexpr (std::is_same_v<std::decay_t<decltype(item)>, std::string>) {
      return item;
    } else {
      return item.first;
    }
  };
  while (it != end && key_of(*it) < key) {
    ++it;
  }
  return it != end && key_of(*it) == key;
}

}  // namespace

nlohmann::json PendingSummary::to_json() const {
  return {{"ip", ip},
          {"first_seen", first_seen},
          {"detections", detections},
          {"hosts", hosts},
          {"elapsed_minutes", elapsed_minutes},
          {"remaining_minutes", remaining_minutes}};
}

CircuitBreaker::CircuitBreaker(const Root& root, const Clock& clock, std::string host)
    : m_clock(clock),
      m_host(std::move(host)),
      m_config(load_breaker_config(root)),
      m_state_path(root.state_file(STATE_FILE)) {
  if (auto read = read_stamped(m_state_path)) {
    m_file_seen = read->stamp;
    if (auto parsed = parse_state(read->text)) {
      m_state = std::move(*parsed);
    }
  }
  if (m_config.fleet_sync && m_config.fleet_sync->enabled) {
    m_fleet = FleetSync::prepare(root, m_config.fleet_sync->directory, m_host);
  }
}

void CircuitBreaker::reload_if_changed() {
  const std::optional<FileStamp> now_on_disk = file_stamp(m_state_path);
  if (now_on_disk == m_file_seen) {
    return;
  }
  BreakerState fresh;
  std::optional<FileStamp> seen;
  if (now_on_disk) {
    auto read = read_stamped(m_state_path);
    if (!read) {
      return;  // try again before the next write; ours would replace it otherwise
    }
    seen = read->stamp;
    auto parsed = parse_state(read->text);
    if (!parsed) {
      // Not ours and not state: keep what we hold, and let our next write replace it.
      m_file_seen = seen;
      return;
    }
    fresh = std::move(*parsed);
  }
  // A file removed since we last saw it was removed on purpose (an operator's reset).
  std::scoped_lock lock(m_pending_mutex, m_propagated_mutex);
  m_state = std::move(fresh);
  m_file_seen = seen;
}

Result<> CircuitBreaker::save_locked() {
  std::string text;
  {
    std::scoped_lock lock(m_pending_mutex, m_propagated_mutex);
    text = serialize_state(m_state);
  }
  std::error_code ec;
  std::filesystem::create_directories(m_state_path.parent_path(), ec);
  if (ec) {
    return fail("cannot create {}: {}", m_state_path.parent_path().string(), ec.message());
  }
  QUELLIS_TRY_ASSIGN(const FileStamp stamp, replace_file(m_state_path, text, 0644));
  m_file_seen = stamp;
  ++m_saves;
  return {};
}

Result<> CircuitBreaker::save() {
  std::lock_guard io(m_io);
  return save_locked();
}

void CircuitBreaker::publish(const std::string& ip, std::string_view reason, TimePoint now) const {
  if (fleet_enabled()) {
    m_fleet->publish(ip, reason, now);
  }
}

PropagationDecision CircuitBreaker::check(const std::string& ip) {
  if (!m_config.propagation_enabled) {
    return {false, "Propagation disabled"};
  }
  std::lock_guard io(m_io);
  reload_if_changed();
  {
    std::lock_guard lock(m_propagated_mutex);
    if (m_state.propagated.contains(ip)) {
      return {false, "Already propagated"};
    }
  }
  const TimePoint now = m_clock.now();
  const double now_s = epoch_seconds(now);

  PropagationDecision decision;
  std::string_view approval;
  {
    std::scoped_lock lock(m_pending_mutex, m_propagated_mutex);
    const auto it = m_state.pending.find(ip);
    if (it == m_state.pending.end()) {
      m_state.pending.emplace(ip, PendingEntry{now_s, 1, {m_host}});
      decision = {false, fmt::format("Cooling period started ({}m)", m_config.cooling_period_minutes)};
    } else {
      PendingEntry& entry = it->second;
      ++entry.detections;
      add_host(entry, m_host);
      const double elapsed = (now_s - entry.first_seen) / 60.0;
      if (entry.hosts.size() >= m_config.min_detections) {
        decision = {true, fmt::format("Multiple hosts ({}) detected", entry.hosts.size())};
        approval = REASON_MULTI_HOST;
      } else if (elapsed >= m_config.cooling_period_minutes) {
        decision = {true, fmt::format("Cooling period elapsed ({:.1f}m)", elapsed)};
        approval = REASON_COOLING_ELAPSED;
      } else {
        decision = {false, fmt::format("Waiting: {:.1f}m remaining",
                                       m_config.cooling_period_minutes - elapsed)};
      }
      if (decision.allowed) {
        m_state.pending.erase(it);
        m_state.propagated.insert(ip);
      }
    }
  }
  // The in-memory state stays authoritative; a read-only state directory must not add a
  // line to every permanent block.
  if (auto saved = save_locked(); !saved) {
    log::circuit_breaker()->debug("Failed to save circuit breaker state: {}", saved.error().message);
  }
  if (decision.allowed) {
    publish(ip, approval, now);
  }
  return decision;
}

Result<> CircuitBreaker::approve(const std::string& ip) {
  std::lock_guard io(m_io);
  reload_if_changed();
  {
    std::scoped_lock lock(m_pending_mutex, m_propagated_mutex);
    m_state.pending.erase(ip);
    m_state.propagated.insert(ip);
  }
  QUELLIS_TRY(save_locked());
  publish(ip, REASON_ADMIN_OVERRIDE, m_clock.now());
  log::circuit_breaker()->warn("FORCE PROPAGATE: {} (admin override)", ip);
  return {};
}

Result<bool> CircuitBreaker::cancel(const std::string& ip) {
  std::lock_guard io(m_io);
  reload_if_changed();
  {
    std::lock_guard lock(m_pending_mutex);
    if (m_state.pending.erase(ip) == 0) {
      return false;
    }
  }
  QUELLIS_TRY(save_locked());
  log::circuit_breaker()->info("CANCELLED propagation: {}", ip);
  return true;
}

std::vector<PendingSummary> CircuitBreaker::pending_list() const {
  const double now_s = epoch_seconds(m_clock.now());
  std::vector<PendingSummary> out;
  std::lock_guard lock(m_pending_mutex);
  out.reserve(m_state.pending.size());
  for (const auto& [ip, entry] : m_state.pending) {
    const double elapsed = (now_s - entry.first_seen) / 60.0;
    PendingSummary s;
    s.ip = ip;
    s.first_seen = format_rfc3339_utc(from_epoch_seconds(entry.first_seen));
    s.detections = entry.detections;
    s.hosts = entry.hosts;
    s.elapsed_minutes = one_decimal(elapsed);
    s.remaining_minutes =
        one_decimal(std::max(0.0, static_cast<double>(m_config.cooling_period_minutes) - elapsed));
    out.push_back(std::move(s));
  }
  return out;
}

FleetImport CircuitBreaker::read_fleet() const {
  if (!fleet_enabled()) {
    FleetImport none;
    none.error = "fleet sync is not enabled";
    return none;
  }
  ImportSettings settings;
  settings.max_age_hours = m_config.fleet_sync->max_age_hours;
  {
    // Our own published files are skipped unread (a shared directory holds one per
    // address we propagated).
    std::lock_guard lock(m_propagated_mutex);
    for (const std::string& ip : m_state.propagated) {
      settings.own_files.insert(fleet_file_name(ip));
    }
  }
  std::lock_guard scan(m_scan);
  return m_scanner.scan(m_fleet->directory(), m_clock.now(), m_host, settings);
}

CircuitBreaker::ImportCandidates CircuitBreaker::import_candidates(const FleetImport& found) {
  std::lock_guard io(m_io);
  reload_if_changed();
  ImportCandidates out;
  std::lock_guard lock(m_pending_mutex);
  // Decided in address order, against the sorted marks; taken in file-name order.
  enum Verdict : std::uint8_t { Take, Handled, Unbanned };
  std::vector<std::uint8_t> verdicts(found.records.size(), Take);
  auto unbanned = m_state.unbanned.begin();
  auto mark = m_state.imported_at.begin();
  for (const FleetRecord* record : by_address(found.records)) {
    const auto i = static_cast<std::size_t>(record - found.records.data());
    if (seek(unbanned, m_state.unbanned.end(), record->ip)) {
      verdicts[i] = Unbanned;
    } else if (seek(mark, m_state.imported_at.end(), record->ip) && mark->second == record->timestamp) {
      verdicts[i] = Handled;
    }
  }
  for (std::size_t i = 0; i < found.records.size(); ++i) {
    if (verdicts[i] == Unbanned) {
      ++out.unbanned;
    } else if (verdicts[i] == Take) {
      out.records.push_back(found.records[i]);
    }
  }
  return out;
}

void CircuitBreaker::finish_import(const FleetImport& found, const std::vector<FleetRecord>& applied,
                                   const std::vector<FleetRecord>& refused) {
  std::lock_guard io(m_io);
  reload_if_changed();
  const TimePoint now = m_clock.now();
  const double now_s = epoch_seconds(now);
  std::vector<std::string> approved;
  bool changed = false;
  {
    std::scoped_lock lock(m_pending_mutex, m_propagated_mutex);
    ++m_import_pass;
    const std::vector<const FleetRecord*> sorted = by_address(found.records);
    {
      auto mark = m_state.imported_at.begin();
      auto pending = m_state.pending.begin();
      auto imported = m_state.imported.begin();
      auto seen = m_last_seen.begin();
      for (const FleetRecord* record : sorted) {
        const std::string& ip = record->ip;
        // Every cursor is moved: each must stay at or past the address asked for.
        const bool marked = seek(mark, m_state.imported_at.end(), ip);
        const bool waiting = seek(pending, m_state.pending.end(), ip);
        const bool taken = seek(imported, m_state.imported.end(), ip);
        const bool tracked = marked || waiting || taken;
        if (seek(seen, m_last_seen.end(), ip)) {
          if (tracked) seen->second = m_import_pass;
        } else if (tracked) {
          m_last_seen.emplace_hint(seen, ip, m_import_pass);
        }
      }
    }
    for (const FleetRecord& record : refused) {
      changed |= std::exchange(m_state.imported_at[record.ip], record.timestamp) != record.timestamp;
      touch(record.ip);
    }
    for (const FleetRecord& record : applied) {
      changed = true;
      touch(record.ip);
      m_state.imported_at[record.ip] = record.timestamp;
      m_state.imported.insert(record.ip);
      m_state.imported_hosts[record.ip] = record.host;
      if (m_state.propagated.contains(record.ip)) {
        continue;
      }
      auto [it, created] = m_state.pending.try_emplace(record.ip, PendingEntry{now_s, 0, {}});
      add_host(it->second, record.host);
      // Only a host that blocked the address itself confirms it: an address every host
      // merely imported must not bounce back and forth through the directory.
      if (m_config.propagation_enabled && it->second.detections > 0 &&
          it->second.hosts.size() >= m_config.min_detections) {
        log::circuit_breaker()->warn("PROPAGATE APPROVED: {} (Multiple hosts ({}) detected)",
                                     record.ip, it->second.hosts.size());
        m_state.pending.erase(it);
        m_state.propagated.insert(record.ip);
        approved.push_back(record.ip);
      }
    }
    changed |= prune_imports(found, sorted, now);
  }
  if (changed) {
    if (auto saved = save_locked(); !saved) {
      log::circuit_breaker()->debug("Failed to save circuit breaker state: {}",
                                    saved.error().message);
    }
  }
  for (const std::string& ip : approved) {
    publish(ip, REASON_MULTI_HOST, now);
  }
}

namespace {

// The `excess` keys of `keys` seen longest ago (never seen: first), ties by `first`.
template <typename Keys, typename First>
std::vector<std::string> least_recent(const Keys& keys, std::size_t excess,
                                      const std::map<std::string, std::uint64_t>& last_seen,
                                      First first) {
  std::vector<std::pair<std::pair<int, std::uint64_t>, std::string>> order;
  order.reserve(keys.size());
  for (const auto& item : keys) {
    const std::string& key = [&]() -> const std::string& {
      if constexpr (std::is_same_v<std::decay_t<decltype(item)>, std::string>) {
        return item;
      } else {
        return item.first;
      }
    }();
    const auto seen = last_seen.find(key);
    order.push_back({{first(item) ? 0 : 1, seen == last_seen.end() ? 0 : seen->second}, key});
  }
  excess = std::min(excess, order.size());
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(excess), order.end());
  std::vector<std::string> out;
  out.reserve(excess);
  for (std::size_t i = 0; i < excess; ++i) {
    out.push_back(std::move(order[i].second));
  }
  return out;
}

}  // namespace

bool CircuitBreaker::prune_imports(const FleetImport& found, const std::vector<const FleetRecord*>& sorted,
                                   TimePoint now) {
  bool changed = false;
  // A mark only says which file was handled; dropping it makes the next pass look at the
  // file again (an address blocked already costs nothing then).
  const auto forget_mark = [&](const std::string& ip) { changed |= m_state.imported_at.erase(ip) > 0; };
  // `imported` says which blocks the fleet made here, what a later local unban must hold
  // against: it outlives the file and goes only under the cap.
  const auto forget_import = [&](const std::string& ip) {
    forget_mark(ip);
    changed |= m_state.imported.erase(ip) > 0;
    changed |= m_state.imported_hosts.erase(ip) > 0;
  };
  // Files gone from the directory: only a complete read can tell. Merged against the sorted
  // records: a directory of 100,000 files is checked at every pass.
  const auto present = [&sorted](auto& cursor, const std::string& ip) {
    while (cursor != sorted.end() && (*cursor)->ip < ip) {
      ++cursor;
    }
    return cursor != sorted.end() && (*cursor)->ip == ip;
  };
  // By age, whether or not the read was complete: a file older than max_age_hours is
  // refused as too old, so its mark can never matter again.
  const std::int64_t max_age_hours = m_config.fleet_sync ? m_config.fleet_sync->max_age_hours : 24;
  const bool by_age = max_age_hours < INT64_MAX / 3600 / 2;
  const TimePoint cutoff =
      by_age ? now - std::chrono::hours(std::max<std::int64_t>(max_age_hours, 0)) : TimePoint{};
  const double cutoff_s = epoch_seconds(cutoff);
  // Both tests in one walk of each member.
  auto cursor = sorted.begin();
  for (auto it = m_state.imported_at.begin(); it != m_state.imported_at.end();) {
    bool drop = found.complete && !present(cursor, it->first);
    if (!drop && by_age) {
      const auto published = parse_rfc3339(it->second);
      drop = !published || *published < cutoff;
    }
    if (drop) {
      it = m_state.imported_at.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  cursor = sorted.begin();
  for (auto it = m_state.pending.begin(); it != m_state.pending.end();) {
    // Only entries the fleet alone made: a local detection is never forgotten this way.
    const bool drop = it->second.detections == 0 &&
                      ((found.complete && !present(cursor, it->first)) || (by_age && it->second.first_seen < cutoff_s));
    if (drop) {
      it = m_state.pending.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  // The cap: a directory of ever new names must not grow the state without bound.
  const std::size_t cap = static_cast<std::size_t>(std::max<std::uint64_t>(
      1, m_config.fleet_sync ? m_config.fleet_sync->max_tracked_imports : 100'000));
  const auto never_first = [](const auto&) { return false; };
  if (m_state.imported_at.size() > cap) {
    for (const std::string& ip : least_recent(m_state.imported_at, m_state.imported_at.size() - cap,
                                              m_last_seen, never_first)) {
      forget_mark(ip);
    }
  }
  if (m_state.imported.size() > cap) {
    for (const std::string& ip : least_recent(m_state.imported, m_state.imported.size() - cap,
                                              m_last_seen, never_first)) {
      forget_import(ip);
    }
  }
  if (m_state.pending.size() > cap) {
    // Entries only the fleet made go before those a local permanent block made.
    const auto fleet_only = [](const auto& kv) { return kv.second.detections == 0; };
    for (const std::string& ip :
         least_recent(m_state.pending, m_state.pending.size() - cap, m_last_seen, fleet_only)) {
      m_state.pending.erase(ip);
      changed = true;
    }
  }
  // Only tracked addresses keep a pass. Nothing went untracked when this pass removed
  // nothing, unless another operation (an unban, a cancel, a reload) removed some: the sizes
  // show that, and otherwise the stale entries wait for the next pass that removes.
  if (changed || m_last_seen.size() > m_state.imported_at.size() + m_state.imported.size() +
                                          m_state.pending.size()) {
    auto mark = m_state.imported_at.begin();
    auto imported = m_state.imported.begin();
    auto pending = m_state.pending.begin();
    for (auto it = m_last_seen.begin(); it != m_last_seen.end();) {
      const bool marked = seek(mark, m_state.imported_at.end(), it->first);
      const bool taken = seek(imported, m_state.imported.end(), it->first);
      const bool waiting = seek(pending, m_state.pending.end(), it->first);
      it = marked || taken || waiting ? std::next(it) : m_last_seen.erase(it);
    }
  }
  return changed;
}

Result<std::optional<UnbanEntry>> CircuitBreaker::record_unban(const std::string& ip) {
  std::lock_guard io(m_io);
  reload_if_changed();
  UnbanEntry entry;
  {
    std::lock_guard lock(m_pending_mutex);
    if (!m_state.imported.contains(ip)) {
      return std::nullopt;
    }
    if (const auto ts = m_state.imported_at.find(ip); ts != m_state.imported_at.end()) {
      entry.timestamp = ts->second;
    }
    if (const auto host = m_state.imported_hosts.find(ip); host != m_state.imported_hosts.end()) {
      entry.host = host->second;
    }
    m_state.unbanned[ip] = entry;
    m_state.imported.erase(ip);
    m_state.imported_at.erase(ip);
    m_state.imported_hosts.erase(ip);
  }
  QUELLIS_TRY(save_locked());
  log::circuit_breaker()->info("Fleet import of {} suppressed after a local unban", ip);
  return entry;
}

Result<bool> CircuitBreaker::reimport(const std::string& ip) {
  std::lock_guard io(m_io);
  reload_if_changed();
  {
    std::lock_guard lock(m_pending_mutex);
    if (m_state.unbanned.erase(ip) == 0) {
      return false;
    }
    m_state.imported_at.erase(ip);
  }
  QUELLIS_TRY(save_locked());
  log::circuit_breaker()->info("Fleet import of {} allowed again", ip);
  return true;
}

std::uint64_t CircuitBreaker::saves() const {
  std::lock_guard io(m_io);
  return m_saves;
}

BreakerState CircuitBreaker::snapshot() const {
  std::scoped_lock lock(m_pending_mutex, m_propagated_mutex);
  return m_state;
}

}  // namespace quellis
