/*
 * Reads the timestamp of a log line in one of three formats and turns it into a TimePoint. parse()
 * picks ISO 8601 or RFC 3164 from the line's first bytes and falls back to scanning for an
 * access-log stamp. time_of() keeps the last time found, so lines without one take their
 * predecessor's. Civil times become epoch seconds through days_from_civil, with LocalZone
 * supplying the offset when a line names none.
 */
#include "replay/replay_time.hpp"

#include <time.h>

#include <array>
#include <cstring>

namespace quellis::replay {
namespace {

using std::chrono::seconds;

constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `n` digits at `s`; false when any is not a digit.
bool digits(std::string_view s, std::size_t at, std::size_t n, unsigned& out) {
  // Checked before any byte is read, so a short line fails rather than reading past its end.
  if (at + n > s.size()) {
    return false;
  }
  unsigned v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!is_digit(s[i])) {
      return false;
    }
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  out = v;
  return true;
}

// 1 for "Jan" to 12 for "Dec"; 0 for any other text, which every caller rejects.
unsigned month_number(std::string_view name) {
  for (std::size_t i = 0; i < MONTHS.size(); ++i) {
    if (MONTHS[i] == name) {
      return static_cast<unsigned>(i + 1);
    }
  }
  return 0;
}

// 2024 and 2000 are leap years; 1900 is not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int y, unsigned m) {
  static constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : DAYS[m - 1];
}

// The years a TimePoint (64-bit nanoseconds, 1677-09-21 to 2262-04-11) holds whole, with a
// day to spare for any offset: a line dated outside them has no time, rather than one that
// overflows the conversion.
constexpr int MIN_YEAR = 1678;
constexpr int MAX_YEAR = 2261;

bool valid_civil(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  // A leap second (:60) is read as the last second of its minute.
  return y >= MIN_YEAR && y <= MAX_YEAR && mo >= 1 && mo <= 12 && d >= 1 && d <= days_in_month(y, mo) &&
         h <= 23 && mi <= 59 && s <= 60;
}

std::int64_t utc_epoch(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  // 1970-01-02 00:00:00 gives 1 * 86400 = 86400.
  return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + (s == 60 ? 59 : s);
}

TimePoint at(std::int64_t epoch_seconds, std::int64_t nanos = 0) {
  return TimePoint{std::chrono::duration_cast<TimePoint::duration>(seconds(epoch_seconds) +
                                                                  std::chrono::nanoseconds(nanos))};
}

std::int64_t local_offset_at(std::int64_t epoch) {
  const time_t t = static_cast<time_t>(epoch);
  struct tm tm {};
  // When the lookup fails the offset is 0, so the time is read as UTC.
  if (::localtime_r(&t, &tm) == nullptr) {
    return 0;
  }
  return tm.tm_gmtoff;
}

}  // namespace

std::int64_t days_from_civil(int year, unsigned month, unsigned day) {
  // Howard Hinnant's algorithm: exact for every proleptic Gregorian date.
  const int y = year - (month <= 2 ? 1 : 0);
  // Subtracting 399 before dividing makes negative years round down to their era.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Counts from March 1, so February, with its leap day, ends the year: March 1 gives 0 and
  // January 1 gives (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 gives era 4 and doe 135080, and 4 * 146097 + 135080 = 719468, so the result is 0.
  return static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t LocalZone::to_epoch(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                 unsigned second) {
  const std::int64_t as_utc = utc_epoch(year, month, day, hour, minute, second);
  // The cached offset is reused for any civil time within the same hour bucket.
  const std::int64_t key = as_utc / 3600;
  if (key != m_key) {
    // The offset in force at the instant the civil time names; one correction step covers
    // a DST change between the guess and the answer.
    std::int64_t offset = local_offset_at(as_utc);
    // The first lookup takes the civil time as if it were UTC; the second looks again at the
    // instant that guess corrects to.
    offset = local_offset_at(as_utc - offset);
    m_key = key;
    m_offset = offset;
  }
  return as_utc - m_offset;
}

LineClock::LineClock(TimePoint reference) : m_last(reference) {
  const time_t t = std::chrono::system_clock::to_time_t(reference);
  struct tm tm {};
  if (::localtime_r(&t, &tm) != nullptr) {
    // When the conversion fails, the year and month keep their defaults of 1970 and 1.
    m_reference_year = tm.tm_year + 1900;
    m_reference_month = static_cast<unsigned>(tm.tm_mon + 1);
  }
}

TimePoint LineClock::time_of(std::string_view line) {
  if (const auto t = parse(line)) {
    // Only a parsed time moves m_last; otherwise the previous time, or the reference, stands.
    m_last = *t;
  }
  return m_last;
}

std::optional<TimePoint> LineClock::parse(std::string_view line) {
  // An ISO stamp needs 19 bytes ("2024-10-10T13:55:36"), an RFC 3164 one 15; 'A' to 'S' covers
  // every month's first letter. A failed attempt still falls through to the access-log scan.
  if (line.size() >= 19 && is_digit(line[0]) && line[4] == '-') {
    if (auto t = parse_iso(line)) {
      return t;
    }
  } else if (line.size() >= 15 && line[0] >= 'A' && line[0] <= 'S' && line[3] == ' ') {
    if (auto t = parse_rfc3164(line)) {
      return t;
    }
  }
  return parse_access(line);
}

std::optional<TimePoint> LineClock::parse_iso(std::string_view s) {
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d) ||
      (s[10] != 'T' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  const int year = static_cast<int>(y);
  if (!valid_civil(year, mo, d, h, mi, sec)) {
    return std::nullopt;
  }
  std::size_t i = 19;
  std::int64_t nanos = 0;
  // ".25" gives 2 * 100'000'000 + 5 * 10'000'000 = 250'000'000 ns; digits past the ninth meet a
  // scale of 0 and add nothing.
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    ++i;
    std::int64_t scale = 100'000'000;
    const std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) {
      return std::nullopt;
    }
  }
  if (i < s.size() && s[i] == 'Z') {
    return at(utc_epoch(year, mo, d, h, mi, sec), nanos);
  }
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    unsigned oh = 0, om = 0;
    // "+05:30" has the colon at i + 3, so the minutes start at i + 4; in "+0530" they start at i +
    // 3.
    const bool colon = i + 3 < s.size() && s[i + 3] == ':';
    if (!digits(s, i + 1, 2, oh) || !digits(s, i + (colon ? 4 : 3), 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Subtracting the offset yields UTC: 12:00+02:00 becomes 10:00Z.
    const auto offset = static_cast<std::int64_t>(oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    return at(utc_epoch(year, mo, d, h, mi, sec) - offset, nanos);
  }
  return at(m_zone.to_epoch(year, mo, d, h, mi, sec), nanos);
}

std::optional<TimePoint> LineClock::parse_rfc3164(std::string_view s) {
  // "Mmm dd hh:mm:ss": the day is space-padded ("Oct  1").
  if (m_cached_time && std::memcmp(s.data(), m_cached_stamp, sizeof m_cached_stamp) == 0) {
    return m_cached_time;
  }
  const unsigned mo = month_number(s.substr(0, 3));
  unsigned d = 0, h = 0, mi = 0, sec = 0;
  // "Oct  1" has a space at s[4] and one digit at s[5]; "Oct 10" has two digits at s[4] and s[5].
  // Both leave a space at s[6].
  const bool day_ok = s[4] == ' ' ? digits(s, 5, 1, d) : digits(s, 4, 2, d);
  if (mo == 0 || !day_ok || s[6] != ' ' || !digits(s, 7, 2, h) || s[9] != ':' || !digits(s, 10, 2, mi) ||
      s[12] != ':' || !digits(s, 13, 2, sec)) {
    return std::nullopt;
  }
  // With a reference in March 2025, "Dec 31" has month 12 > 3 and so falls in 2024.
  const int year = mo > m_reference_month ? m_reference_year - 1 : m_reference_year;
  if (!valid_civil(year, mo, d, h, mi, sec)) {
    return std::nullopt;
  }
  const TimePoint t = at(m_zone.to_epoch(year, mo, d, h, mi, sec));
  std::memcpy(m_cached_stamp, s.data(), sizeof m_cached_stamp);
  m_cached_time = t;
  return t;
}

std::optional<TimePoint> LineClock::parse_access(std::string_view s) {
  // "[10/Oct/2024:13:55:36 +0000]": 28 bytes from the bracket.
  std::size_t pos = 0;
  // Each '[' is tried in turn, so an earlier bracketed field does not end the search; pos moves
  // past it before any continue.
  while ((pos = s.find('[', pos)) != std::string_view::npos) {
    const std::string_view f = s.substr(pos);
    ++pos;
    unsigned d = 0, y = 0, h = 0, mi = 0, sec = 0, oh = 0, om = 0;
    if (f.size() < 28 || !digits(f, 1, 2, d) || f[3] != '/' || f[7] != '/' || !digits(f, 8, 4, y) ||
        f[12] != ':' || !digits(f, 13, 2, h) || f[15] != ':' || !digits(f, 16, 2, mi) || f[18] != ':' ||
        !digits(f, 19, 2, sec) || f[21] != ' ' || (f[22] != '+' && f[22] != '-') || !digits(f, 23, 2, oh) ||
        !digits(f, 25, 2, om) || f[27] != ']') {
      continue;
    }
    const unsigned mo = month_number(f.substr(4, 3));
    const int year = static_cast<int>(y);
    if (mo == 0 || !valid_civil(year, mo, d, h, mi, sec) || oh > 23 || om > 59) {
      continue;
    }
    const auto offset = static_cast<std::int64_t>(oh * 3600 + om * 60) * (f[22] == '-' ? -1 : 1);
    // The offset is subtracted as for ISO: "+0200" moves the time two hours earlier.
    return at(utc_epoch(year, mo, d, h, mi, sec) - offset);
  }
  return std::nullopt;
}

}  // namespace quellis::replay
