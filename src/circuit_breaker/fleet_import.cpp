#include "circuit_breaker/fleet_import.hpp"

#include "common/state_file.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

// The entry is examined without following a symlink and opened with O_NOFOLLOW, then
// examined again through the descriptor: a file swapped between the two steps is caught.
ReadOutcome read_entry(int dirfd, const char* name, std::size_t limit, std::string& out) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return ReadOutcome::Unreadable;
  }
  if (!S_ISREG(st.st_mode)) {
    return ReadOutcome::NotRegular;
  }
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > limit) {
    return ReadOutcome::TooLarge;
  }
  // O_NONBLOCK: a fifo swapped in after the first look must not hang the daemon.
  UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    return errno == ELOOP ? ReadOutcome::NotRegular : ReadOutcome::Unreadable;
  }
  if (::fstat(fd.get(), &st) != 0) {
    return ReadOutcome::Unreadable;
  }
  if (!S_ISREG(st.st_mode)) {
    return ReadOutcome::NotRegular;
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
      return ReadOutcome::Unreadable;
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) {
    return ReadOutcome::TooLarge;
  }
  out.resize(got);
  return ReadOutcome::Ok;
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

ParsedFleetFile parse_fleet_file(std::string_view file_name, std::string_view content,
                                 TimePoint now, std::string_view own_host,
                                 const ImportSettings& settings) {
  if (!looks_like_fleet_name(file_name)) {
    return refuse(SkipReason::BadName);
  }
  json doc;
  try {
    doc = json::parse(content);
  } catch (const json::exception&) {
    return refuse(SkipReason::MalformedJson);
  }
  if (!has_exact_members(doc)) {
    return refuse(SkipReason::WrongMembers);
  }
  FleetRecord record{doc["ip"].get<std::string>(), doc["host"].get<std::string>(),
                     doc["rule"].get<std::string>(), doc["timestamp"].get<std::string>()};
  if (!is_canonical_address(record.ip) && !is_canonical_network(record.ip)) {
    return refuse(SkipReason::InvalidIp);
  }
  if (fleet_file_name(record.ip) != file_name) {
    return refuse(SkipReason::IpMismatch);
  }
  const std::optional<TimePoint> published = parse_rfc3339(record.timestamp);
  if (!published) {
    return refuse(SkipReason::BadTimestamp);
  }
  // Whole seconds: a nanosecond difference of two far-apart dates would overflow.
  const auto seconds_of = [](TimePoint t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  const std::int64_t age = seconds_of(now) - seconds_of(*published);
  if (-age > settings.max_clock_skew.count()) {
    return refuse(SkipReason::BadTimestamp);
  }
  const bool unlimited = settings.max_age_hours > INT64_MAX / 3600;
  if (settings.max_age_hours < 0 || (!unlimited && age > settings.max_age_hours * 3600)) {
    return refuse(SkipReason::TooOld);
  }
  if (!is_acceptable_host(record.host)) {
    return refuse(SkipReason::BadHost);
  }
  if (record.host == own_host) {
    return refuse(SkipReason::OwnHost);
  }
  return {std::move(record), SkipReason::WrongMembers};
}

FleetImport import_fleet(const std::filesystem::path& dir, TimePoint now,
                         std::string_view own_host, const ImportSettings& settings) {
  FleetImport out;
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) {
    out.error = fmt::format("cannot read {}: {}", dir.string(), os_error_text(errno));
    return out;
  }
  std::vector<std::string> names;
  const int dirfd = ::dirfd(stream);
  bool over_limit = false;
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    // Another host's file still being written is not a bad file: it is renamed into place
    // when whole, and read at the next import.
    if (name == "." || name == ".." || is_replace_temporary(name)) {
      continue;
    }
    if (settings.own_files.contains(std::string(name))) {
      continue;
    }
    if (names.size() >= settings.max_entries) {
      ++out.skipped[static_cast<std::size_t>(SkipReason::OverLimit)];
      over_limit = true;
      continue;
    }
    names.emplace_back(name);
  }
  const bool listing_failed = errno != 0;
  // File-name order: the same directory gives the same import on every host.
  std::sort(names.begin(), names.end());
  std::string content;
  for (const std::string& name : names) {
    const auto count = [&out, &name](SkipReason r) {
      ++out.skipped[static_cast<std::size_t>(r)];
      out.skipped_files.push_back({name, r});
    };
    if (!looks_like_fleet_name(name)) {
      count(SkipReason::BadName);
      continue;
    }
    switch (read_entry(dirfd, name.c_str(), settings.max_file_bytes, content)) {
      case ReadOutcome::NotRegular: count(SkipReason::NotRegular); continue;
      case ReadOutcome::TooLarge: count(SkipReason::TooLarge); continue;
      case ReadOutcome::Unreadable: count(SkipReason::Unreadable); continue;
      case ReadOutcome::Ok: break;
    }
    ParsedFleetFile parsed = parse_fleet_file(name, content, now, own_host, settings);
    if (parsed.record) {
      out.records.push_back(std::move(*parsed.record));
    } else {
      count(parsed.reason);
    }
  }
  ::closedir(stream);
  if (listing_failed) {
    out.error = fmt::format("cannot list {}", dir.string());
  }
  out.complete = !over_limit && !listing_failed;
  return out;
}

}  // namespace quellis
