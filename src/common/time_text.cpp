/*
 * Converts time points to and from RFC 3339 text and writes local log timestamps. Each formatter
 * splits the time point into floored whole seconds and a non-negative nanosecond remainder, turns
 * the seconds into calendar fields with gmtime_r or localtime_r, and renders them with fmt. The
 * parser reads a fixed-position layout, then an optional fraction and a required offset, checks
 * calendar ranges, and builds the instant with std::chrono civil-date arithmetic.
 */
#include "common/time_text.hpp"

#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace quellis {
namespace {

using namespace std::chrono;

// Picks the shortest exact width: 1'500'000 ns is not whole milliseconds but is whole
// microseconds, so it becomes ".001500"; 1'500 ns needs all nine digits, ".000001500".
std::string fraction_text(long nanos) {
  if (nanos == 0) {
    return {};
  }
  if (nanos % 1'000'000 == 0) {
    return fmt::format(".{:03}", nanos / 1'000'000);
  }
  if (nanos % 1'000 == 0) {
    return fmt::format(".{:06}", nanos / 1'000);
  }
  return fmt::format(".{:09}", nanos);
}

// Splits into whole seconds (floor) and a non-negative nanosecond remainder.
std::pair<std::time_t, long> split(TimePoint t) {
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // C++ division truncates toward zero, so a time before the epoch needs flooring: -1'500'000'000
  // ns gives secs -1 and rem -500'000'000, corrected to -2 and 500'000'000.
  long long secs = ns / 1'000'000'000;
  long long rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return {static_cast<std::time_t>(secs), static_cast<long>(rem)};
}

std::string format_tm(const std::tm& tm, long nanos, long offset_seconds) {
  const char sign = offset_seconds < 0 ? '-' : '+';
  // The magnitude is split into hours and minutes: -19800 s becomes "-05:30"; any leftover seconds
  // are dropped.
  const long off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{:02}:{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     fraction_text(nanos), sign, off / 3600, (off % 3600) / 60);
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) {
    return false;
  }
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::string format_rfc3339_utc(TimePoint t) {
  const auto [secs, nanos] = split(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return format_tm(tm, nanos, 0);
}

std::string format_rfc3339_local(TimePoint t) {
  const auto [secs, nanos] = split(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // Before standard time zones a place kept its mean solar time (Berlin +00:53:28), an
  // offset RFC 3339 cannot write: dropping its seconds would move the instant on every
  // save and reload, so such an instant is written in UTC.
  if (tm.tm_gmtoff % 60 != 0) {
    return format_rfc3339_utc(t);
  }
  return format_tm(tm, nanos, tm.tm_gmtoff);
}

std::string format_local_log_time(TimePoint t) {
  // The fraction is discarded; because split floors, an instant never shows as the following
  // second, before 1970 too.
  const auto [secs, nanos] = split(t);
  (void)nanos;
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<TimePoint> parse_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // digits does its own bounds check, so the year is read before the length test; 20 is the
  // 19-character date-time plus at least a one-character offset, which makes indexes up to 18
  // safe.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February gets its 29th day only in leap years, and second 60 is allowed for a leap second.
  if (month < 1 || month > 12 || day < 1 ||
      day > month_days[month - 1] + (month == 2 && is_leap(year) ? 1 : 0) || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // The first fraction digit weighs 10^8 ns; after nine digits the scale reaches 0, so further
    // digits are accepted but ignored, truncating rather than rounding: ".25" gives 250'000'000.
    long long scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) {
      return std::nullopt;
    }
  }
  if (pos >= s.size()) {
    return std::nullopt;
  }
  long offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Subtracting the offset below turns local time into UTC: 10:00+05:30 has offset 19800 and
    // becomes 04:30Z.
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) {
    return std::nullopt;
  }
  const auto days = sys_days{year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                            std::chrono::day{static_cast<unsigned>(day)}}};
  // A leap second is read as second 59, so 23:59:60 lands on 23:59:59 plus its fraction.
  const auto secs = days.time_since_epoch() + hours{hour} + minutes{minute} +
                    seconds{second == 60 ? 59 : second} - seconds{offset};
  // The clock counts 64-bit nanoseconds (about 1678 to 2261); a date outside that range
  // is valid text but no time point, and converting it would overflow.
  const long long whole = duration_cast<seconds>(secs).count();
  // The one-second margin leaves room for the fraction, always under a second, added below.
  constexpr long long LIMIT = std::numeric_limits<TimePoint::duration::rep>::max() / 1'000'000'000 - 1;
  if (whole > LIMIT || whole < -LIMIT) {
    return std::nullopt;
  }
  return TimePoint{duration_cast<TimePoint::duration>(secs + nanoseconds{nanos})};
}

}  // namespace quellis
