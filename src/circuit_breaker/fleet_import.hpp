#pragma once
// Reading the fleet directory. Its files come from other machines (or from whoever can
// write to a shared directory), so every file is hostile input until it has passed every
// test below; a file that fails one is skipped and counted by reason, never trusted.
//
// A fleet directory holds one file per blocked address and grows to many thousands of
// files that hardly ever change, so a FleetScanner remembers what each file held and
// re-reads only files whose metadata changed; see FleetScanner for the costs and bounds.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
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
  /// Files opened and read per pass; the rest wait for a later pass (a flooded directory
  /// must not stall the daemon). Unchanged files cost no read.
  std::size_t max_entries = 10000;
  /// Directory entries looked at (one stat each) per pass; a larger directory is taken a
  /// window of this many names at a time, in name order, resuming where the last pass
  /// stopped. Also bounds the names held while listing (at most twice this many).
  std::size_t max_listed = 200000;
  /// Memory a FleetScanner may spend on remembered files (names, metadata and the records
  /// of valid files, counted roughly); a file that no longer fits is read again next time.
  std::size_t max_remembered_bytes = std::size_t{64} << 20;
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
  OverLimit,        // not reached in this pass (beyond max_entries or max_listed); a later pass takes it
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
  /// Skipped entries by name, except those over the limits (only counted). A FleetScanner
  /// names a file only when its verdict is new: an unchanged bad file is counted in
  /// `skipped` at every pass but named once.
  std::vector<SkippedFile> skipped_files;
  /// Files opened and read in this pass (unchanged files remembered from an earlier pass
  /// are not opened).
  std::size_t opened = 0;
  /// Set when the directory itself could not be read; nothing else is then filled.
  std::optional<std::string> error;
  /// True when every entry of the directory was looked at in this pass (no error, nothing
  /// over a limit):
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

/// What a file's name and content say, apart from the clock: the tests of parse_fleet_file
/// split around the two that depend on `now` (future and age), so that a remembered file
/// is judged again at every pass exactly as a fresh read would be.
struct ExaminedFleetFile {
  /// Refused by a test before the clock's (name, JSON, members, address, timestamp syntax).
  std::optional<SkipReason> before_clock;
  std::optional<TimePoint> published;
  /// Refused by a test after the clock's (host).
  std::optional<SkipReason> after_clock;
  /// Kept only when no test refused the file.
  std::optional<FleetRecord> record;
};
ExaminedFleetFile examine_fleet_file(std::string_view file_name, std::string_view content,
                                     std::string_view own_host);
/// The verdict on an examined file at `now`: the same as parse_fleet_file on its content.
ParsedFleetFile judge_fleet_file(const ExaminedFleetFile& examined, TimePoint now,
                                 const ImportSettings& settings);

/// Reads `dir` once with nothing remembered (see FleetScanner::scan).
FleetImport import_fleet(const std::filesystem::path& dir, TimePoint now,
                         std::string_view own_host, const ImportSettings& settings);

/// Reads one fleet directory pass after pass, remembering each file's metadata (name,
/// device, inode, size, mtime, ctime) and what it held. An unchanged file is judged from
/// memory without being opened; a file whose metadata changed in any of these is read and
/// validated afresh. The ctime is in the key because no writer can set it: content
/// rewritten with the size and mtime put back still changes it.
///
/// Cost of a pass over an unchanged directory: one readdir of it and one fstatat per entry.
/// New or changed files are read, at most max_entries per pass; those left over are read
/// first at the next passes, oldest first (by the pass that found them), so a writer that
/// keeps adding files cannot starve one it added earlier. A directory of E entries
/// (E <= max_listed) therefore has every new or changed file read within
/// ceil(E / max_entries) passes of being found (10 passes for 100,000 new files at the
/// defaults), and every entry looked at in every pass. Beyond max_listed entries a pass
/// looks at a window of max_listed names following, in name order, the window of the
/// pass before, so every entry is looked at within ceil(E / max_listed) passes.
///
/// Memory: files gone from the directory are forgotten after each complete listing, and
/// the table stays under max_remembered_bytes. Not thread-safe: one caller at a time.
class FleetScanner {
 public:
  /// One pass over `dir` (not recursively). Only regular files are opened, never through
  /// a symlink, and at most max_file_bytes + 1 bytes are read from each. Names in
  /// settings.own_files are passed over unread and uncounted. A different directory,
  /// host or size limit than the last pass's starts from an empty memory.
  FleetImport scan(const std::filesystem::path& dir, TimePoint now, std::string_view own_host,
                   const ImportSettings& settings);

  /// Files remembered now, and the memory they are counted at.
  std::size_t remembered() const { return m_files.size(); }
  std::size_t remembered_bytes() const { return m_bytes; }

 private:
  struct FileKey {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    std::int64_t ctime_sec = 0;
    std::int64_t ctime_nsec = 0;
    bool operator==(const FileKey&) const = default;
  };
  // Verdict last named in skipped_files: never named, or imported (named no more).
  static constexpr std::uint8_t NOT_NAMED = 0xff;
  static constexpr std::uint8_t IMPORTED = SKIP_REASON_COUNT;
  struct Remembered {
    FileKey key;
    ExaminedFleetFile examined;
    std::uint64_t listed_pass = 0;
    // Non-zero while the file waits to be read: the pass that found it new or changed.
    std::uint64_t waiting_since = 0;
    std::size_t bytes = 0;
    std::uint8_t named = NOT_NAMED;
  };
  // In name order: a pass walks it alongside the sorted listing.
  using Table = std::map<std::string, Remembered, std::less<>>;
  Table::iterator forget(Table::iterator it);

  std::filesystem::path m_dir;
  std::string m_own_host;
  std::size_t m_max_file_bytes = 0;
  Table m_files;
  std::size_t m_bytes = 0;
  std::uint64_t m_pass = 0;
  // The last name of the previous window when the directory exceeded max_listed.
  std::string m_after;
};

}  // namespace quellis
