#pragma once
// One entry of `journalctl -o json`, turned into the line a syslog file would hold. JSON is
// read rather than journalctl's text form because each entry carries its cursor (where a
// later reader resumes) and its time (whether it was written before the reader started).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quellis {

struct JournalEntry {
  /// "{time} {host} {identifier}[{pid}]: {message}", time in UTC as short-iso writes it.
  std::string line;
  std::string cursor;
  /// __REALTIME_TIMESTAMP: microseconds since the epoch, 0 when absent.
  std::int64_t realtime_us = 0;
};

/// Parses one output line. nullopt for anything that is not a JSON object with a text
/// MESSAGE (journalctl writes a message that is not UTF-8 as an array of bytes).
std::optional<JournalEntry> parse_journal_entry(std::string_view raw);

}  // namespace quellis
