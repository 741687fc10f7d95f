#pragma once
// The time a raw log line was written, read from the line itself, so that a replay runs the
// rule windows on the log's own clock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/clock.hpp"

namespace quellis::replay {

/// Converts civil times written without an offset as the process's local zone does, with
/// the offset of the last hour looked up kept (log lines come in bursts within an hour).
class LocalZone {
 public:
  /// Seconds since the epoch of the local civil time; the later instant when the wall clock
  /// was set back (DST end), the instant after the gap when it sprang forward.
  std::int64_t to_epoch(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                        unsigned second);

 private:
  std::int64_t m_key = -1;
  std::int64_t m_offset = 0;
};

/// Reads line times for one file. RFC 3164 lines ("Oct 10 13:55:36 host ...") carry no
/// year: it is the year of `reference` (the file's modification time, local), one less for
/// a month later than the reference's month, since a log cannot hold lines from its future.
class LineClock {
 public:
  explicit LineClock(TimePoint reference);

  /// The line's own time: ISO 8601 at the start of the line ("2024-10-10T13:55:36",
  /// optional fraction, "Z", "+HH:MM" or "+HHMM"; without an offset local time), RFC 3164 at
  /// the start, or an access-log "[10/Oct/2024:13:55:36 +0000]" anywhere. nullopt when the
  /// line has none of these or its fields are out of range.
  std::optional<TimePoint> parse(std::string_view line);

  /// parse(), or the time of the last line that had one, or the reference for leading lines
  /// without any.
  TimePoint time_of(std::string_view line);

 private:
  std::optional<TimePoint> parse_iso(std::string_view line);
  std::optional<TimePoint> parse_rfc3164(std::string_view line);
  std::optional<TimePoint> parse_access(std::string_view line);

  TimePoint m_last;
  int m_reference_year = 1970;
  unsigned m_reference_month = 1;
  LocalZone m_zone;
  // The previous RFC 3164 stamp and its time: consecutive lines usually share the second.
  char m_cached_stamp[15] = {};
  std::optional<TimePoint> m_cached_time;
};

/// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
std::int64_t days_from_civil(int year, unsigned month, unsigned day);

}  // namespace quellis::replay
