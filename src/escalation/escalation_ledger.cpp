#include "escalation/escalation_ledger.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/log.hpp"

namespace quellis {
namespace {

constexpr std::int64_t THIRTY_DAYS = 2'592'000;
constexpr std::int64_t ONE_DAY = 86'400;
constexpr std::int64_t ONE_WEEK = 604'800;

std::int64_t unix_seconds(TimePoint now) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // A clock before the epoch counts as the epoch.
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

}  // namespace

std::string serialize_offenses(const OffenseMap& offenses) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [ip, times] : offenses) {
    doc[ip] = times;
  }
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<OffenseMap> parse_offenses(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail("not JSON: {}", e.what());
  }
  if (!doc.is_object()) {
    return fail("not a JSON object");
  }
  OffenseMap out;
  for (const auto& [ip, value] : doc.items()) {
    if (!value.is_array()) {
      return fail("the entry of {} is not an array", ip);
    }
    std::vector<std::int64_t> times;
    times.reserve(value.size());
    for (const auto& t : value) {
      if (t.is_number_integer() && !(t.is_number_unsigned() &&
                                     t.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
        times.push_back(t.get<std::int64_t>());
      } else {
        return fail("the entry of {} holds a value that is not a whole number", ip);
      }
    }
    out.emplace(ip, std::move(times));
  }
  return out;
}

EscalationLedger::EscalationLedger(std::filesystem::path path) : m_path(std::move(path)) {}

EscalationLedger::EscalationLedger(EscalationLedger&& other) noexcept
    : m_path(std::move(other.m_path)),
      m_offenses(std::move(other.m_offenses)),
      m_damaged_on_disk(other.m_damaged_on_disk),
      m_stamp(other.m_stamp),
      m_deferred(other.m_deferred),
      m_dirty(other.m_dirty),
      m_unsaved(std::move(other.m_unsaved)) {}

EscalationLedger& EscalationLedger::operator=(EscalationLedger&& other) noexcept {
  if (this != &other) {
    std::scoped_lock lock(m_mutex, other.m_mutex);
    m_path = std::move(other.m_path);
    m_offenses = std::move(other.m_offenses);
    m_damaged_on_disk = other.m_damaged_on_disk;
    m_stamp = other.m_stamp;
    m_deferred = other.m_deferred;
    m_dirty = other.m_dirty;
    m_unsaved = std::move(other.m_unsaved);
  }
  return *this;
}

EscalationLedger EscalationLedger::load(const Root& root) {
  return load_file(root.state_file("escalation.json"));
}

EscalationLedger EscalationLedger::load_file(std::filesystem::path path) {
  EscalationLedger ledger(std::move(path));
  struct stat st {};
  if (::stat(ledger.m_path.c_str(), &st) != 0 && errno == ENOENT) {
    return ledger;
  }
  ledger.m_stamp = file_stamp(ledger.m_path);
  auto text = read_file(ledger.m_path);
  Result<OffenseMap> parsed = text ? parse_offenses(*text) : tl::unexpected(text.error());
  if (parsed) {
    ledger.m_offenses = std::move(*parsed);
    return ledger;
  }
  // Starting empty silently would hand every repeat offender a fresh 30-minute block;
  // say so loudly, and keep the file for the operator instead of overwriting it.
  ledger.m_damaged_on_disk = true;
  log::daemon()->error(
      "Escalation history {} is unreadable ({}); repeat offenders restart at level 0, and the "
      "file is kept as {}",
      ledger.m_path.string(), parsed.error().message, ledger.corrupt_path().string());
  return ledger;
}

std::filesystem::path EscalationLedger::corrupt_path() const {
  return m_path.string() + ".corrupt";
}

void EscalationLedger::reload_if_replaced_locked() {
  // Our own deferred write is between its rename and its stamp: the new file is ours.
  if (m_saving) {
    return;
  }
  const std::optional<FileStamp> now_on_disk = file_stamp(m_path);
  if (!now_on_disk || now_on_disk == m_stamp) {
    return;
  }
  auto text = read_file(m_path);
  if (!text) {
    return;
  }
  auto parsed = parse_offenses(*text);
  if (!parsed) {
    // A file that another writer left unreadable is not history; keep ours.
    return;
  }
  m_offenses = std::move(*parsed);
  // Offences recorded here and not yet written stand on top of what the other writer left.
  for (const auto& [ip, t] : m_unsaved) {
    auto& times = m_offenses[ip];
    if (std::find(times.begin(), times.end(), t) == times.end()) {
      times.insert(std::upper_bound(times.begin(), times.end(), t), t);
    }
  }
  m_damaged_on_disk = false;
  m_stamp = now_on_disk;
}

void EscalationLedger::prune_locked(TimePoint now) {
  // Nothing older than the longest window is ever looked at again: keep the file small.
  const std::int64_t t = unix_seconds(now);
  for (auto it = m_offenses.begin(); it != m_offenses.end();) {
    std::erase_if(it->second, [t](std::int64_t e) { return !(t - e < THIRTY_DAYS); });
    it = it->second.empty() ? m_offenses.erase(it) : std::next(it);
  }
}

Result<> EscalationLedger::prepare_write_locked() {
  std::error_code ec;
  if (m_path.has_parent_path()) {
    std::filesystem::create_directories(m_path.parent_path(), ec);
    if (ec) {
      return fail("cannot create {}: {}", m_path.parent_path().string(), ec.message());
    }
  }
  if (m_damaged_on_disk) {
    const auto aside = corrupt_path();
    if (std::rename(m_path.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
      const int e = errno;
      log::daemon()->error("Cannot keep unreadable escalation history {} as {}: {}",
                           m_path.string(), aside.string(), os_error_text(e));
      return fail("cannot keep unreadable {} as {}: {}", m_path.string(), aside.string(),
                  os_error_text(e));
    }
    m_damaged_on_disk = false;
  }
  return {};
}

Result<> EscalationLedger::save_locked(std::optional<TimePoint> now) {
  if (now) {
    prune_locked(*now);
  }
  QUELLIS_TRY(prepare_write_locked());
  auto written = replace_file_unique(m_path, serialize_offenses(m_offenses));
  if (!written) {
    return tl::unexpected(Error{std::move(written.error().message)});
  }
  m_stamp = *written;
  return {};
}

void EscalationLedger::defer_saves() {
  std::lock_guard lock(m_mutex);
  m_deferred = true;
}

bool EscalationLedger::save_pending() const {
  std::lock_guard lock(m_mutex);
  return m_dirty;
}

Result<bool> EscalationLedger::save_if_changed(TimePoint now) {
  std::string text;
  std::size_t taken = 0;
  {
    std::lock_guard lock(m_mutex);
    if (!m_dirty) {
      return false;
    }
    // An operator's reset since the last look is taken in first (our unsaved offences are
    // kept on top of it), as record_offense would.
    reload_if_replaced_locked();
    prune_locked(now);
    if (Result<> prepared = prepare_write_locked(); !prepared) {
      return tl::unexpected(prepared.error());
    }
    text = serialize_offenses(m_offenses);
    taken = m_unsaved.size();
    m_dirty = false;
    m_saving = true;
  }
  // Serialised under the lock, written without it: record_offense never waits for a disk.
  auto written = replace_file_unique(m_path, text);
  std::lock_guard lock(m_mutex);
  m_saving = false;
  if (!written) {
    m_dirty = true;  // tried again at the next turn; the offences stay in m_unsaved
    return tl::unexpected(Error{std::move(written.error().message)});
  }
  m_stamp = *written;
  m_unsaved.erase(m_unsaved.begin(), m_unsaved.begin() + static_cast<std::ptrdiff_t>(taken));
  return true;
}

EscalationResult assess_offenses(std::vector<std::int64_t>& times, std::int64_t rule_ttl_seconds,
                                 std::int64_t t) {
  // Compared as "later than t minus the span": t - e overflows for a time the file may
  // hold, such as the most negative 64-bit number, where t minus a span cannot (t >= 0).
  std::erase_if(times, [t](std::int64_t entry) { return entry <= t - THIRTY_DAYS; });
  const auto last_day = std::count_if(times.begin(), times.end(),
                                      [t](std::int64_t e) { return e > t - ONE_DAY; });
  const auto last_week = std::count_if(times.begin(), times.end(),
                                       [t](std::int64_t e) { return e > t - ONE_WEEK; });
  std::uint8_t level = 0;
  if (last_week >= 3) {
    level = 3;
  } else if (last_week == 2) {
    level = 2;
  } else if (last_day >= 1) {
    level = 1;
  }
  EscalationResult result;
  result.level = level;
  result.level_name = std::string(ESCALATION_LEVELS[level].name);
  result.offense_number = times.size() + 1;
  if (const auto base = ESCALATION_LEVELS[level].duration_seconds) {
    const std::uint64_t ttl = rule_ttl_seconds > 0 ? static_cast<std::uint64_t>(rule_ttl_seconds) : 0;
    result.duration = std::max(*base, ttl);
  }
  return result;
}

EscalationResult EscalationLedger::preview_offense(const std::string& ip,
                                                   std::int64_t rule_ttl_seconds, TimePoint now) {
  std::lock_guard lock(m_mutex);
  reload_if_replaced_locked();
  const auto it = m_offenses.find(ip);
  std::vector<std::int64_t> times = it == m_offenses.end() ? std::vector<std::int64_t>{} : it->second;
  return assess_offenses(times, rule_ttl_seconds, unix_seconds(now));
}

EscalationResult EscalationLedger::record_offense(const std::string& ip,
                                                  std::int64_t rule_ttl_seconds, TimePoint now) {
  std::lock_guard lock(m_mutex);
  reload_if_replaced_locked();
  const std::int64_t t = unix_seconds(now);
  auto& times = m_offenses[ip];
  const EscalationResult result = assess_offenses(times, rule_ttl_seconds, t);
  times.push_back(t);
  if (m_deferred) {
    m_unsaved.emplace_back(ip, t);
    m_dirty = true;
    return result;
  }
  // The history on disk only matters after a restart; a read-only state directory must
  // not add a line to every block, so this shows only at DEBUG.
  if (auto saved = save_locked(now); !saved) {
    log::daemon()->debug("Failed to save escalation history: {}", saved.error().message);
  }
  return result;
}

Result<bool> EscalationLedger::reset(const std::string& ip) {
  std::lock_guard lock(m_mutex);
  if (m_offenses.erase(ip) == 0) {
    return false;
  }
  QUELLIS_TRY(save_locked());
  return true;
}

Result<std::size_t> EscalationLedger::reset_all() {
  std::lock_guard lock(m_mutex);
  const std::size_t n = m_offenses.size();
  m_offenses.clear();
  QUELLIS_TRY(save_locked());
  return n;
}

std::size_t EscalationLedger::tracked_count() const {
  std::lock_guard lock(m_mutex);
  return m_offenses.size();
}

std::vector<std::int64_t> EscalationLedger::offenses(const std::string& ip) const {
  std::lock_guard lock(m_mutex);
  const auto it = m_offenses.find(ip);
  return it == m_offenses.end() ? std::vector<std::int64_t>{} : it->second;
}

}  // namespace quellis
