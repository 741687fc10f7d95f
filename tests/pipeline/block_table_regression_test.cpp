// Inputs the blocks_state fuzz target found, kept so that the fix stays. Each goes through
// parse_blocks_json, blocks_json and parse_blocks_json again, as a reload and a save do.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/time_text.hpp"
#include "common/tz_guard.hpp"
#include "pipeline/block_table.hpp"

namespace quellis {
namespace {

// Before standard time Berlin kept its mean solar time, +00:53:28. RFC 3339 offsets have no
// seconds: the expiry was written "+00:53" and moved 28 seconds on every save and reload.
// The POSIX rule string gives that offset without the zone database.
TEST(BlockTableRegression, ExpiriesInAZoneWithASecondsOffsetSurviveASave) {
  const test::TzGuard tz("LMT-0:53:28");
  constexpr std::string_view FUZZ_INPUT = R"({
  "blocks": [
    {
      "expires": "1766-03-01T13:30:00+01:00",
      "ip": "203.0.113.7"
    },
    {
      "expires": "2027/03-08T12:00:00.250+01:00",
      "ip": "2001:db8::1"
    }
  ],
  "count": 2,
  "updated": "2026-03-01T12:00:00+00:00"
})";
  const auto first = parse_blocks_json(FUZZ_INPUT);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(first->at("203.0.113.7").has_value());
  EXPECT_FALSE(first->at("2001:db8::1").has_value());  // not RFC 3339

  BlockTable table;
  table.insert("203.0.113.7", *first->at("203.0.113.7"));
  const auto again = parse_blocks_json(blocks_json(table, *parse_rfc3339("2026-03-01T12:00:00Z")));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->at("203.0.113.7"), first->at("203.0.113.7"));
}

}  // namespace
}  // namespace quellis
