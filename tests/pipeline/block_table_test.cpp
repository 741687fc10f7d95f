#include "pipeline/block_table.hpp"

#include <cstdlib>
#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "firewall/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quellis {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 2023-11-14T22:13:20Z
const TimePoint T0{std::chrono::seconds(1'700'000'000)};

// Expiries carry the local offset: pin the zone to one hour east of UTC for the test.
class FixedZone {
 public:
  explicit FixedZone(const char* tz) {
    const char* old = std::getenv("TZ");
    m_had = old != nullptr;
    m_old = old ? old : "";
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~FixedZone() {
    if (m_had) {
      ::setenv("TZ", m_old.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool m_had;
  std::string m_old;
};

// The gate's quick answers (the exact-text index, and a dotted quad missing from it while
// only whole IPv4 addresses are stored) must agree with the full parse in every state the
// table passes through, also in a copy after its original changed.
TEST(BlockTableTest, QuickAnswersAgreeWithTheParsedTable) {
  BlockTable t;
  t.insert("203.0.113.7", T0);
  EXPECT_EQ(t.covering("203.0.113.7"), "203.0.113.7");
  EXPECT_EQ(t.covering("203.0.113.8"), std::nullopt);
  t.insert("198.51.100.0/24", T0);
  EXPECT_EQ(t.covering("198.51.100.9"), "198.51.100.0/24");  // a network: no shortcut
  const BlockTable copy = t;
  EXPECT_TRUE(t.remove("198.51.100.0/24"));
  EXPECT_TRUE(t.remove("203.0.113.7"));
  EXPECT_EQ(t.covering("198.51.100.9"), std::nullopt);
  EXPECT_EQ(t.expiry("203.0.113.7"), std::nullopt);
  EXPECT_EQ(copy.covering("198.51.100.9"), "198.51.100.0/24");
  EXPECT_EQ(copy.expiry("203.0.113.7"), T0);
  EXPECT_EQ(copy.covering("203.0.113.7"), "203.0.113.7");
}

TEST(BlockTableTest, InsertReplaceRemoveAndExpiry) {
  BlockTable t;
  t.insert("203.0.113.7", T0 + std::chrono::seconds(10));
  t.insert("198.51.100.1", T0);
  t.insert("203.0.113.7", T0 + std::chrono::seconds(20));  // replaces
  EXPECT_EQ(t.count(), 2u);
  EXPECT_EQ(t.expiry("203.0.113.7"), T0 + std::chrono::seconds(20));
  // Not later than now: an expiry equal to now has expired.
  EXPECT_THAT(t.expired(T0), ElementsAre("198.51.100.1"));
  EXPECT_THAT(t.expired(T0 - std::chrono::seconds(1)), IsEmpty());
  EXPECT_TRUE(t.remove("198.51.100.1"));
  EXPECT_FALSE(t.remove("198.51.100.1"));
  EXPECT_FALSE(t.contains("198.51.100.1"));
}

// After the IPv6 prefix length changed, the table holds networks of one length while the
// daemon asks with keys of another: a source inside a stored network is held by it, and a
// wider network knows the entries it would replace.
TEST(BlockTableTest, CoveringAndCoveredEntriesAcrossPrefixLengths) {
  BlockTable t;
  for (const std::string e : {"2001:db8:1:2::/64", "2001:db8:1:3::/64", "2001:db8:1:4::9",
                              "2001:db8:2::/48", "2001:db8:1:ffff::/64", "203.0.113.7",
                              "198.51.100.0/24", "2001:db8:3::/64"}) {
    t.insert(e, T0);
  }
  struct Case {
    std::string_view target;
    std::optional<std::string> covering;
    std::optional<std::string> wider;
    std::vector<std::string> covered;
  };
  const Case cases[] = {
      // 48 -> 64: the new /64 key and an address inside a stored /48.
      {"2001:db8:2:7::/64", "2001:db8:2::/48", "2001:db8:2::/48", {}},
      {"2001:db8:2:7::1", "2001:db8:2::/48", "2001:db8:2::/48", {}},
      // 64 -> 48: the new /48 key covers the stored /64s and the address, not its
      // neighbours outside it.
      {"2001:db8:1::/48", std::nullopt, std::nullopt,
       {"2001:db8:1:2::/64", "2001:db8:1:3::/64", "2001:db8:1:4::9", "2001:db8:1:ffff::/64"}},
      // The entry itself holds itself, but is neither wider nor covered.
      {"2001:db8:1:2::/64", "2001:db8:1:2::/64", std::nullopt, {}},
      {"2001:db8:1:2::5", "2001:db8:1:2::/64", "2001:db8:1:2::/64", {}},
      // Another spelling of a stored network is the same network.
      {"2001:0db8:0001:0002::/64", "2001:db8:1:2::/64", std::nullopt, {}},
      {"2001:db8:1:5::/64", std::nullopt, std::nullopt, {}},
      {"2001:db8::/32", std::nullopt, std::nullopt,
       {"2001:db8:1:2::/64", "2001:db8:1:3::/64", "2001:db8:1:4::9", "2001:db8:1:ffff::/64",
        "2001:db8:2::/48", "2001:db8:3::/64"}},
      // IPv4 works the same way; the families never mix.
      {"198.51.100.9", "198.51.100.0/24", "198.51.100.0/24", {}},
      {"203.0.113.0/24", std::nullopt, std::nullopt, {"203.0.113.7"}},
      {"203.0.113.7", "203.0.113.7", std::nullopt, {}},
      {"::/0", std::nullopt, std::nullopt,
       {"2001:db8:1:2::/64", "2001:db8:1:3::/64", "2001:db8:1:4::9", "2001:db8:1:ffff::/64",
        "2001:db8:2::/48", "2001:db8:3::/64"}},
      {"not an address", std::nullopt, std::nullopt, {}},
      {"2001:db8:1::/129", std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(t.covering(c.target), c.covering);
    EXPECT_EQ(t.covering_wider(c.target), c.wider);
    EXPECT_EQ(t.covered_by(c.target), c.covered);
  }
  // Removal takes an entry out of the coverage answers as well.
  EXPECT_TRUE(t.remove("2001:db8:2::/48"));
  EXPECT_EQ(t.covering("2001:db8:2:7::1"), std::nullopt);
  t.insert("2001:db8:2::/48", T0);
  EXPECT_EQ(t.covering("2001:db8:2:7::1"), "2001:db8:2::/48");
}

TEST(BlockTableTest, StateFileLayout) {
  FixedZone zone("<+01>-1");
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, TimePoint>> entries;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty table", {},
       "{\n"
       "  \"blocks\": [],\n"
       "  \"count\": 0,\n"
       "  \"updated\": \"2023-11-14T22:13:20.250+00:00\"\n"
       "}"},
      {"two entries",
       {{"203.0.113.7", T0 + std::chrono::seconds(1800)},
        {"2001:db8::1", T0 + std::chrono::microseconds(1'500'001)}},
       "{\n"
       "  \"blocks\": [\n"
       "    {\n"
       "      \"expires\": \"2023-11-14T23:13:21.500001+01:00\",\n"
       "      \"ip\": \"2001:db8::1\"\n"
       "    },\n"
       "    {\n"
       "      \"expires\": \"2023-11-14T23:43:20+01:00\",\n"
       "      \"ip\": \"203.0.113.7\"\n"
       "    }\n"
       "  ],\n"
       "  \"count\": 2,\n"
       "  \"updated\": \"2023-11-14T22:13:20.250+00:00\"\n"
       "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockTable t;
    for (const auto& [ip, expiry] : c.entries) {
      t.insert(ip, expiry);
    }
    EXPECT_EQ(blocks_json(t, T0 + std::chrono::milliseconds(250)), c.want);
  }
}

TEST(BlockTableTest, SaveReplacesTheFileWholeAndReportsFailuresByStep) {
  test::TempDir dir;
  const auto file = dir.path() / "var/lib/quellis/blocks.json";
  BlockTable t;
  t.insert("203.0.113.7", T0);

  {
    // No state directory: only a DEBUG line, which INFO logging does not show.
    test::LogCapture logs;
    save_blocks(t, file, T0);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_THAT(logs.take(), IsEmpty());
  }
  {
    test::LogCapture logs({"quellis::quellis"});
    save_blocks(t, file, T0);
    EXPECT_THAT(logs.take(), ElementsAre("DEBUG Failed to create blocks state file: No such file "
                                         "or directory (os error 2) (may be read-only)"));
  }

  std::filesystem::create_directories(file.parent_path());
  save_blocks(t, file, T0);
  auto text = read_file(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, blocks_json(t, T0));
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));

  // The rename cannot replace a directory.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "x");
  test::LogCapture logs;
  save_blocks(t, file, T0);
  EXPECT_THAT(logs.take(), ElementsAre("WARN Failed to rename blocks state file: Is a directory "
                                       "(os error 21)"));
}

}  // namespace
}  // namespace quellis
