/*
 * Checks RFC 3339 formatting and parsing of TimePoint. format_rfc3339_utc ends in +00:00 and
 * writes the fewest of 0, 3, 6 or 9 fraction digits that show the value exactly.
 * format_rfc3339_local uses the TZ zone and writes its offset, and format_local_log_time gives
 * local time with no fraction or offset. parse_rfc3339 must turn each formatted text back into the
 * same instant. It returns nullopt for bad dates or times, a missing zone, trailing text and
 * instants the clock cannot hold.
 */
#include "common/time_text.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "tz_guard.hpp"

namespace quellis {
namespace {

using namespace std::chrono;

// 2025-03-01T14:02:07Z
constexpr sys_seconds BASE{seconds{1740837727}};

// Builds a test instant as BASE plus offset, converted to TimePoint's own tick.
TimePoint at(nanoseconds offset) { return TimePoint{duration_cast<TimePoint::duration>(BASE.time_since_epoch() + offset)}; }

TEST(TimeText, UtcUsesTheFewestFractionDigitsThatShowTheValue) {
  struct Case {
    std::string_view name;
    nanoseconds offset;
    std::string_view want;
  };
  // Digits come in groups of three: 500ms prints .500, not .5; one microsecond needs six digits
  // and one nanosecond nine.
  const Case cases[] = {
      {"whole second", 0ns, "2025-03-01T14:02:07+00:00"},
      {"half second takes 3 digits", 500ms, "2025-03-01T14:02:07.500+00:00"},
      {"milliseconds", 120ms, "2025-03-01T14:02:07.120+00:00"},
      {"one microsecond takes 6", 1us, "2025-03-01T14:02:07.000001+00:00"},
      {"microseconds", 123456us, "2025-03-01T14:02:07.123456+00:00"},
      {"one nanosecond takes 9", 1ns, "2025-03-01T14:02:07.000000001+00:00"},
      {"nanoseconds", 999999999ns, "2025-03-01T14:02:07.999999999+00:00"},
      {"day rollover", 10h, "2025-03-02T00:02:07+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_rfc3339_utc(at(c.offset)), c.want);
  }
}

TEST(TimeText, BeforeTheEpochTheFractionCountsForward) {
  // The seconds part rounds down, so the fraction is never negative: -1ns prints 59.999999999 and
  // -1500ms prints 58.500.
  EXPECT_EQ(format_rfc3339_utc(TimePoint{} - 1ns), "1969-12-31T23:59:59.999999999+00:00");
  EXPECT_EQ(format_rfc3339_utc(TimePoint{} - 1500ms), "1969-12-31T23:59:58.500+00:00");
}

TEST(TimeText, LocalCarriesTheZoneOffset) {
  // POSIX zone strings: the sign is inverted ("IST-5:30" is five and a half hours east).
  struct Case {
    const char* tz;
    nanoseconds offset;
    std::string_view want;
    std::string_view log_time;
  };
  // Offsets with minutes: NPT-5:45 turns 14:02:07.250 into 19:47:07.250. HST10 with a 15h offset:
  // 14:02:07 + 15h is 05:02:07 UTC the next day, and ten hours back is 19:02:07 local. LINT-14
  // crosses midnight forward.
  const Case cases[] = {
      {"UTC0", 0ns, "2025-03-01T14:02:07+00:00", "2025-03-01 14:02:07"},
      {"IST-5:30", 0ns, "2025-03-01T19:32:07+05:30", "2025-03-01 19:32:07"},
      {"NPT-5:45", 250ms, "2025-03-01T19:47:07.250+05:45", "2025-03-01 19:47:07"},
      {"BRT3", 0ns, "2025-03-01T11:02:07-03:00", "2025-03-01 11:02:07"},
      {"NST3:30", 0ns, "2025-03-01T10:32:07-03:30", "2025-03-01 10:32:07"},
      {"HST10", 15h, "2025-03-01T19:02:07-10:00", "2025-03-01 19:02:07"},
      {"LINT-14", 0ns, "2025-03-02T04:02:07+14:00", "2025-03-02 04:02:07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    const test::TzGuard tz(c.tz);
    EXPECT_EQ(format_rfc3339_local(at(c.offset)), c.want);
    // The log time drops the fraction: the .250 case still shows 19:47:07.
    EXPECT_EQ(format_local_log_time(at(c.offset)), c.log_time);
    // Local texts name the same instant as the UTC one.
    EXPECT_EQ(parse_rfc3339(c.want), at(c.offset));
  }
}

TEST(TimeText, FormattedTextsParseBackToTheSameInstant) {
  // A zone with a half-hour offset makes the local text differ from the UTC one, so both round
  // trips are tested.
  const test::TzGuard tz("NST3:30");
  // Includes negative offsets, one of them a whole day plus 7ns back.
  for (const nanoseconds offset : std::initializer_list<nanoseconds>{0ns, 1ns, 1us, 1ms, 999999999ns, -1ns, -86400s - 7ns}) {
    const TimePoint t = at(offset);
    SCOPED_TRACE(format_rfc3339_utc(t));
    EXPECT_EQ(parse_rfc3339(format_rfc3339_utc(t)), t);
    EXPECT_EQ(parse_rfc3339(format_rfc3339_local(t)), t);
  }
}

TEST(TimeText, ParseAcceptsRfc3339AndRejectsTheRest) {
  struct Case {
    std::string_view input;
    std::optional<TimePoint> want;
  };
  // Lowercase t and z and a space in place of T are accepted. A fraction longer than nine digits
  // is cut, not rounded (.1234567891 gives 123456789ns). An offset needs its colon, and an empty
  // fraction, a missing zone or trailing text is refused.
  const Case cases[] = {
      {"2025-03-01T14:02:07Z", at(0ns)},
      {"2025-03-01t14:02:07z", at(0ns)},
      {"2025-03-01 14:02:07+00:00", at(0ns)},
      {"2025-03-01T15:02:07+01:00", at(0ns)},
      {"2025-03-01T14:02:07.5Z", at(500ms)},
      {"2025-03-01T14:02:07.1234567891Z", at(123456789ns)},
      {"2024-02-29T00:00:00Z", TimePoint{sys_days{2024y / 2 / 29}}},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-03-01T24:00:00Z", std::nullopt},
      {"2025-03-01T14:02:07", std::nullopt},
      {"2025-03-01T14:02:07.Z", std::nullopt},
      {"2025-03-01T14:02:07+0100", std::nullopt},
      {"2025-03-01T14:02:07Z trailing", std::nullopt},
      {"2025-13-01T14:02:07Z", std::nullopt},
      {"25-03-01T14:02:07Z", std::nullopt},
      {"", std::nullopt},
      // Valid texts beyond what the clock can hold are refused, not overflowed.
      {"0001-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"2261-12-31T23:59:59Z", TimePoint{sys_days{2261y / 12 / 31} + 23h + 59min + 59s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Calendar checks apply: February 29 passes only in a leap year, and hour 24 is refused.
    EXPECT_EQ(parse_rfc3339(c.input), c.want);
  }
}

}  // namespace
}  // namespace quellis
