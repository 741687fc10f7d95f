// The address tally must count exactly what a plain map counts, keep its limit on distinct
// addresses while still counting those it holds, and survive its index growing.

#include "replay/replay_tally.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace quellis::replay {
namespace {

TEST(AddressTally, CountsLikeAMapUpToItsLimit) {
  struct Case {
    std::string_view name;
    std::size_t limit;
    std::size_t distinct;  // addresses drawn from
  };
  const Case cases[] = {
      {"far below the limit", 100'000, 50},
      {"grows its index many times", 100'000, 20'000},
      {"limit reached early", 300, 5'000},
      {"limit of one", 1, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddressTally tally(c.limit);
    std::map<std::string, std::uint64_t> want;
    std::uint64_t refused = 0;
    std::mt19937 rng(3);
    for (int n = 0; n < 60'000; ++n) {
      const auto k = rng() % c.distinct;
      // Texts of several lengths, long ones past any short-string buffer among them.
      const std::string ip = k % 7 == 0 ? "2001:db8:" + std::to_string(k) + "::ffff:1234:5678:9abc"
                                        : "198.51." + std::to_string(k / 256) + "." + std::to_string(k % 256);
      const bool counted = tally.add(ip);
      if (want.count(ip) != 0) {
        ASSERT_TRUE(counted) << ip;
        ++want[ip];
      } else if (want.size() < c.limit) {
        ASSERT_TRUE(counted) << ip;
        want[ip] = 1;
      } else {
        ASSERT_FALSE(counted) << ip;
        ++refused;
      }
    }
    EXPECT_EQ(tally.size(), want.size());
    EXPECT_LE(tally.size(), c.limit);
    EXPECT_EQ(refused > 0, c.distinct > c.limit);
    const std::map<std::string, std::uint64_t> got(tally.begin(), tally.end());
    EXPECT_EQ(got, want);
    for (const auto& [ip, n] : want) ASSERT_EQ(tally.count(ip), n) << ip;
    EXPECT_EQ(tally.count("203.0.113.250"), 0U);
  }
}

TEST(AddressTally, EmptyTallyCountsNothing) {
  const AddressTally tally(10);
  EXPECT_TRUE(tally.empty());
  EXPECT_EQ(tally.count("192.0.2.1"), 0U);
  EXPECT_EQ(tally.begin(), tally.end());
}

}  // namespace
}  // namespace quellis::replay
