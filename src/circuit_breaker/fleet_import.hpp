#pragma once
// Reading the fleet directory. Its files come from other machines (or from whoever can
// write to a shared directory), so every file is hostile input until it has passed every
// test below; a file that fails one is skipped and counted by reason, never trusted.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"

namespace quellis {

struct ImportSettings {
  /// Files whose `timestamp` is older than this are stale (a negative value: all are).
  std::int64_t max_age_hours = 24;
  /// Larger files are not read at all.
  std::size_t max_file_bytes = 4096;
  /// Directory entries looked at per import; the rest wait (a flooded directory must not
  /// stall the daemon's main thread).
  std::size_t max_entries = 10000;
  /// How far a `timestamp` may lie ahead of our clock; a file dated further ahead would
  /// never grow stale.
  std::chrono::seconds max_clock_skew{300};
  /// File names this host published: skipped before they are opened, never counted or
  /// warned about (our own files are not hostile, and not ours to import).
  std::set<std::string> own_files;
};

/// Why a directory entry was not imported.
enum class SkipReason : std::uint8_t {
  BadName,          // not "{address}.json" as fleet files are named
  NotRegular,       // symlink, directory, fifo, device...
  TooLarge,         // over max_file_bytes
  Unreadable,       // could not be opened or read
  MalformedJson,    // not JSON
  WrongMembers,     // not exactly host, ip, permanent, rule, timestamp, ttl of their types
  InvalidIp,        // `ip` is not an address or network ("addr/len", host bits zero) in canonical form
  IpMismatch,       // `ip` does not give the file's name
  BadTimestamp,     // `timestamp` is not RFC 3339, or lies in the future
  TooOld,           // older than max_age_hours
  BadHost,          // empty, over 255 bytes, or with control characters
  OwnHost,          // published by this host
  OverLimit,        // beyond max_entries
};
inline constexpr std::size_t SKIP_REASON_COUNT = 13;

/// "bad_name", "not_regular", ... as the import's WARN line shows them.
std::string_view skip_reason_name(SkipReason reason);

/// One file that passed every test.
struct FleetRecord {
  std::string ip;
  std::string host;
  std::string rule;
  std::string timestamp;  // as written in the file

  bool operator==(const FleetRecord&) const = default;
};

/// A directory entry that was not imported, for warnings about one file at a time.
struct SkippedFile {
  std::string name;
  SkipReason reason;

  bool operator==(const SkippedFile&) const = default;
};

struct FleetImport {
  /// Valid files, in file-name order.
  std::vector<FleetRecord> records;
  std::array<std::size_t, SKIP_REASON_COUNT> skipped{};
  /// Every skipped entry by name, except those over max_entries (only counted).
  std::vector<SkippedFile> skipped_files;
  /// Set when the directory itself could not be read; nothing else is then filled.
  std::optional<std::string> error;
  /// True when every entry of the directory was looked at (no error, nothing over limit):
  /// only then may an address missing from `records` be taken as gone from the fleet.
  bool complete = false;

  std::size_t skipped_count(SkipReason reason) const {
    return skipped[static_cast<std::size_t>(reason)];
  }
  std::size_t skipped_total() const;
  /// "too_large=1, own_host=2": the non-zero counts in reason order; "" when none.
  std::string skip_summary() const;
};

/// Validates one file's name and content (the tests after the file system's): the
/// record, or the reason it is refused.
struct ParsedFleetFile {
  std::optional<FleetRecord> record;
  SkipReason reason = SkipReason::WrongMembers;
};
ParsedFleetFile parse_fleet_file(std::string_view file_name, std::string_view content,
                                 TimePoint now, std::string_view own_host,
                                 const ImportSettings& settings);

/// Reads every entry of `dir` (not recursively). Only regular files are opened, never
/// through a symlink, and at most max_file_bytes + 1 bytes are read from each.
FleetImport import_fleet(const std::filesystem::path& dir, TimePoint now,
                         std::string_view own_host, const ImportSettings& settings);

}  // namespace quellis
