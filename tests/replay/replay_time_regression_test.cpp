// Inputs the replay_time fuzz target found, kept so that the fix stays. Each goes through
// LineClock as the replay feeds it, line by line.

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "replay/replay_time.hpp"
#include "common/time_text.hpp"

namespace quellis::replay {
namespace {

TimePoint utc(std::string_view text) { return *parse_rfc3339(text); }

// A line dated outside the years a TimePoint holds (64-bit nanoseconds) once overflowed the
// conversion to a garbage time; it has no time at all, and the years at the edges still do.
TEST(LineClockRegression, YearsOutsideTheClockRangeHaveNoTime) {
  struct Case {
    std::string_view name;
    std::string_view line;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"fuzz input, year 598", "0598-10-10T13:55:36.123456Z host a", std::nullopt},
      {"year 0", "0000-01-01T00:00:00Z x", std::nullopt},
      {"year 9999", "9999-12-31T23:59:59+00:00 x", std::nullopt},
      {"year 1677 in an access log", "[21/Sep/1677:00:12:44 +0000]", std::nullopt},
      {"year 2262 in an access log", "[11/Apr/2262:23:47:16 +0000]", std::nullopt},
      {"first year kept", "1678-01-01T00:00:00-14:00 x", "1678-01-01T14:00:00Z"},
      {"last year kept", "2261-12-31T23:59:59+14:00 x", "2261-12-31T09:59:59Z"},
      {"neighbour line of the fuzz input", "2024-10-10 13:55:36,5+02:00 host b", "2024-10-10T11:55:36.5Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineClock clock(utc("2025-01-01T00:00:00Z"));
    const std::optional<TimePoint> got = clock.parse(c.line);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, utc(*c.want));
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

}  // namespace
}  // namespace quellis::replay
