/*
 * Checks the JSON text written for saved baseline state and for exports, and how parse_baselines
 * reads such text back. Written text puts members in alphabetical order. It prints every figure
 * but count as a float, and gives timestamps with a +00:00 offset, adding milliseconds only when
 * they are nonzero. Reading keeps each well-formed named entry, drops malformed ones without
 * failing, and stamps every kept entry with the load time passed in. Only text that is not JSON,
 * or that has no baselines object, fails as a whole.
 */
#include "baseline/baseline_file.hpp"

#include <cmath>
#include <limits>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quellis {
namespace {

using ::testing::HasSubstr;

const TimePoint T0{std::chrono::seconds(1740787200)};  // 2025-03-01T00:00:00Z

// Gives a fixed entry whose min, max and percentiles are whole numbers, so the layout test can see
// them printed as 1.0, 24.0 and so on; only the timestamp differs between calls.
BaselineStats sample(TimePoint at) {
  BaselineStats s;
  s.count = 24;
  s.mean = 12.5;
  s.stddev = 0.25;
  s.min = 1;
  s.max = 24;
  s.p50 = 13;
  s.p90 = 22;
  s.p99 = 24;
  s.last_updated = at;
  return s;
}

TEST(BaselineFileTest, StateFileLayout) {
  // The second entry is 1.5 s past a whole second, so its timestamp shows .500 while the first has
  // no fraction; saved_at comes from the second argument, one hour on.
  const BaselineStatsMap stats = {{"b_per_hour", sample(T0)}, {"a_for_root", sample(T0 + std::chrono::milliseconds(1500))}};
  EXPECT_EQ(serialize_baseline_state(stats, T0 + std::chrono::hours(1)),
            R"({
  "baselines": {
    "a_for_root": {
      "count": 24,
      "last_updated": "2025-03-01T00:00:01.500+00:00",
      "max": 24.0,
      "mean": 12.5,
      "min": 1.0,
      "p50": 13.0,
      "p90": 22.0,
      "p99": 24.0,
      "stddev": 0.25
    },
    "b_per_hour": {
      "count": 24,
      "last_updated": "2025-03-01T00:00:00+00:00",
      "max": 24.0,
      "mean": 12.5,
      "min": 1.0,
      "p50": 13.0,
      "p90": 22.0,
      "p99": 24.0,
      "stddev": 0.25
    }
  },
  "saved_at": "2025-03-01T01:00:00+00:00"
})");
}

// An export writes exported_at in place of saved_at and adds a version string; an empty map still
// gives an empty baselines object.
TEST(BaselineFileTest, ExportLayoutCarriesTheFormatVersion) {
  EXPECT_EQ(serialize_baseline_export({}, T0), R"({
  "baselines": {},
  "exported_at": "2025-03-01T00:00:00+00:00",
  "version": "3.8.1"
})");
}

TEST(BaselineFileTest, NonFiniteNumbersAreWrittenAsNullAndNamesStayWritable) {
  BaselineStats s = sample(T0);
  s.mean = std::numeric_limits<double>::infinity();
  s.stddev = std::numeric_limits<double>::quiet_NaN();
  // Infinity and NaN have no JSON form, so each is expected as null, and the name ends in a byte
  // that is not valid UTF-8.
  const std::string text = serialize_baseline_export({{"auth_fail_for_\xff", s}}, T0);
  EXPECT_THAT(text, HasSubstr(R"("mean": null)"));
  EXPECT_THAT(text, HasSubstr(R"("stddev": null)"));
  EXPECT_THAT(text, HasSubstr("\"auth_fail_for_\xEF\xBF\xBD\""));  // U+FFFD, not an exception
}

TEST(BaselineFileTest, ReadingTakesValidMembersAndSkipsTheOthers) {
  const std::string good =
      R"({"count": 24, "mean": 1, "stddev": 0, "min": 1, "max": 1, "p50": 1, "p90": 1, "p99": 1})";
  // Swaps the value text of one member of good: with("count", "0") turns "count": 24 into "count":
  // 0, the old value ending at the next comma or closing brace.
  const auto with = [&](std::string_view key, std::string_view value) {
    std::string member = good;
    const std::string needle = "\"" + std::string(key) + "\": ";
    const auto at = member.find(needle) + needle.size();
    const auto end = member.find_first_of(",}", at);
    return member.replace(at, end - at, value);
  };
  // Removes a member whose value is 1 together with its leading comma, so it cannot remove count,
  // the first member; that is why the count-missing case is written out in full.
  const auto without = [&](std::string_view key) {
    std::string member = good;
    const std::string needle = ", \"" + std::string(key) + "\": 1";
    return member.erase(member.find(needle), needle.size());
  };
  struct Case {
    std::string_view name;
    std::string member;
    bool taken;
  };
  // Count must be a non-negative whole JSON number and each other figure some JSON number; a wrong
  // type, null, a missing member or a non-object drops only that entry.
  const std::vector<Case> cases = {
      {"all numbers", good, true},
      {"floats for every figure", with("mean", "1.5"), true},
      {"count 0", with("count", "0"), true},
      {"count 5.5", with("count", "5.5"), false},
      {"count negative", with("count", "-1"), false},
      {"count as text", with("count", "\"24\""), false},
      {"count as boolean", with("count", "true"), false},
      {"count missing", std::string(R"({"mean": 1, "stddev": 0, "min": 1, "max": 1, "p50": 1, "p90": 1, "p99": 1})"), false},
      {"p99 missing", without("p99"), false},
      {"mean null", with("mean", "null"), false},
      {"min as text", with("min", "\"1\""), false},
      {"not an object", "[1, 2]", false},
      {"number", "24", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sits beside a good entry named other, and saved_at holds text that is no
    // timestamp, so the parse shows saved_at is not checked.
    const std::string text =
        R"({"saved_at": "ignored", "baselines": {"other": )" + good + R"(, "m": )" + c.member + "}}";
    const auto parsed = parse_baselines(text, T0);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_TRUE(parsed->contains("other"));
    EXPECT_EQ(parsed->contains("m"), c.taken);
    // A rejected entry neither fails the parse nor takes the good entry with it.
    EXPECT_EQ(parsed->size(), c.taken ? 2u : 1u);
  }
}

TEST(BaselineFileTest, ReadValuesAreConvertedAndStampedWithTheLoadTime) {
  const auto parsed = parse_baselines(
      R"({"baselines": {"m": {"count": 3, "last_updated": "2001-01-01T00:00:00+00:00",
          "mean": 2, "stddev": 0.5, "min": 1, "max": 3, "p50": 2, "p90": 3, "p99": 3.25}}})",
      T0);
  ASSERT_TRUE(parsed);
  // Fields are count, mean, stddev, min, max, p50, p90, p99, last_updated; the file's older
  // last_updated is replaced by T0, and whole-number JSON values read as doubles.
  const BaselineStats want{3, 2, 0.5, 1, 3, 2, 3, 3.25, T0};
  EXPECT_EQ(parsed->at("m"), want);
}

TEST(BaselineFileTest, WrittenFilesReadBack) {
  // The second name holds colons, which must survive the round trip unchanged.
  const BaselineStatsMap stats = {{"auth_fail_per_hour", sample(T0)},
                                  {"auth_fail_from_2001:db8::1", sample(T0)}};
  const TimePoint later = T0 + std::chrono::hours(5);
  for (const std::string& text : {serialize_baseline_state(stats, T0), serialize_baseline_export(stats, T0)}) {
    const auto parsed = parse_baselines(text, later);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 2u);
    for (const auto& [name, s] : *parsed) {
      SCOPED_TRACE(name);
      BaselineStats want = stats.at(name);
      // Only last_updated changes on the way back, becoming the load time five hours later.
      want.last_updated = later;
      EXPECT_EQ(s, want);
    }
  }
}

TEST(BaselineFileTest, ReadingErrors) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view message;
  };
  // A baselines value that is missing, an array or null fails, but an empty baselines object
  // parses to an empty map.
  const std::vector<Case> cases = {
      {"not JSON", "{baselines", "parse error"},
      {"empty", "", "parse error"},
      {"top level array", R"([{"baselines": {}}])", "No baselines"},
      {"no baselines", R"({"stats": {}})", "No baselines"},
      {"baselines is an array", R"({"baselines": []})", "No baselines"},
      {"baselines is null", R"({"baselines": null})", "No baselines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_baselines(c.text, T0);
    ASSERT_FALSE(parsed);
    EXPECT_THAT(parsed.error().message, HasSubstr(c.message));
  }
  const auto empty = parse_baselines(R"({"baselines": {}})", T0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace quellis
