#pragma once
// RFC 3339 texts: state files use UTC written "+00:00", events and expiries the local offset.
// Fractions take 3, 6 or 9 digits, the fewest that show the value, and none when zero.

#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"

namespace quellis {

/// "2025-03-01T14:02:07.5+00:00" is never produced: fractions are 3, 6 or 9 digits.
std::string format_rfc3339_utc(TimePoint t);
/// Same in the process's local zone, with its offset as "+HH:MM".
std::string format_rfc3339_local(TimePoint t);
/// Parses an RFC 3339 date-time (offset "Z" or "+HH:MM", any fraction); nullopt when invalid.
std::optional<TimePoint> parse_rfc3339(std::string_view text);
/// "%Y-%m-%d %H:%M:%S" in local time, as log lines show it.
std::string format_local_log_time(TimePoint t);

}  // namespace quellis
