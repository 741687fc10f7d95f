#include "circuit_breaker/fleet_import.hpp"

#include "common/state_file.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <tuple>

#include <nlohmann/json.hpp>

#include "circuit_breaker/fleet_sync.hpp"
#include "common/fd.hpp"
#include "common/fs.hpp"
#include "common/time_text.hpp"
#include "engine/classify.hpp"

namespace quellis {
namespace {

using nlohmann::json;

constexpr std::string_view REASON_NAMES[SKIP_REASON_COUNT] = {
    "bad_name",  "not_regular",   "too_large", "unreadable", "malformed_json",
    "wrong_members", "invalid_ip", "ip_mismatch", "bad_timestamp", "too_old",
    "bad_host",  "own_host",      "over_limit",
};

ParsedFleetFile refuse(SkipReason reason) { return {std::nullopt, reason}; }

// One plain IPv4 or IPv6 address written exactly as this system writes addresses: the
// block table and the firewall match addresses as text, so a second spelling of the same
// address would slip past the "already blocked" test.
bool is_canonical_address(const std::string& text) {
  unsigned char buf[16];
  const bool valid = ::inet_pton(AF_INET, text.c_str(), buf) == 1 ||
                     ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
  return valid && normalize_ip(text) == text;
}

// A network as this system writes one (an IPv6 source key): a canonical address with its
// host bits zero, "/", and a prefix length without leading zeros, shorter than the address.
// Whether its width is acceptable is the importing host's decision.
bool is_canonical_network(const std::string& text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) {
    return false;
  }
  const std::string address = text.substr(0, slash);
  const std::string_view len = std::string_view(text).substr(slash + 1);
  if (len.empty() || len.size() > 3 || (len.size() > 1 && len.front() == '0') ||
      !std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const unsigned prefix = static_cast<unsigned>(std::stoul(std::string(len)));
  unsigned char bytes[16] = {};
  unsigned bits = 0;
  if (::inet_pton(AF_INET, address.c_str(), bytes) == 1) {
    bits = 32;
  } else if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
    bits = 128;
  } else {
    return false;
  }
  if (prefix == 0 || prefix >= bits || normalize_ip(address) != address) {
    return false;
  }
  for (unsigned bit = prefix; bit < bits; ++bit) {
    if ((bytes[bit / 8] >> (7 - bit % 8)) & 1) {
      return false;
    }
  }
  return true;
}

// Host names end up in log lines and the state file: no control characters (a newline
// would forge a log line), and a bounded length.
bool is_acceptable_host(const std::string& host) {
  if (host.empty() || host.size() > 255) {
    return false;
  }
  return std::none_of(host.begin(), host.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Exactly the six members, each of its type and fixed value where the format fixes one.
bool has_exact_members(const json& doc) {
  if (!doc.is_object() || doc.size() != 6) {
    return false;
  }
  const auto is = [&doc](const char* key, auto test) {
    const auto it = doc.find(key);
    return it != doc.end() && test(*it);
  };
  return is("host", [](const json& v) { return v.is_string(); }) &&
         is("ip", [](const json& v) { return v.is_string(); }) &&
         is("permanent", [](const json& v) { return v.is_boolean() && v.get<bool>(); }) &&
         is("rule", [](const json& v) { return v.is_string(); }) &&
         is("timestamp", [](const json& v) { return v.is_string(); }) &&
         is("ttl", [](const json& v) { return v.is_number_integer() && v.get<std::int64_t>() == -1; });
}

bool looks_like_fleet_name(std::string_view name) {
  constexpr std::string_view SUFFIX = ".json";
  if (name.size() <= SUFFIX.size() || !name.ends_with(SUFFIX)) {
    return false;
  }
  const std::string_view stem = name.substr(0, name.size() - SUFFIX.size());
  // Addresses give only hex digits, dots and underscores (for ":" and "/").
  return std::all_of(stem.begin(), stem.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
           c == '.' || c == '_';
  });
}

enum class ReadOutcome { Ok, NotRegular, TooLarge, Unreadable };

struct ReadResult {
  ReadOutcome outcome = ReadOutcome::Unreadable;
  // The open was refused for want of permission: so it stays until the metadata changes.
  bool lasting = false;
  // The metadata of the file read, taken through its descriptor before the read; unset
  // when it changed while the file was read (the content may be torn: not to remember).
  std::optional<struct stat> read_stat;
};

bool same_metadata(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The caller examined the entry without following a symlink; it is opened with O_NOFOLLOW
// and examined again through the descriptor: a file swapped between the two is caught.
ReadResult read_entry(int dirfd, const char* name, std::size_t limit, std::string& out) {
  ReadResult result;
  // O_NONBLOCK: a fifo swapped in after the first look must not hang the daemon.
  UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    result.lasting = errno == EACCES || errno == EPERM;
    result.outcome = errno == ELOOP ? ReadOutcome::NotRegular : ReadOutcome::Unreadable;
    return result;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return result;
  }
  if (!S_ISREG(st.st_mode)) {
    result.outcome = ReadOutcome::NotRegular;
    return result;
  }
  // The file may grow after fstat: never read more than one byte past the limit.
  out.assign(limit + 1, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return result;
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  result.outcome = got > limit ? ReadOutcome::TooLarge : ReadOutcome::Ok;
  out.resize(std::min(got, limit));
  struct stat after {};
  if (::fstat(fd.get(), &after) == 0 && same_metadata(st, after)) {
    result.read_stat = st;
  }
  return result;
}

ExaminedFleetFile refused_before_clock(SkipReason reason) {
  ExaminedFleetFile out;
  out.before_clock = reason;
  return out;
}

}  // namespace

std::string_view skip_reason_name(SkipReason reason) {
  return REASON_NAMES[static_cast<std::size_t>(reason)];
}

std::size_t FleetImport::skipped_total() const {
  std::size_t total = 0;
  for (const std::size_t n : skipped) {
    total += n;
  }
  return total;
}

std::string FleetImport::skip_summary() const {
  std::string out;
  for (std::size_t i = 0; i < SKIP_REASON_COUNT; ++i) {
    if (skipped[i] == 0) {
      continue;
    }
    if (!out.empty()) {
      out += ", ";
    }
    out += fmt::format("{}={}", REASON_NAMES[i], skipped[i]);
  }
  return out;
}

ExaminedFleetFile examine_fleet_file(std::string_view file_name, std::string_view content,
                                     std::string_view own_host) {
  if (!looks_like_fleet_name(file_name)) {
    return refused_before_clock(SkipReason::BadName);
  }
  json doc;
  try {
    doc = json::parse(content);
  } catch (const json::exception&) {
    return refused_before_clock(SkipReason::MalformedJson);
  }
  if (!has_exact_members(doc)) {
    return refused_before_clock(SkipReason::WrongMembers);
  }
  FleetRecord record{doc["ip"].get<std::string>(), doc["host"].get<std::string>(),
                     doc["rule"].get<std::string>(), doc["timestamp"].get<std::string>()};
  if (!is_canonical_address(record.ip) && !is_canonical_network(record.ip)) {
    return refused_before_clock(SkipReason::InvalidIp);
  }
  if (fleet_file_name(record.ip) != file_name) {
    return refused_before_clock(SkipReason::IpMismatch);
  }
  ExaminedFleetFile out;
  out.published = parse_rfc3339(record.timestamp);
  if (!out.published) {
    return refused_before_clock(SkipReason::BadTimestamp);
  }
  if (!is_acceptable_host(record.host)) {
    out.after_clock = SkipReason::BadHost;
  } else if (record.host == own_host) {
    out.after_clock = SkipReason::OwnHost;
  } else {
    out.record = std::move(record);
  }
  return out;
}

ParsedFleetFile judge_fleet_file(const ExaminedFleetFile& examined, TimePoint now,
                                 const ImportSettings& settings) {
  if (examined.before_clock) {
    return refuse(*examined.before_clock);
  }
  if (!examined.published) {
    return refuse(SkipReason::BadTimestamp);
  }
  // Whole seconds: a nanosecond difference of two far-apart dates would overflow.
  const auto seconds_of = [](TimePoint t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  const std::int64_t age = seconds_of(now) - seconds_of(*examined.published);
  if (-age > settings.max_clock_skew.count()) {
    return refuse(SkipReason::BadTimestamp);
  }
  const bool unlimited = settings.max_age_hours > INT64_MAX / 3600;
  if (settings.max_age_hours < 0 || (!unlimited && age > settings.max_age_hours * 3600)) {
    return refuse(SkipReason::TooOld);
  }
  if (examined.after_clock) {
    return refuse(*examined.after_clock);
  }
  if (!examined.record) {
    return refuse(SkipReason::WrongMembers);  // not reached: a file without either is refused
  }
  return {examined.record, SkipReason::WrongMembers};
}

ParsedFleetFile parse_fleet_file(std::string_view file_name, std::string_view content,
                                 TimePoint now, std::string_view own_host,
                                 const ImportSettings& settings) {
  return judge_fleet_file(examine_fleet_file(file_name, content, own_host), now, settings);
}

FleetImport import_fleet(const std::filesystem::path& dir, TimePoint now,
                         std::string_view own_host, const ImportSettings& settings) {
  FleetScanner scanner;
  return scanner.scan(dir, now, own_host, settings);
}

namespace {

// Roughly what one remembered file costs: its name, metadata and tree node, and the
// strings of a valid file's record (a hostile file can make those a few kilobytes).
std::size_t remembered_cost(const std::string& name, const ExaminedFleetFile& examined) {
  std::size_t bytes = 256 + name.size();
  if (examined.record) {
    const FleetRecord& r = *examined.record;
    bytes += r.ip.size() + r.host.size() + r.rule.size() + r.timestamp.size();
  }
  return bytes;
}

}  // namespace

FleetScanner::Table::iterator FleetScanner::forget(Table::iterator it) {
  m_bytes -= it->second.bytes;
  return m_files.erase(it);
}

FleetImport FleetScanner::scan(const std::filesystem::path& dir, TimePoint now,
                               std::string_view own_host, const ImportSettings& settings) {
  // What is remembered was judged for one directory, host and size limit.
  if (dir != m_dir || own_host != m_own_host || settings.max_file_bytes != m_max_file_bytes) {
    m_files.clear();
    m_bytes = 0;
    m_after.clear();
    m_dir = dir;
    m_own_host = std::string(own_host);
    m_max_file_bytes = settings.max_file_bytes;
  }
  const std::uint64_t pass = ++m_pass;
  FleetImport out;
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) {
    out.error = fmt::format("cannot read {}: {}", dir.string(), os_error_text(errno));
    return out;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(stream, &::closedir);
  const int dirfd = ::dirfd(stream);
  const auto count = [&out](SkipReason r, std::size_t n = 1) {
    out.skipped[static_cast<std::size_t>(r)] += n;
  };

  // Listing: every name is seen (so that files gone can be forgotten), but only a window
  // of max_listed names is kept: those following the last pass's window, wrapping round.
  const std::size_t window = std::max<std::size_t>(settings.max_listed, 1);
  const auto wrapped = [this](const std::string& name) { return !m_after.empty() && name <= m_after; };
  // Each listed name with what is remembered of it (found once, while listing).
  struct Listed {
    std::string name;
    Remembered* file;
  };
  const auto window_order = [&wrapped](const Listed& a, const Listed& b) {
    const bool wa = wrapped(a.name);
    const bool wb = wrapped(b.name);
    return wa != wb ? wb : a.name < b.name;
  };
  const auto keep_window = [&](std::vector<Listed>& names) {
    if (names.size() > window) {
      std::nth_element(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(window), names.end(),
                       window_order);
      // Outside this pass's window, but present: not to be forgotten as gone.
      for (auto it = names.begin() + static_cast<std::ptrdiff_t>(window); it != names.end(); ++it) {
        if (const auto known = m_files.find(it->name); known != m_files.end()) {
          known->second.listed_pass = pass;
        }
      }
      names.resize(window);
    }
  };
  std::vector<Listed> names;
  names.reserve(std::min(m_files.size() + 64, 2 * window));
  std::size_t listed = 0;
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    // Another host's file still being written is not a bad file: it is renamed into place
    // when whole, and read at the next import.
    if (name == "." || name == ".." || is_replace_temporary(name)) {
      continue;
    }
    std::string owned(name);
    if (settings.own_files.contains(owned)) {
      continue;
    }
    ++listed;
    names.push_back({std::move(owned), nullptr});
    if (names.size() >= 2 * window) {
      keep_window(names);
    }
    errno = 0;
  }
  const bool listing_failed = errno != 0;
  keep_window(names);
  const bool windowed = listed > names.size();
  if (windowed) {
    m_after = std::max_element(names.begin(), names.end(), window_order)->name;
    count(SkipReason::OverLimit, listed - names.size());
  } else {
    m_after.clear();
  }
  // File-name order: the same directory gives the same import on every host.
  std::sort(names.begin(), names.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  // What is remembered of each name: one walk of both sorted sequences, rather than a lookup
  // per name in a table of 100,000.
  {
    auto it = m_files.begin();
    for (Listed& entry : names) {
      while (it != m_files.end() && it->first < entry.name) {
        ++it;
      }
      if (it != m_files.end() && it->first == entry.name) {
        it->second.listed_pass = pass;
        entry.file = &it->second;
      }
    }
  }
  // Only a whole listing tells which files are gone.
  if (!listing_failed) {
    for (auto it = m_files.begin(); it != m_files.end();) {
      it = it->second.listed_pass == pass ? std::next(it) : forget(it);
    }
  }

  // Looking: one stat per entry; unchanged files are judged from memory below.
  enum class Step : std::uint8_t { Judge, Waiting };
  struct Slot {
    Remembered* file = nullptr;
    std::size_t transient = 0;  // index into `transient` when `file` is null
    Step step = Step::Judge;
  };
  struct Candidate {
    std::size_t index;
    std::uint64_t since;
    FileKey key;
  };
  std::vector<Slot> slots(names.size());
  std::vector<ExaminedFleetFile> transient;  // verdicts of this pass not remembered
  std::vector<Candidate> to_read;
  const auto key_of = [](const struct stat& st) {
    return FileKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                   static_cast<std::int64_t>(st.st_mtim.tv_nsec), static_cast<std::int64_t>(st.st_ctim.tv_sec),
                   static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
  };
  const auto not_remembered = [&](std::size_t i, ExaminedFleetFile examined) {
    if (const auto it = m_files.find(names[i].name); it != m_files.end()) {
      forget(it);
    }
    slots[i].file = nullptr;
    slots[i].transient = transient.size();
    transient.push_back(std::move(examined));
  };
  const auto remember = [&](std::size_t i, const FileKey& key, ExaminedFleetFile examined) {
    const std::size_t cost = remembered_cost(names[i].name, examined);
    auto it = m_files.find(names[i].name);
    const std::size_t old = it == m_files.end() ? 0 : it->second.bytes;
    if (m_bytes - old + cost > settings.max_remembered_bytes) {
      not_remembered(i, std::move(examined));
      return;
    }
    if (it == m_files.end()) {
      it = m_files.try_emplace(names[i].name).first;
      it->second.listed_pass = pass;
    }
    Remembered& file = it->second;
    m_bytes = m_bytes - old + cost;
    file.bytes = cost;
    file.key = key;
    file.examined = std::move(examined);
    file.waiting_since = 0;
    slots[i].file = &file;
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i].name;
    Remembered* const known = names[i].file;
    // A remembered name was tested when first seen, and a name cannot change.
    const bool bad_name = known != nullptr ? known->examined.before_clock == SkipReason::BadName
                                           : !looks_like_fleet_name(name);
    if (bad_name) {
      // Refused by its name alone, which cannot change: never looked at again.
      if (known != nullptr) {
        slots[i].file = known;
      } else {
        remember(i, FileKey{}, refused_before_clock(SkipReason::BadName));
      }
      continue;
    }
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      not_remembered(i, refused_before_clock(SkipReason::Unreadable));
      continue;
    }
    const FileKey key = key_of(st);
    if (known != nullptr && known->waiting_since == 0 && known->key == key) {
      slots[i].file = known;
    } else if (!S_ISREG(st.st_mode)) {
      remember(i, key, refused_before_clock(SkipReason::NotRegular));
    } else if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > settings.max_file_bytes) {
      remember(i, key, refused_before_clock(SkipReason::TooLarge));
    } else {
      const bool waiting = known != nullptr && known->waiting_since != 0;
      to_read.push_back({i, waiting ? known->waiting_since : pass, key});
      slots[i].step = Step::Waiting;
    }
  }

  // Reading: the files found new or changed longest ago first, so that files added in
  // front of an older one, however many, cannot keep it waiting; the rest wait, and are
  // remembered as waiting since the pass that found them.
  const std::size_t budget = settings.max_entries;
  if (to_read.size() > budget) {
    const auto by_age = [](const Candidate& a, const Candidate& b) {
      return std::tie(a.since, a.index) < std::tie(b.since, b.index);
    };
    std::nth_element(to_read.begin(), to_read.begin() + static_cast<std::ptrdiff_t>(budget), to_read.end(),
                     by_age);
    for (std::size_t j = budget; j < to_read.size(); ++j) {
      const std::string& name = names[to_read[j].index].name;
      const std::size_t cost = remembered_cost(name, ExaminedFleetFile{});
      auto it = m_files.find(name);
      if (it == m_files.end()) {
        if (m_bytes + cost > settings.max_remembered_bytes) {
          continue;
        }
        it = m_files.try_emplace(name).first;
        it->second.listed_pass = pass;
        it->second.bytes = 0;
      }
      m_bytes = m_bytes - it->second.bytes + cost;
      it->second.bytes = cost;
      it->second.examined = ExaminedFleetFile{};
      it->second.waiting_since = to_read[j].since;
    }
    to_read.resize(budget);
  }
  std::string content;
  for (const Candidate& c : to_read) {
    slots[c.index].step = Step::Judge;
    ++out.opened;
    const ReadResult read = read_entry(dirfd, names[c.index].name.c_str(), settings.max_file_bytes, content);
    switch (read.outcome) {
      case ReadOutcome::Ok:
      case ReadOutcome::TooLarge: {
        ExaminedFleetFile examined = read.outcome == ReadOutcome::Ok
                                         ? examine_fleet_file(names[c.index].name, content, own_host)
                                         : refused_before_clock(SkipReason::TooLarge);
        if (read.read_stat) {
          remember(c.index, key_of(*read.read_stat), std::move(examined));
        } else {
          not_remembered(c.index, std::move(examined));  // changed while read: read it again
        }
        break;
      }
      case ReadOutcome::Unreadable:
        if (read.lasting) {
          remember(c.index, c.key, refused_before_clock(SkipReason::Unreadable));
        } else {
          not_remembered(c.index, refused_before_clock(SkipReason::Unreadable));
        }
        break;
      case ReadOutcome::NotRegular:
        // Swapped since the stat: the next pass's stat sees what is there now.
        not_remembered(c.index, refused_before_clock(SkipReason::NotRegular));
        break;
    }
  }

  // Judging, in file-name order: a remembered file against the clock of this pass, as a
  // fresh read would be. A skipped file is named only when its verdict is new.
  bool waiting = false;
  out.records.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Slot& slot = slots[i];
    if (slot.step == Step::Waiting) {
      count(SkipReason::OverLimit);
      waiting = true;
      continue;
    }
    const ExaminedFleetFile& examined = slot.file ? slot.file->examined : transient[slot.transient];
    ParsedFleetFile verdict = judge_fleet_file(examined, now, settings);
    const std::uint8_t code = verdict.record ? IMPORTED : static_cast<std::uint8_t>(verdict.reason);
    if (verdict.record) {
      out.records.push_back(std::move(*verdict.record));
    } else {
      count(verdict.reason);
      if (slot.file == nullptr || slot.file->named != code) {
        out.skipped_files.push_back({names[i].name, verdict.reason});
      }
    }
    if (slot.file != nullptr) {
      slot.file->named = code;
    }
  }
  if (listing_failed) {
    out.error = fmt::format("cannot list {}", dir.string());
  }
  out.complete = !listing_failed && !windowed && !waiting;
  return out;
}

}  // namespace quellis
