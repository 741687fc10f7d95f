// Inputs the escalation_state fuzz target found, kept so that the fix stays. Each goes
// through parse_offenses and assess_offenses as a ledger load and the next block do.

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "escalation/escalation_ledger.hpp"

namespace quellis {
namespace {

// A time at the most negative 64-bit number made "now minus the time" overflow: the old
// entry wrapped around into the last day and raised the level of the next block.
TEST(EscalationLedgerRegression, TimesAtTheEdgesOfTheRangeAreNotRecent) {
  struct Case {
    std::string_view name;
    std::string_view file;
    std::uint8_t want_level;
    std::uint64_t want_offense_number;
  };
  constexpr std::int64_t NOW = 1'800'000'000;
  const Case cases[] = {
      {"fuzz input", R"({",19E8*}-------------*00.}":[-9223372036854775808]})", 0, 1},
      {"most negative beside a recent one", R"({"a":[-9223372036854775808,1799999000]})", 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ledger = parse_offenses(c.file);
    ASSERT_TRUE(ledger.has_value()) << ledger.error().message;
    ASSERT_EQ(ledger->size(), 1u);
    const EscalationResult got = assess_offenses(ledger->begin()->second, 3600, NOW);
    EXPECT_EQ(got.level, c.want_level);
    EXPECT_EQ(got.offense_number, c.want_offense_number);
  }
}

}  // namespace
}  // namespace quellis
