#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/handlers.hpp"
#include "common/fs.hpp"
#include "common/time_text.hpp"
#include "escalation/escalation_ledger.hpp"
#include "firewall/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quellis::cli {
namespace {

using R = RecordingCommandRunner;
using Argv = std::vector<std::string>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string NFT = "/usr/sbin/nft";
const TimePoint NOW = *parse_rfc3339("2025-03-02T14:00:00.25Z");

std::string listing(std::initializer_list<std::string_view> rules) {
  std::string out = "table inet filter {\n\tchain QUELLIS { # handle 1\n";
  for (const auto& r : rules) {
    out += "\t\t";
    out += r;
    out += '\n';
  }
  return out + "\t}\n}\n";
}

class UnbanCommandTest : public ::testing::Test {
 protected:
  UnbanCommandTest() {
    use_backend("nftables");
    std::filesystem::create_directories(root.state_dir());
  }

  void use_backend(std::string_view backend) {
    dir.write("etc/quellis/config.yaml",
              "actuator:\n  backend: " + std::string(backend) + "\n  chain: QUELLIS\n");
  }

  Result<int> run(std::optional<std::string> ip, bool reset_escalation = false) {
    out.str("");
    err.str("");
    CommandContext ctx{root, runner, clock, out, err, true};
    return cmd_unban(UnbanArgs{std::nullopt, std::move(ip), reset_escalation}, ctx);
  }

  std::string file(std::string_view name) {
    auto text = read_file(root.state_file(name));
    return text ? *text : "<missing>";
  }

  test::TempDir dir;
  Root root{dir.path()};
  FakeClock clock{NOW};
  R runner;
  std::ostringstream out;
  std::ostringstream err;
  test::LogCapture logs;
};

TEST_F(UnbanCommandTest, WithoutAnAddressPrintsUsage) {
  EXPECT_EQ(run(std::nullopt), 0);
  EXPECT_EQ(out.str(), "Usage: quellis unban <IP>\n");
  EXPECT_THAT(runner.calls(), IsEmpty());
}

TEST_F(UnbanCommandTest, UnblocksRefreshesTheCacheAndResetsTheHistory) {
  ASSERT_TRUE(write_file_atomic(root.state_file("escalation.json"),
                                R"({"203.0.113.7":[1],"198.51.100.1":[2]})"));
  runner.expect({NFT, "-a"}, R::ok(listing({"ip saddr 203.0.113.7 drop # handle 4",
                                            "ip saddr 198.51.100.1 drop # handle 5",
                                            "ip saddr 203.0.113.7 drop # handle 6"})));
  runner.expect({NFT, "-a"}, R::ok(listing({"ip saddr 203.0.113.7 drop # handle 4",
                                            "ip saddr 198.51.100.1 drop # handle 5",
                                            "ip saddr 203.0.113.7 drop # handle 6"})));
  runner.expect({NFT, "-a"}, R::ok(listing({"ip saddr 198.51.100.1 drop # handle 5"})));

  ASSERT_EQ(run("203.0.113.7", true), 0);
  EXPECT_EQ(out.str(), "[OK] Unblocked 203.0.113.7\n[OK] Reset escalation history for 203.0.113.7\n");
  EXPECT_THAT(err.str(), IsEmpty());
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[2], (Argv{NFT, "delete", "rule", "inet", "filter", "QUELLIS", "handle", "4"}));
  EXPECT_EQ(calls[3], (Argv{NFT, "delete", "rule", "inet", "filter", "QUELLIS", "handle", "6"}));
  EXPECT_EQ(file("blocks.json"),
            "{\n"
            "  \"blocks\": [\n"
            "    {\n"
            "      \"ip\": \"198.51.100.1\"\n"
            "    }\n"
            "  ],\n"
            "  \"count\": 1,\n"
            "  \"updated\": \"2025-03-02T14:00:00.250+00:00\"\n"
            "}");
  EXPECT_EQ(file("escalation.json"), R"({"198.51.100.1":[2]})");

  // An address without history resets nothing and says nothing about it.
  runner.clear();
  runner.expect({NFT, "-a"}, R::ok(listing({"ip saddr 198.51.100.9 drop # handle 5"})));
  ASSERT_EQ(run("198.51.100.9", true), 0);
  EXPECT_EQ(out.str(), "[OK] Unblocked 198.51.100.9\n");
}

TEST_F(UnbanCommandTest, OnlyAnExactlyListedAddressIsUnblocked) {
  struct Case {
    std::string_view name;
    std::string ip;
    R::Reply listing;
  };
  const Case cases[] = {
      {"listed with a prefix length", "203.0.113.7", R::ok(listing({"ip saddr 203.0.113.7/32 drop # handle 4"}))},
      {"a longer address", "10.0.0.1", R::ok(listing({"ip saddr 10.0.0.15 drop # handle 4"}))},
      {"listing not permitted", "203.0.113.7", R::exit_code(1, "Operation not permitted")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file_atomic(root.state_file("escalation.json"), R"({"203.0.113.7":[1]})"));
    runner.clear();
    runner.expect({}, c.listing);
    ASSERT_EQ(run(c.ip, true), 0);
    EXPECT_EQ(out.str(), "[WARN] IP " + c.ip + " is not currently blocked\n");
    EXPECT_EQ(runner.calls().size(), 1u);
    EXPECT_EQ(file("escalation.json"), R"({"203.0.113.7":[1]})");
    EXPECT_EQ(file("blocks.json"), "<missing>");
  }
}

TEST_F(UnbanCommandTest, AFailedUnblockIsReportedAndLeavesCacheAndHistory) {
  ASSERT_TRUE(write_file_atomic(root.state_file("escalation.json"), R"({"203.0.113.7":[1]})"));
  runner.expect({NFT, "-a"}, R::ok(listing({"ip saddr 203.0.113.7 drop # handle 4"})));
  runner.expect({NFT, "-a"}, R::exit_code(1, "Error: interrupted"));
  ASSERT_EQ(run("203.0.113.7", true), 0);
  EXPECT_EQ(out.str(), "[FAIL] Failed to unblock 203.0.113.7\n");
  EXPECT_EQ(file("blocks.json"), "<missing>");
  EXPECT_EQ(file("escalation.json"), R"({"203.0.113.7":[1]})");
}

TEST_F(UnbanCommandTest, IptablesRemovesEveryRuleOfTheAddressAndReportsAFailedDeletion) {
  use_backend("iptables");
  const std::string v6_listing =
      "Chain QUELLIS (1 references)\ntarget     prot opt source               destination\n"
      "DROP       0    --  2001:db8::1          ::/0\n";
  runner.expect({"ip6tables", "-L"}, R::ok(v6_listing));
  runner.expect({"ip6tables", "-D"}, R::ok());
  runner.expect({"ip6tables", "-D"}, R::exit_code(1, "ip6tables: Bad rule (does a matching rule exist in that chain?)."));
  ASSERT_EQ(run("2001:db8::1"), 0);
  EXPECT_EQ(out.str(), "[OK] Unblocked 2001:db8::1\n");
  const auto calls = runner.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(),
                       Argv{"ip6tables", "-D", "QUELLIS", "-s", "2001:db8::1", "-j", "DROP"}),
            2);

  // A deletion the tool refuses for another reason is not a success.
  runner.clear();
  runner.expect({"ip6tables", "-L"}, R::ok(v6_listing));
  runner.expect({"ip6tables", "-D"}, R::exit_code(4, "ip6tables: Permission denied (you must be root)"));
  ASSERT_EQ(run("2001:db8::1"), 0);
  EXPECT_EQ(out.str(), "[FAIL] Failed to unblock 2001:db8::1\n");
}

TEST_F(UnbanCommandTest, CacheProblemsAreWarningsOnStandardError) {
  std::filesystem::remove_all(root.state_dir());
  runner.expect({NFT, "-a"}, R::ok(listing({"ip saddr 203.0.113.7 drop # handle 4"})));
  runner.expect({NFT, "-a"}, R::ok(listing({"ip saddr 203.0.113.7 drop # handle 4"})));
  ASSERT_EQ(run("203.0.113.7"), 0);
  EXPECT_EQ(out.str(), "[OK] Unblocked 203.0.113.7\n");
  EXPECT_EQ(err.str(),
            "[WARN] Cannot update cache (requires root): No such file or directory (os error 2)\n");

  std::filesystem::create_directories(root.state_file("blocks.json") / "taken");
  runner.expect({NFT, "-a"}, R::ok(listing({"ip saddr 203.0.113.7 drop # handle 4"})));
  runner.expect({NFT, "-a"}, R::ok(listing({"ip saddr 203.0.113.7 drop # handle 4"})));
  ASSERT_EQ(run("203.0.113.7"), 0);
  EXPECT_EQ(err.str(), "[WARN] Failed to update blocks cache: Is a directory (os error 21)\n");
}

}  // namespace
}  // namespace quellis::cli
