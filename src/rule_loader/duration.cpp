/*
 * Turns duration text such as "90", "15m", "2h" or "1d" into whole seconds: surrounding whitespace
 * is trimmed, one optional unit letter in either case and a leading '+' are accepted, and a bare
 * number means seconds. Empty, non-digit or oversized input gives nullopt, which parse_duration
 * turns into 0, the same result as "0".
 */
#include "rule_loader/duration.hpp"

#include <limits>

#include "common/text.hpp"

namespace quellis {

std::uint32_t parse_duration(std::string_view text) { return try_parse_duration(text).value_or(0); }

std::optional<std::uint32_t> try_parse_duration(std::string_view text) {
  text = trim_unicode(text);
  if (text.empty()) {
    return std::nullopt;
  }
  // Any other last character leaves the whole text as the number, which then fails.
  std::uint64_t unit = 0;
  switch (text.back()) {
    case 'd': case 'D': unit = 86400; break;
    case 'h': case 'H': unit = 3600; break;
    case 'm': case 'M': unit = 60; break;
    case 's': case 'S': unit = 1; break;
    default: break;
  }
  std::string_view number = text;
  if (unit != 0) {
    number.remove_suffix(1);
  } else {
    unit = 1;
  }
  if (!number.empty() && number.front() == '+') {
    number.remove_prefix(1);
  }
  if (number.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : number) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Stopping each digit at the 32-bit maximum keeps value * 86400 well within 64 bits.
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      return std::nullopt;
    }
  }
  // "50000d" gives 4'320'000'000 seconds, past the 32-bit maximum of 4'294'967'295, so it fails.
  const std::uint64_t seconds = value * unit;
  if (seconds > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(seconds);
}

}  // namespace quellis
