/*
 * Tests the unban command against a temporary root, with a recording runner answering for nft and
 * ipset, a fixed clock and state files in the state directory. The command validates and
 * canonicalises the address and lists the firewall's sets, looking for an exact member. It then
 * removes that element and updates the blocks cache, the escalation history and the
 * circuit-breaker state. A failure before or during the removal leaves those files untouched.
 * set_json builds nft's JSON set listings, and run clears both streams before calling cmd_unban as
 * root.
 */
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
// The quarter second shows up as .250 in the cache's updated time.
const TimePoint NOW = *parse_rfc3339("2025-03-02T14:00:00.25Z");

// The four sets are listed in this order: v4, v4net, v6, v6net.
const Argv LIST_V4 = {NFT, "-j", "list", "set", "inet", "filter", "QUELLIS_v4"};
const Argv LIST_V4NET = {NFT, "-j", "list", "set", "inet", "filter", "QUELLIS_v4net"};
const Argv LIST_V6 = {NFT, "-j", "list", "set", "inet", "filter", "QUELLIS_v6"};
const Argv LIST_V6NET = {NFT, "-j", "list", "set", "inet", "filter", "QUELLIS_v6net"};

// `nft -j list set` output holding `elements` (plain JSON texts of nft's element forms).
std::string set_json(std::string_view name, std::initializer_list<std::string_view> elements) {
  std::string elems;
  for (const auto& e : elements) {
    // Joins the elements with ", ", putting no separator before the first.
    elems += (elems.empty() ? "" : ", ") + std::string(e);
  }
  // For example set_json("S", {"\"a\""}) gives {"nftables": [{"set": {"name": "S", "elem":
  // ["a"]}}]}.
  return R"({"nftables": [{"set": {"name": ")" + std::string(name) + R"(", "elem": [)" + elems + "]}}]}";
}

class UnbanCommandTest : public ::testing::Test {
 protected:
  UnbanCommandTest() {
    // Every test starts on nftables with chain QUELLIS; use_backend rewrites the configuration to
    // switch.
    use_backend("nftables");
    // The state directory exists, so cache writes succeed unless a test removes it.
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
    // "<missing>" tells an absent file apart from an empty one.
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
  // No address gives exit 2 and usage on err, before any firewall command.
  EXPECT_EQ(run(std::nullopt), 2);
  EXPECT_EQ(err.str(), "Usage: quellis unban <IP>\n");
  EXPECT_THAT(runner.calls(), IsEmpty());
}

// The daemon watches blocks.json: the unbanned address goes, the others keep the expiries
// the daemon gave them.
TEST_F(UnbanCommandTest, UnblocksDropsTheAddressFromTheCacheAndResetsTheHistory) {
  // Two histories, so the test can show that only the unbanned address's entry is removed.
  ASSERT_TRUE(write_file_atomic(root.state_file("escalation.json"),
                                R"({"203.0.113.7":[1],"198.51.100.1":[2]})"));
  ASSERT_TRUE(write_file_atomic(root.state_file("blocks.json"),
                                R"({"blocks": [{"expires": "2025-03-02T15:00:00+01:00", "ip": "203.0.113.7"},)"
                                R"( {"expires": "2025-03-09T15:00:00+01:00", "ip": "198.51.100.1"}],)"
                                R"( "count": 2, "updated": "2025-03-02T13:00:00+00:00"})"));
  // Only the v4 listing is scripted, yet all four sets are listed, as the expected calls show.
  runner.expect(LIST_V4, R::ok(set_json("QUELLIS_v4", {R"("203.0.113.7")", R"("198.51.100.1")"})));

  ASSERT_EQ(run("203.0.113.7", true), 0);
  EXPECT_EQ(out.str(), "[OK] Unblocked 203.0.113.7\n[OK] Reset escalation history for 203.0.113.7\n");
  EXPECT_THAT(err.str(), IsEmpty());
  EXPECT_THAT(runner.calls(),
              ElementsAre(LIST_V4, LIST_V4NET, LIST_V6, LIST_V6NET,
                          Argv{NFT, "add", "element", "inet", "filter", "QUELLIS_v4", "{ 203.0.113.7 }", ";", "delete", "element", "inet", "filter", "QUELLIS_v4", "{ 203.0.113.7 }"}));
  // Rewritten pretty-printed with the other block's expiry kept, the count lowered to 1 and
  // updated set to the clock's time in UTC.
  EXPECT_EQ(file("blocks.json"),
            "{\n"
            "  \"blocks\": [\n"
            "    {\n"
            "      \"expires\": \"2025-03-09T15:00:00+01:00\",\n"
            "      \"ip\": \"198.51.100.1\"\n"
            "    }\n"
            "  ],\n"
            "  \"count\": 1,\n"
            "  \"updated\": \"2025-03-02T14:00:00.250+00:00\"\n"
            "}");
  // The history entry is removed because reset_escalation is true.
  EXPECT_EQ(file("escalation.json"), R"({"198.51.100.1":[2]})");
  // Written by rename from a temporary file of its own, none left behind.
  for (const auto& e : std::filesystem::directory_iterator(root.state_dir())) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::HasSubstr(".tmp")));
  }

  // An address without history resets nothing and says nothing about it; without a
  // readable cache, the firewall's listing after the unblock is written instead.
  runner.clear();
  std::filesystem::remove(root.state_file("blocks.json"));
  // The /64 network is listed in the v6net set, so the prefix form matches it exactly.
  runner.expect(LIST_V6NET, R::ok(set_json("QUELLIS_v6net", {R"({"prefix": {"addr": "2001:db8::", "len": 64}})"})));
  runner.expect(LIST_V4, R::ok(set_json("QUELLIS_v4", {R"("198.51.100.1")"})));
  // The second v4 reply is the listing after the unblock, which becomes the cache because
  // blocks.json is gone; its entry has no expiry.
  runner.expect(LIST_V4, R::ok(set_json("QUELLIS_v4", {R"("198.51.100.1")"})));  // after
  ASSERT_EQ(run("2001:db8::/64", true), 0);
  EXPECT_EQ(out.str(), "[OK] Unblocked 2001:db8::/64\n");
  // The fifth call, after the four listings, is the delete.
  EXPECT_EQ(runner.calls()[4],
            (Argv{NFT, "add", "element", "inet", "filter", "QUELLIS_v6net", "{ 2001:db8::/64 }", ";", "delete", "element", "inet", "filter", "QUELLIS_v6net", "{ 2001:db8::/64 }"}));
  EXPECT_EQ(nlohmann::json::parse(file("blocks.json"))["blocks"],
            nlohmann::json::parse(R"([{"ip": "198.51.100.1"}])"));
}

TEST_F(UnbanCommandTest, OnlyAnExactlyListedAddressIsUnblocked) {
  struct Case {
    std::string_view name;
    std::string ip;
    R::Reply listing;
    std::size_t calls;
  };
  const Case cases[] = {
      {"inside a listed network", "203.0.113.7",
       R::ok(set_json("QUELLIS_v4net", {R"({"prefix": {"addr": "203.0.113.0", "len": 24}})"})), 4},
      {"a longer address", "10.0.0.1", R::ok(set_json("QUELLIS_v4", {R"("10.0.0.15")"})), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file_atomic(root.state_file("escalation.json"), R"({"203.0.113.7":[1]})"));
    runner.clear();
    // An empty prefix matches every call, so each of the four listings returns the same set.
    runner.expect({}, c.listing);
    // Only an exact member counts, so these cases exit 1 after the listings and issue no delete.
    ASSERT_EQ(run(c.ip, true), 1);
    EXPECT_EQ(out.str(), "[WARN] IP " + c.ip + " is not currently blocked\n");
    EXPECT_EQ(runner.calls().size(), c.calls);
    // History is kept even with reset_escalation, and no cache is created.
    EXPECT_EQ(file("escalation.json"), R"({"203.0.113.7":[1]})");
    EXPECT_EQ(file("blocks.json"), "<missing>");
  }
}

// What is not an address never reaches the firewall; what the firewall cannot list is not
// reported as "not blocked".
TEST_F(UnbanCommandTest, BadAddressesAndFailedListingsAreErrors) {
  const auto bad = run("not-an-ip", true);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "not an IP address: 'not-an-ip'");
  // The address is rejected before any firewall command runs.
  EXPECT_THAT(runner.calls(), IsEmpty());

  // A listing that fails is an error result, never "not blocked", and prints nothing to out.
  runner.expect({}, R::exit_code(1, "Operation not permitted"));
  const auto unlisted = run("203.0.113.7", true);
  ASSERT_FALSE(unlisted.has_value());
  EXPECT_TRUE(unlisted.error().message.starts_with("firewall query failed: ")) << unlisted.error().message;
  EXPECT_THAT(out.str(), IsEmpty());

  // A spelling of a listed address is canonicalised before it is looked up.
  runner.clear();
  use_backend("iptables");
  // For iptables, ipset save serves as the listing of the v6 set.
  runner.expect({"ipset", "save", "QUELLIS-v6"}, R::ok("add QUELLIS-v6 2001:db8::1 timeout 0\n"));
  // value_or(-1) turns an error result into -1 so the assertion fails with err shown.
  ASSERT_EQ(run("2001:DB8:0::1").value_or(-1), 0) << err.str();
  EXPECT_EQ(out.str(), "[OK] Unblocked 2001:db8::1\n");
}

TEST_F(UnbanCommandTest, AFailedUnblockIsReportedAndLeavesCacheAndHistory) {
  for (const std::string backend : {"nftables", "iptables"}) {
    SCOPED_TRACE(backend);
    use_backend(backend);
    ASSERT_TRUE(write_file_atomic(root.state_file("escalation.json"), R"({"203.0.113.7":[1]})"));
    runner.clear();
    if (backend == "nftables") {
      runner.expect(LIST_V4, R::ok(set_json("QUELLIS_v4", {R"("203.0.113.7")"})));
      // The listing succeeds and the delete fails.
      runner.expect({NFT, "add", "element"}, R::exit_code(1, "Error: interrupted"));
    } else {
      runner.expect({"ipset", "save", "QUELLIS-v4"}, R::ok("add QUELLIS-v4 203.0.113.7 timeout 50\n"));
      runner.expect({"ipset", "-exist", "del"},
                    R::exit_code(1, "ipset v7.17: Kernel error received: Operation not permitted"));
    }
    ASSERT_EQ(run("203.0.113.7", true), 1);
    EXPECT_EQ(out.str(), "[FAIL] Failed to unblock 203.0.113.7\n");
    // After a failed delete no cache is written and the history stays.
    EXPECT_EQ(file("blocks.json"), "<missing>");
    EXPECT_EQ(file("escalation.json"), R"({"203.0.113.7":[1]})");
  }
}

TEST_F(UnbanCommandTest, IptablesLiftsTheElementFromItsSet) {
  use_backend("iptables");
  runner.expect({"ipset", "save", "QUELLIS-v6"}, R::ok("add QUELLIS-v6 2001:db8::1 timeout 0\n"));
  ASSERT_EQ(run("2001:db8::1"), 0);
  EXPECT_EQ(out.str(), "[OK] Unblocked 2001:db8::1\n");
  // The third recorded call is the delete, an ipset -exist del on the v6 set.
  EXPECT_EQ(runner.calls()[2], (Argv{"ipset", "-exist", "del", "QUELLIS-v6", "2001:db8::1"}));
}

TEST_F(UnbanCommandTest, CacheProblemsAreWarningsOnStandardError) {
  // Without a state directory the unblock still succeeds with exit 0, and the cache failure is
  // only a warning on err.
  std::filesystem::remove_all(root.state_dir());
  runner.expect(LIST_V4, R::ok(set_json("QUELLIS_v4", {R"("203.0.113.7")"})));
  ASSERT_EQ(run("203.0.113.7"), 0);
  EXPECT_EQ(out.str(), "[OK] Unblocked 203.0.113.7\n");
  EXPECT_EQ(err.str(),
            "[WARN] Cannot update cache (requires root): No such file or directory (os error 2)\n");

  // A directory where blocks.json should be makes the cache write fail with "Is a directory".
  std::filesystem::create_directories(root.state_file("blocks.json") / "taken");
  runner.expect(LIST_V4, R::ok(set_json("QUELLIS_v4", {R"("203.0.113.7")"})));
  ASSERT_EQ(run("203.0.113.7"), 0);
  EXPECT_EQ(err.str(), "[WARN] Failed to update blocks cache: Is a directory (os error 21)\n");
}

}  // namespace
}  // namespace quellis::cli

namespace quellis::cli {
namespace {

// An address the fleet made this host block would come back with the next import: the
// unban is recorded in the breaker's state, which the daemon reads before its next pass.
TEST_F(UnbanCommandTest, AnImportedAddressIsHeldOutOfFleetImports) {
  // The address was imported from the fleet, published by host web-2 at 13:00.
  ASSERT_TRUE(write_file_atomic(root.state_file("circuit_breaker.json"),
                                R"({"imported":["203.0.113.7"],"imported_at":{"203.0.113.7":"2025-03-02T13:00:00+00:00"},)"
                                R"("imported_hosts":{"203.0.113.7":"web-2"},"pending":{},"propagated":[]})"));
  runner.expect(LIST_V4, R::ok(set_json("QUELLIS_v4", {R"("203.0.113.7")", R"("198.51.100.1")"})));
  ASSERT_EQ(run("203.0.113.7"), 0);
  EXPECT_EQ(out.str(),
            "[OK] Unblocked 203.0.113.7\n"
            "[OK] Fleet imports of 203.0.113.7 held (published by web-2); "
            "'quellis propagation --reimport 203.0.113.7' lifts the hold\n");
  const auto state = nlohmann::json::parse(file("circuit_breaker.json"));
  // The hold keeps the publishing host and the original import time, not the clock's time.
  EXPECT_EQ(state["unbanned"], nlohmann::json::parse(
                                   R"({"203.0.113.7":{"host":"web-2","timestamp":"2025-03-02T13:00:00+00:00"}})"));
  // The address is taken out of the imported list.
  EXPECT_EQ(state["imported"], nlohmann::json::array());

  // A local block only: nothing about the fleet is said or written.
  const std::string before = file("circuit_breaker.json");
  runner.clear();
  runner.expect(LIST_V4, R::ok(set_json("QUELLIS_v4", {R"("198.51.100.1")"})));
  ASSERT_EQ(run("198.51.100.1"), 0);
  EXPECT_EQ(out.str(), "[OK] Unblocked 198.51.100.1\n");
  EXPECT_EQ(file("circuit_breaker.json"), before);
}

}  // namespace
}  // namespace quellis::cli
