#pragma once
// A final audit line without its line feed that does not parse: what a crash or a full disk
// leaves when a record's write was cut short. It is not tampering, and it must not stay at
// the end of the log, or the next record would be glued onto it.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/clock.hpp"
#include "common/error.hpp"

namespace quellis {

/// True when `segment`, the bytes after the log's last line feed, is a torn write: not blank
/// and not a whole JSON object (invalid UTF-8 counts as torn: a cut can split a character).
bool is_torn_segment(std::string_view segment);

/// Where a torn tail went.
struct TornTailMove {
  std::filesystem::path aside;
  /// Length of the log after the move: the end of its last complete line.
  std::uint64_t kept_bytes = 0;
  std::uint64_t moved_bytes = 0;
};

/// The file next to `log_path` that receives a tail torn at `now`:
/// "{log file name}.torn-{YYYYMMDDTHHMMSSZ}" in the log's directory.
std::filesystem::path torn_tail_path(const std::filesystem::path& log_path, TimePoint now);

/// Copies the torn tail of the log into a new file next to it (see torn_tail_path; "-2",
/// "-3", ... are added when that name is taken), syncs it, and only then cuts the log back
/// to the end of its last complete line. Nothing before that line is ever rewritten.
/// Fails, leaving the log as it was, when the log does not end in a torn segment or the
/// copy cannot be made durable.
Result<TornTailMove> set_aside_torn_tail(const std::filesystem::path& log_path, TimePoint now);

}  // namespace quellis
