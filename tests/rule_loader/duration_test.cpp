/*
 * Checks parse_duration and try_parse_duration against one table of texts. parse_duration gives
 * the seconds for a text, or 0 for a text that does not parse, and try_parse_duration has a value
 * exactly when the text parses.
 */
#include "rule_loader/duration.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace quellis {
namespace {

TEST(ParseDuration, Texts) {
  struct Case {
    std::string_view text;
    std::uint32_t want;
  };
  // The rows cover units in either case, bare seconds, outer Unicode spaces and a leading plus.
  // They also test the 32-bit edge: 49710d is 49710 × 86400 = 4294944000, but 49711d would be
  // 4295030400, past 4294967295.
  const Case cases[] = {
      {"30m", 1800},       {"6H", 21600},         {"7d", 604800},       {"90", 90},
      {"45s", 45},         {" 10M ", 600},        {"\u00a05m\u3000", 300}, {"+5m", 300},
      {"0", 0},            {"1.5h", 0},           {"permanent", 0},     {"", 0},
      {"   ", 0},          {"-5m", 0},            {"m", 0},             {"+", 0},
      {"10x", 0},          {"5 m", 0},            {"4294967295", 4294967295u},
      {"4294967296", 0},   {"49711d", 0},         {"49710d", 4294944000u},
      {"1w", 0},           {"\u0665m", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_duration(c.text), c.want);
    // Only "0" and the like are a real 0; every other 0 is a text that does not parse.
    const bool zero_text = c.text == "0";
    // A row that wants 0 is a failure unless its text is "0", so has_value must match want != 0
    // except for that row.
    EXPECT_EQ(try_parse_duration(c.text).has_value(), c.want != 0 || zero_text);
  }
}

}  // namespace
}  // namespace quellis
