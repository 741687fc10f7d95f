/*
 * Tests the Firewall wrapper by recording the exact commands it would run, for both the nftables
 * and the iptables/ipset back ends, and by checking the values and log lines it returns. Most
 * tests inject a RecordingCommandRunner, aliased R, whose canned replies are keyed by an argv
 * prefix and used in the order they were queued; calls without a matching reply are expected to
 * succeed with no output. Where the firewall writes batch files, a BatchRecorder wraps that runner
 * to keep each file's text and show its path as "<batch>". make() points batch_dir into a fresh
 * TempDir so the recorder can recognise those paths, and LogCapture collects log lines as "LEVEL
 * message". Only the timeout test spawns a real process, through SystemCommandRunner with PATH
 * redirected.
 */
#include "firewall/firewall.hpp"

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "firewall/batch_recorder.hpp"
#include "firewall/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quellis {
namespace {

using Argv = std::vector<std::string>;
using R = RecordingCommandRunner;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// nft is called by absolute path, while iptables, ip6tables and ipset appear as bare names in
// every expected argv; the timeout test depends on that bare-name lookup through PATH.
const std::string NFT = "/usr/sbin/nft";
// The base-chain spec of the QUELLIS chain, spliced into the expected setup batch; its 56
// characters are what the NFT_CHAIN_SPEC size check at the end of the setup test compares against.
const std::string CHAIN_DEF = "{ type filter hook input priority -100; policy accept; }";
// The text iptables prints with exit status 1 when "-C" finds no such rule; replies use it to make
// the jump or the set rule look absent.
const std::string BAD_RULE = "iptables: Bad rule (does a matching rule exist in that chain?).";

// The chain as nft lists it once set-up is complete.
const std::string NFT_SET_LAYOUT =
    "table inet filter {\n\tchain QUELLIS { # handle 1\n"
    "\t\ttype filter hook input priority -100; policy accept;\n"
    "\t\tip saddr @QUELLIS_v4 drop # handle 4\n"
    "\t\tip saddr @QUELLIS_v4net drop # handle 5\n"
    "\t\tip6 saddr @QUELLIS_v6 drop # handle 6\n"
    "\t\tip6 saddr @QUELLIS_v6net drop # handle 7\n\t}\n}\n";
// Each imitates "iptables -S QUELLIS" output for a chain that already holds the set match rule, so
// setup should skip the "-A" for that family.
const std::string IPT_SET_RULE_V4 = "-N QUELLIS\n-A QUELLIS -m set --match-set QUELLIS-v4 src -j DROP\n";
const std::string IPT_SET_RULE_V6 = "-N QUELLIS\n-A QUELLIS -m set --match-set QUELLIS-v6 src -j DROP\n";

// Builds the Firewall under test with table "filter" and chain "QUELLIS" and returns it by value.
// Setting batch_dir to the temp dir is what lets BatchRecorder spot batch paths, and lets the
// command-table test check that the directory is empty afterwards.
Firewall make(CommandRunner& runner, std::string_view backend, const test::TempDir& dir,
              DryRun dry = DryRun::No) {
  Firewall fw(runner, backend, "filter", "QUELLIS", dry);
  fw.batch_dir = dir.path();
  return fw;
}

// Error texts name the batch file by its real, random path.
std::vector<std::string> scrub_batch_paths(std::vector<std::string> lines, const test::TempDir& dir) {
  // Matches the temp dir path followed by "/quellis-fw-" and six letters or digits, which is the
  // shape the setup logs show for a batch file name.
  const std::regex batch(dir.path().string() + "/quellis-fw-[A-Za-z0-9]{6}");
  for (auto& line : lines) {
    // regex_replace rewrites every match in the line, so a message naming the batch file more than
    // once is fully scrubbed.
    line = std::regex_replace(line, batch, "<batch>");
  }
  return lines;
}

// Only the exact lowercase "nftables" picks nftables: a capital letter, the short form "nft", an
// empty string or a trailing space all fall back to Iptables. The to_string spellings are the ones
// that appear later in the "Firewall: Nftables/QUELLIS" setup log.
TEST(FirewallBackendTest, OnlyTheExactNameSelectsNftables) {
  struct Case {
    std::string_view name;
    FirewallBackend want;
  };
  const Case cases[] = {{"nftables", FirewallBackend::Nftables},
                        {"iptables", FirewallBackend::Iptables},
                        {"Nftables", FirewallBackend::Iptables},
                        {"nft", FirewallBackend::Iptables},
                        {"", FirewallBackend::Iptables},
                        {"nftables ", FirewallBackend::Iptables}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    R runner;
    EXPECT_EQ(Firewall(runner, c.name, "filter", "QUELLIS", DryRun::No).backend, c.want);
  }
  EXPECT_EQ(to_string(FirewallBackend::Nftables), "Nftables");
  EXPECT_EQ(to_string(FirewallBackend::Iptables), "Iptables");
}

TEST(FirewallTargetTest, AddressesAndNetworksWithoutHostBitsOnly) {
  struct Case {
    std::string_view text;
    std::optional<IpFamily> want;
  };
  const Case cases[] = {
      {"203.0.113.7", IpFamily::V4},     {"2001:db8::1", IpFamily::V6},
      {"::ffff:192.0.2.1", IpFamily::V6}, {"2001:db8:1:2::/64", IpFamily::V6},
      {"198.51.100.0/24", IpFamily::V4}, {"0.0.0.0/0", IpFamily::V4},
      {"2001:db8::1/128", IpFamily::V6}, {"2001:db8::1/64", std::nullopt},
      {"198.51.100.1/24", std::nullopt}, {"10.0.0.0/33", std::nullopt},
      {"2001:db8::/129", std::nullopt},  {"10.0.0.0/08", std::nullopt},
      {"10.0.0.0/", std::nullopt},       {"10.0.0.0/-1", std::nullopt},
      {" 1.2.3.4", std::nullopt},        {"1.2.3.4 ", std::nullopt},
      {"fe80::1%eth0", std::nullopt},    {"[::1]", std::nullopt},
      {"1.2.3", std::nullopt},           {"01.2.3.4", std::nullopt},
      {"", std::nullopt},                {"local", std::nullopt},
      {"1.2.3.4\t", std::nullopt},       {"1.2.3.4;flush ruleset", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // nullopt means the text is refused as a target; any other value is the family that picks the
    // set.
    EXPECT_EQ(block_target_family(c.text), c.want);
  }
}

// The complete command table: every operation, both back ends, the exact argv in order
// (a batch file shows as "<batch>") and the batch texts.
TEST(FirewallCommandsTest, EveryOperationRunsExactlyTheseCommandsWithTheTimeout) {
  // For each case, replies are queued before op runs, want lists every argv in call order, and
  // want_batches lists every batch text in the order the files were written.
  struct Case {
    std::string_view name;
    std::string_view backend;
    // op receives a const Firewall, so each operation here has to work on a const object; the
    // list_blocked result is thrown away because only the commands it issues are checked.
    std::function<void(const Firewall&)> op;
    std::vector<std::pair<Argv, R::Reply>> replies;
    // want also shows where checks stop early. nft health and layout checks run a single "list
    // chains inet" and need QUELLIS inside table inet filter; the same chain in table inet other
    // does not count. The iptables layout check tests the jump, then the set rule, for each
    // family, and stops at the first one missing, so a missing IPv6 jump means the IPv6 set rule
    // is never checked.
    std::vector<Argv> want;
    // Empty for operations that run as one argv; only setup and the batched block paths write
    // files.
    std::vector<std::string> want_batches;
  };
  // The first batch of every nft setup, sent even when the layout already exists: the table, the
  // base chain, and four sets. There is an exact-address set and an interval (network) set per
  // family, and all of them carry the timeout flag so each element can have its own timeout.
  const std::string nft_create =
      "add table inet filter\n"
      "add chain inet filter QUELLIS " + CHAIN_DEF + "\n"
      "add set inet filter QUELLIS_v4 { type ipv4_addr; flags timeout; }\n"
      "add set inet filter QUELLIS_v4net { type ipv4_addr; flags interval, timeout; }\n"
      "add set inet filter QUELLIS_v6 { type ipv6_addr; flags timeout; }\n"
      "add set inet filter QUELLIS_v6net { type ipv6_addr; flags interval, timeout; }\n";
  // The ipset counterpart, run through "restore -exist" so re-creating existing sets is not an
  // error. There is one hash:net set per family, holding both hosts and networks. "timeout 0"
  // enables per-entry timeouts while making permanent entries the default, and maxelem is 4194304,
  // which is 2^22.
  const std::string ipset_create =
      "create QUELLIS-v4 hash:net family inet timeout 0 maxelem 4194304\n"
      "create QUELLIS-v6 hash:net family inet6 timeout 0 maxelem 4194304\n";
  // "-a" makes nft print rule handles; setup reads them from this listing to find existing match
  // rules and the old per-address rules to delete.
  const Argv nft_list_chain = {NFT, "-a", "list", "chain", "inet", "filter", "QUELLIS"};
  // One nft call joined by ";" arguments: add the bare element, delete it, then add it again with
  // its options. The first add makes sure the delete always has an element to remove. The delete
  // drops any old timeout, so the last add sets a fresh one.
  const auto nft_block = [](const std::string& set, const std::string& a, const std::string& element) {
    return Argv{NFT, "add", "element", "inet", "filter", set, "{ " + a + " }", ";",
                "delete", "element", "inet", "filter", set, "{ " + a + " }", ";",
                "add", "element", "inet", "filter", set, "{ " + element + " }"};
  };
  // Setup: with an empty listing, nft needs a second batch adding the four match rules, while
  // NFT_SET_LAYOUT needs none. iptables runs "-N" every time and tolerates "already exists", reads
  // "-S" to decide on "-A", and inserts the INPUT jump only when "-C" fails. Timeouts: nft keeps
  // 2'147'483 s, drops one second more to permanent, and rounds 0 s up to 1 s. ipset writes bare
  // seconds and uses 0 for permanent, and 30 days (2'592'000 s) falls back to 0.
  const std::vector<Case> cases = {
      {"nft setup on a fresh host adds the match rules", "nftables",
       [](const Firewall& f) { EXPECT_TRUE(f.setup()); },
       {},
       {{NFT, "-f", "<batch>"}, nft_list_chain, {NFT, "-f", "<batch>"}},
       {nft_create,
        "add rule inet filter QUELLIS ip saddr @QUELLIS_v4 drop\n"
        "add rule inet filter QUELLIS ip saddr @QUELLIS_v4net drop\n"
        "add rule inet filter QUELLIS ip6 saddr @QUELLIS_v6 drop\n"
        "add rule inet filter QUELLIS ip6 saddr @QUELLIS_v6net drop\n"}},
      {"nft setup with the layout in place changes nothing", "nftables",
       [](const Firewall& f) { EXPECT_TRUE(f.setup()); },
       {{{NFT, "-a", "list"}, R::ok(NFT_SET_LAYOUT)}},
       {{NFT, "-f", "<batch>"}, nft_list_chain},
       {nft_create}},
      {"iptables setup on a fresh host", "iptables",
       [](const Firewall& f) { EXPECT_TRUE(f.setup()); },
       {{{"iptables", "-S"}, R::ok("-N QUELLIS\n")},
        {{"ip6tables", "-S"}, R::ok("-N QUELLIS\n")},
        {{"iptables", "-C"}, R::exit_code(1, BAD_RULE)},
        {{"ip6tables", "-C"}, R::exit_code(1, BAD_RULE)}},
       {{"ipset", "restore", "-exist", "-file", "<batch>"},
        {"iptables", "-N", "QUELLIS"},
        {"iptables", "-S", "QUELLIS"},
        {"iptables", "-A", "QUELLIS", "-m", "set", "--match-set", "QUELLIS-v4", "src", "-j", "DROP"},
        {"iptables", "-C", "INPUT", "-j", "QUELLIS"},
        {"iptables", "-I", "INPUT", "-j", "QUELLIS"},
        {"ip6tables", "-N", "QUELLIS"},
        {"ip6tables", "-S", "QUELLIS"},
        {"ip6tables", "-A", "QUELLIS", "-m", "set", "--match-set", "QUELLIS-v6", "src", "-j", "DROP"},
        {"ip6tables", "-C", "INPUT", "-j", "QUELLIS"},
        {"ip6tables", "-I", "INPUT", "-j", "QUELLIS"}},
       {ipset_create}},
      {"iptables setup with everything in place", "iptables",
       [](const Firewall& f) { EXPECT_TRUE(f.setup()); },
       {{{"iptables", "-N"}, R::exit_code(1, "iptables: Chain already exists.")},
        {{"iptables", "-S"}, R::ok(IPT_SET_RULE_V4)},
        {{"ip6tables", "-S"}, R::ok(IPT_SET_RULE_V6)}},
       {{"ipset", "restore", "-exist", "-file", "<batch>"},
        {"iptables", "-N", "QUELLIS"},
        {"iptables", "-S", "QUELLIS"},
        {"iptables", "-C", "INPUT", "-j", "QUELLIS"},
        {"ip6tables", "-N", "QUELLIS"},
        {"ip6tables", "-S", "QUELLIS"},
        {"ip6tables", "-C", "INPUT", "-j", "QUELLIS"}},
       {ipset_create}},
      {"nft block with a ttl re-arms the element", "nftables",
       [](const Firewall& f) { EXPECT_TRUE(f.block("203.0.113.7", 1800s)); }, {},
       {nft_block("QUELLIS_v4", "203.0.113.7", "203.0.113.7 timeout 1800s")}, {}},
      {"nft block of an IPv6 network, permanent, goes to the network set", "nftables",
       [](const Firewall& f) { EXPECT_TRUE(f.block("2001:db8:1::/64")); }, {},
       {nft_block("QUELLIS_v6net", "2001:db8:1::/64", "2001:db8:1::/64")}, {}},
      {"nft block beyond the kernel's longest timeout gets none", "nftables",
       [](const Firewall& f) { EXPECT_TRUE(f.block("2001:db8::1", 2'147'484s)); }, {},
       {nft_block("QUELLIS_v6", "2001:db8::1", "2001:db8::1")}, {}},
      {"nft block at the kernel's longest timeout keeps it", "nftables",
       [](const Firewall& f) { EXPECT_TRUE(f.block("192.0.2.1", 2'147'483s)); }, {},
       {nft_block("QUELLIS_v4", "192.0.2.1", "192.0.2.1 timeout 2147483s")}, {}},
      {"nft block of a ttl under a second rounds up", "nftables",
       [](const Firewall& f) { EXPECT_TRUE(f.block("192.0.2.1", 0s)); }, {},
       {nft_block("QUELLIS_v4", "192.0.2.1", "192.0.2.1 timeout 1s")}, {}},
      {"ipset block IPv4 with a ttl", "iptables",
       [](const Firewall& f) { EXPECT_TRUE(f.block("203.0.113.7", 600s)); }, {},
       {{"ipset", "-exist", "add", "QUELLIS-v4", "203.0.113.7", "timeout", "600"}}, {}},
      {"ipset block IPv6, permanent", "iptables",
       [](const Firewall& f) { EXPECT_TRUE(f.block("2001:db8::1")); }, {},
       {{"ipset", "-exist", "add", "QUELLIS-v6", "2001:db8::1", "timeout", "0"}}, {}},
      {"ipset block beyond its limit gets no timeout", "iptables",
       [](const Firewall& f) { EXPECT_TRUE(f.block("192.0.2.1", 30 * 24h)); }, {},
       {{"ipset", "-exist", "add", "QUELLIS-v4", "192.0.2.1", "timeout", "0"}}, {}},
      {"nft block_all in one batch, invalid targets skipped", "nftables",
       [](const Firewall& f) {
         EXPECT_EQ(f.block_all({{"192.0.2.1", 60s}, {"bogus", 60s}, {"2001:db8::/64", std::nullopt},
                                {"192.0.2.2", std::nullopt}}),
                   3u);
       },
       {}, {{NFT, "-f", "<batch>"}},
       {"add element inet filter QUELLIS_v4 { 192.0.2.1 timeout 60s, 192.0.2.2 }\n"
        "add element inet filter QUELLIS_v6net { 2001:db8::/64 }\n"}},
      {"ipset block_all in one batch", "iptables",
       [](const Firewall& f) {
         // Each request becomes its own "add" line; the permanent /64 gets "timeout 0" and goes
         // into the single v6 set, because hash:net holds networks as well.
         EXPECT_EQ(f.block_all({{"192.0.2.1", 60s}, {"2001:db8::/64", std::nullopt}}), 2u);
       },
       {}, {{"ipset", "restore", "-exist", "-file", "<batch>"}},
       {"add QUELLIS-v4 192.0.2.1 timeout 60\nadd QUELLIS-v6 2001:db8::/64 timeout 0\n"}},
      {"ipset block of a network replacing narrower ones: the network first", "iptables",
       [](const Firewall& f) {
         // The third argument lists narrower entries that the network replaces. The network is
         // added before any "del", so the covered addresses stay blocked throughout. The "del"
         // lines carry no timeout, "bogus" is dropped without error, and the batch's "-exist"
         // keeps a missing entry from failing the restore.
         EXPECT_TRUE(f.block("2001:db8:1::/48", 600s, {"2001:db8:1:2::/64", "2001:db8:1:3::5", "bogus"}));
       },
       {}, {{"ipset", "restore", "-exist", "-file", "<batch>"}},
       {"add QUELLIS-v6 2001:db8:1::/48 timeout 600\ndel QUELLIS-v6 2001:db8:1:2::/64\n"
        "del QUELLIS-v6 2001:db8:1:3::5\n"}},
      {"nft list reads every set", "nftables", [](const Firewall& f) { (void)f.list_blocked(); },
       {{{NFT}, R::ok(R"({"nftables": []})")}, {{NFT}, R::ok(R"({"nftables": []})")}},
       {{NFT, "-j", "list", "set", "inet", "filter", "QUELLIS_v4"},
        {NFT, "-j", "list", "set", "inet", "filter", "QUELLIS_v4net"},
        {NFT, "-j", "list", "set", "inet", "filter", "QUELLIS_v6"},
        {NFT, "-j", "list", "set", "inet", "filter", "QUELLIS_v6net"}}, {}},
      {"ipset list reads both sets", "iptables", [](const Firewall& f) { (void)f.list_blocked(); }, {},
       {{"ipset", "save", "QUELLIS-v4"}, {"ipset", "save", "QUELLIS-v6"}}, {}},
      {"nft unblock", "nftables", [](const Firewall& f) { EXPECT_TRUE(f.unblock("198.51.100.4")); },
       {}, {{NFT, "add", "element", "inet", "filter", "QUELLIS_v4", "{ 198.51.100.4 }", ";", "delete", "element", "inet", "filter", "QUELLIS_v4", "{ 198.51.100.4 }"}}, {}},
      {"nft unblock of a network", "nftables",
       [](const Firewall& f) { EXPECT_TRUE(f.unblock("2001:db8::/64")); }, {},
       {{NFT, "add", "element", "inet", "filter", "QUELLIS_v6net", "{ 2001:db8::/64 }", ";", "delete", "element", "inet", "filter", "QUELLIS_v6net", "{ 2001:db8::/64 }"}}, {}},
      {"ipset unblock", "iptables", [](const Firewall& f) { EXPECT_TRUE(f.unblock("2001:db8::1")); },
       {}, {{"ipset", "-exist", "del", "QUELLIS-v6", "2001:db8::1"}}, {}},
      {"nft health check", "nftables", [](const Firewall& f) { EXPECT_TRUE(f.health_check()); },
       {{{NFT, "list", "chains"}, R::ok("table inet filter {\n\tchain QUELLIS {\n\t}\n}\n")}},
       {{NFT, "list", "chains", "inet"}}, {}},
      {"nft health check with a failing tool", "nftables",
       [](const Firewall& f) { EXPECT_FALSE(f.health_check()); },
       {{{NFT, "list", "chains"}, R::exit_code(1)}}, {{NFT, "list", "chains", "inet"}}, {}},
      {"iptables health check", "iptables", [](const Firewall& f) { EXPECT_TRUE(f.health_check()); },
       {}, {{"iptables", "-L", "QUELLIS"}, {"ipset", "list", "-n", "QUELLIS-v4"}}, {}},
      {"nft layout intact", "nftables", [](const Firewall& f) { EXPECT_TRUE(f.layout_intact()); },
       {{{NFT, "list"}, R::ok("table inet filter {\n\tchain INPUT {\n\t}\n\tchain QUELLIS {\n"
                              "\t\ttype filter hook input priority -100; policy accept;\n\t}\n}\n")}},
       {{NFT, "list", "chains", "inet"}}, {}},
      {"nft chain only in another table", "nftables",
       [](const Firewall& f) { EXPECT_FALSE(f.layout_intact()); },
       {{{NFT, "list"}, R::ok("table inet filter {\n\tchain INPUT {\n\t}\n}\n"
                              "table inet other {\n\tchain QUELLIS {\n\t}\n}\n")}},
       {{NFT, "list", "chains", "inet"}}, {}},
      {"nft layout gone", "nftables", [](const Firewall& f) { EXPECT_FALSE(f.layout_intact()); },
       {{{NFT, "list"}, R::exit_code(1, "Error: No such file or directory")}},
       {{NFT, "list", "chains", "inet"}}, {}},
      {"iptables layout intact", "iptables", [](const Firewall& f) { EXPECT_TRUE(f.layout_intact()); },
       {},
       {{"iptables", "-C", "INPUT", "-j", "QUELLIS"},
        {"iptables", "-C", "QUELLIS", "-m", "set", "--match-set", "QUELLIS-v4", "src", "-j", "DROP"},
        {"ip6tables", "-C", "INPUT", "-j", "QUELLIS"},
        {"ip6tables", "-C", "QUELLIS", "-m", "set", "--match-set", "QUELLIS-v6", "src", "-j", "DROP"}},
       {}},
      {"iptables layout without the IPv6 jump", "iptables",
       [](const Firewall& f) { EXPECT_FALSE(f.layout_intact()); },
       {{{"ip6tables", "-C", "INPUT"}, R::exit_code(1, BAD_RULE)}},
       {{"iptables", "-C", "INPUT", "-j", "QUELLIS"},
        {"iptables", "-C", "QUELLIS", "-m", "set", "--match-set", "QUELLIS-v4", "src", "-j", "DROP"},
        {"ip6tables", "-C", "INPUT", "-j", "QUELLIS"}},
       {}},
  };
  // Each case gets its own temp dir and recorder, so calls, batches and queued replies never carry
  // over to the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // Expectations are queued on the wrapped runner; the outer recorder only rewrites batch paths
    // and keeps file texts before passing each call on.
    test::BatchRecorder runner(dir.path());
    for (const auto& [prefix, reply] : c.replies) {
      runner.inner.expect(prefix, reply);
    }
    // The Firewall returned by make is a temporary bound to op's const reference, and it lives
    // until op returns.
    c.op(make(runner, c.backend, dir));
    // The whole call list is compared, so any extra, missing or reordered command fails the case.
    EXPECT_EQ(runner.inner.calls(), c.want);
    EXPECT_EQ(runner.batches, c.want_batches);
    // make never sets command_timeout, so every call must carry the Firewall's own default of
    // 30'000 ms; the timeout test is the one that lowers it.
    for (const auto& t : runner.inner.timeouts()) {
      EXPECT_EQ(t, std::chrono::milliseconds(30'000));
    }
    // Batch files never outlive their call.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

// A tool that refuses every batch is not split down to each of thousands of elements: the
// halving stops at the run budget, leaving the rest unresolved rather than refused.
TEST(FirewallBatchTest, HalvingARefusedBatchStopsAtTheRunBudget) {
  test::TempDir dir;
  test::BatchRecorder runner(dir.path());
  // More refusals are queued than the budget allows, so a run past the budget would still be
  // refused rather than succeed by default; the call count below then shows the budget is what
  // stopped the halving.
  for (std::size_t i = 0; i < BLOCK_BATCH_MAX_RUNS + 5; ++i) {
    runner.inner.expect({NFT, "-f"}, R::exit_code(1, "Error: Could not process rule"));
  }
  std::vector<BlockRequest> requests;
  for (int i = 0; i < 1000; ++i) {
    // 1000 distinct valid addresses. i / 250 gives third octets 0 to 3, and i % 250 + 1 gives last
    // octets 1 to 250; for example, i = 999 gives 10.0.3.250.
    requests.push_back({fmt::format("10.0.{}.{}", i / 250, i % 250 + 1), 60s});
  }
  test::LogCapture logs;
  const Firewall fw = make(runner, "nftables", dir);
  // The report splits requests into applied (a count), refused and unresolved.
  const BlockBatchReport report = fw.block_each(requests);
  EXPECT_EQ(runner.inner.calls().size(), BLOCK_BATCH_MAX_RUNS);
  EXPECT_EQ(report.applied, 0u);
  // With nothing applied, every request must land in refused or unresolved; the total proves none
  // is lost or counted twice.
  EXPECT_EQ(report.refused.size() + report.unresolved.size(), requests.size());
  EXPECT_FALSE(report.unresolved.empty());
  // For a two-element block_all, three refusals cover the whole batch and then each one-element
  // half. With nothing applied the returned count is 0, which EXPECT_FALSE checks.
  runner.inner.clear();
  runner.inner.expect({NFT, "-f"}, R::exit_code(1, "Error: Could not process rule"));
  runner.inner.expect({NFT, "-f"}, R::exit_code(1, "Error: Could not process rule"));
  runner.inner.expect({NFT, "-f"}, R::exit_code(1, "Error: Could not process rule"));
  EXPECT_FALSE(fw.block_all({{"192.0.2.1", 60s}, {"192.0.2.2", 60s}}));
}

// The old layout's per-address rules move into the sets in one transaction with their
// removal, and the number moved is logged.
TEST(FirewallMigrationTest, PerAddressRulesMoveIntoTheSetsAndAreRemoved) {
  // Handles 7 and 8 are the same v4 drop, and 9 is a v6 drop; all three are migrated. Handle 10 is
  // already the v4 set rule, so only the other three match rules are added. Handle 11 names
  // another set and handle 12 also matches a port, so both are left in place.
  const std::string old_chain =
      "table inet filter {\n\tchain QUELLIS { # handle 1\n"
      "\t\ttype filter hook input priority -100; policy accept;\n"
      "\t\tip saddr 198.51.100.4 drop # handle 7\n"
      "\t\tip saddr 198.51.100.4 drop # handle 8\n"
      "\t\tip6 saddr 2001:db8::1 drop # handle 9\n"
      "\t\tip saddr @QUELLIS_v4 drop # handle 10\n"
      "\t\tip saddr @other drop # handle 11\n"
      "\t\ttcp dport 22 ip saddr 192.0.2.9 drop # handle 12\n\t}\n}\n";
  test::TempDir dir;
  test::BatchRecorder runner(dir.path());
  // Only the handle listing gets a canned reply; both "-f" batches succeed by default.
  runner.inner.expect({NFT, "-a", "list"}, R::ok(old_chain));
  test::LogCapture logs;
  EXPECT_TRUE(make(runner, "nftables", dir).setup());
  ASSERT_EQ(runner.batches.size(), 2u);
  EXPECT_EQ(runner.batches[1],
            "add rule inet filter QUELLIS ip saddr @QUELLIS_v4net drop\n"
            "add rule inet filter QUELLIS ip6 saddr @QUELLIS_v6 drop\n"
            "add rule inet filter QUELLIS ip6 saddr @QUELLIS_v6net drop\n"
            "add element inet filter QUELLIS_v4 { 198.51.100.4 }\n"
            "add element inet filter QUELLIS_v6 { 2001:db8::1 }\n"
            "delete rule inet filter QUELLIS handle 7\n"
            "delete rule inet filter QUELLIS handle 8\n"
            "delete rule inet filter QUELLIS handle 9\n");
  // The count is of rules removed (3), not of distinct addresses (2), and the migration line comes
  // before the closing "Firewall: Nftables/QUELLIS" line.
  EXPECT_THAT(logs.take(), ElementsAre("INFO Migrated 3 per-address drop rules into the block sets",
                                       "INFO Firewall: Nftables/QUELLIS"));
}

// iptables migration is done per family: "ipset restore" adds the old targets, then
// "iptables-restore --noflush" deletes their rules, so each address is in the set before its rule
// goes. --noflush leaves the table's other rules alone.
TEST(FirewallMigrationTest, IptablesRulesGoIntoTheSetBeforeTheyAreDeleted) {
  test::TempDir dir;
  test::BatchRecorder runner(dir.path());
  // This reply answers "iptables -S QUELLIS". The set rule is present, so no "-A" is expected, and
  // the INPUT "-C" succeeds by default, so no "-I" is expected either.
  runner.inner.expect({"iptables", "-S"},
                      R::ok(IPT_SET_RULE_V4 + "-A QUELLIS -s 198.51.100.4/32 -j DROP\n"
                                              "-A QUELLIS -s 10.0.0.0/8 -j DROP\n"));
  runner.inner.expect({"ip6tables", "-S"}, R::ok(IPT_SET_RULE_V6 + "-A QUELLIS -s 2001:db8::1/128 -j DROP\n"));
  test::LogCapture logs;
  EXPECT_TRUE(make(runner, "iptables", dir).setup());
  const auto calls = runner.inner.calls();
  const Argv ipset_restore = {"ipset", "restore", "-exist", "-file", "<batch>"};
  EXPECT_THAT(calls, ElementsAre(ipset_restore, Argv{"iptables", "-N", "QUELLIS"},
                                 Argv{"iptables", "-S", "QUELLIS"},
                                 Argv{"iptables", "-C", "INPUT", "-j", "QUELLIS"}, ipset_restore,
                                 Argv{"iptables-restore", "--noflush", "<batch>"},
                                 Argv{"ip6tables", "-N", "QUELLIS"}, Argv{"ip6tables", "-S", "QUELLIS"},
                                 Argv{"ip6tables", "-C", "INPUT", "-j", "QUELLIS"}, ipset_restore,
                                 Argv{"ip6tables-restore", "--noflush", "<batch>"}));
  // Batch order is the ipset create batch, v4 adds, v4 deletions, v6 adds, then v6 deletions.
  ASSERT_EQ(runner.batches.size(), 5u);
  // The /32 host is written bare and the /8 network keeps its prefix; entries are permanent, with
  // "timeout 0".
  EXPECT_EQ(runner.batches[1], "add QUELLIS-v4 198.51.100.4 timeout 0\nadd QUELLIS-v4 10.0.0.0/8 timeout 0\n");
  // The "-D" lines name the host without "/32" but the network with "/8", inside a "*filter" ...
  // "COMMIT" block.
  EXPECT_EQ(runner.batches[2],
            "*filter\n-D QUELLIS -s 198.51.100.4 -j DROP\n-D QUELLIS -s 10.0.0.0/8 -j DROP\nCOMMIT\n");
  EXPECT_EQ(runner.batches[3], "add QUELLIS-v6 2001:db8::1 timeout 0\n");
  EXPECT_EQ(runner.batches[4], "*filter\n-D QUELLIS -s 2001:db8::1 -j DROP\nCOMMIT\n");
  // The log counts the rules migrated across both families: two v4 and one v6.
  EXPECT_THAT(logs.take(), ElementsAre("INFO Migrated 3 per-address drop rules into the block sets",
                                       "INFO Firewall: Iptables/QUELLIS"));
}

// Each failure must make setup return an error, and the logs must show no closing "Firewall: ..."
// summary line.
TEST(FirewallSetupTest, FailuresAreReportedAndTheLayoutIsNotClaimed) {
  struct Case {
    std::string_view name;
    std::string_view backend;
    std::vector<std::pair<Argv, R::Reply>> replies;
    bool want_ok;
    std::vector<std::string> want_logs;
  };
  // With nft missing, both the create batch and the listing fail to spawn, giving a WARN and then
  // an ERROR. When the second "-f" (the match rules, logged as migrate) is refused, the result is
  // a single ERROR. iptables exit status 4 on "-I" is a WARN, and setup still fails.
  const std::vector<Case> cases = {
      {"nft missing", "nftables",
       {{{NFT, "-f"}, R::not_found()}, {{NFT, "-a"}, R::not_found()}},
       false,
       {"WARN nft setup failed to execute: No such file or directory (os error 2) "
        "(cmd=/usr/sbin/nft [\"-f\", \"<batch>\"])",
        "ERROR Firewall setup failed: chain inet filter.QUELLIS not accessible"}},
      {"nft refuses the match rules", "nftables",
       {{{NFT, "-f"}, R::ok()}, {{NFT, "-f"}, R::exit_code(1, "Error: Could not process rule")}},
       false,
       {"ERROR nft migrate failed: exit=exit status: 1, stderr='Error: Could not process rule' "
        "(cmd=/usr/sbin/nft [\"-f\", \"<batch>\"])"}},
      {"iptables cannot insert the jump", "iptables",
       {{{"iptables", "-S"}, R::ok(IPT_SET_RULE_V4)},
        {{"ip6tables", "-S"}, R::ok(IPT_SET_RULE_V6)},
        {{"iptables", "-C"}, R::exit_code(1, BAD_RULE)},
        {{"iptables", "-I"}, R::exit_code(4, "iptables: Permission denied (you must be root)")}},
       false,
       {"WARN iptables insert failed: exit=exit status: 4, stderr='iptables: Permission denied "
        "(you must be root)' (cmd=iptables [\"-I\", \"INPUT\", \"-j\", \"QUELLIS\"])"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::BatchRecorder runner(dir.path());
    for (const auto& [prefix, reply] : c.replies) {
      runner.inner.expect(prefix, reply);
    }
    test::LogCapture logs;
    // setup returns an expected-style value, so has_value alone tells success from failure.
    EXPECT_EQ(make(runner, c.backend, dir).setup().has_value(), c.want_ok);
    // The logs embed the random batch file name, so it is scrubbed before the comparison.
    EXPECT_EQ(scrub_batch_paths(logs.take(), dir), c.want_logs);
  }
  // The spec length equals CHAIN_DEF's 56 characters counted end to end.
  EXPECT_EQ(NFT_CHAIN_SPEC.size(), 56u);
}

TEST(FirewallBlockTest, InvalidTargetsNeverReachAToolAndAreReturnedAsErrors) {
  // Each bad string is refused by block_target_family: a network with host bits set, leading
  // whitespace, a zone id, an empty string, and text carrying nft braces and a semicolon.
  for (const std::string bad : {"10.0.0.1/8", " 1.2.3.4", "fe80::1%eth0", "", "1.2.3.4 } ; flush ruleset"}) {
    SCOPED_TRACE(bad);
    for (const char* backend : {"nftables", "iptables"}) {
      test::TempDir dir;
      // A plain recorder is enough because no command, and so no batch file, is expected.
      R runner;
      test::LogCapture logs;
      const auto r = make(runner, backend, dir).block(bad, 60s);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "Invalid IP '" + bad + "': invalid IP address syntax");
      // The second Firewall shares the runner, so the empty call list below covers both block and
      // unblock.
      EXPECT_FALSE(make(runner, backend, dir).unblock(bad));
      EXPECT_THAT(runner.calls(), IsEmpty());
      // block and unblock each log the same ERROR once, which gives two lines per backend and
      // target.
      EXPECT_THAT(logs.take(), ElementsAre("ERROR Invalid IP '" + bad + "': invalid IP address syntax",
                                           "ERROR Invalid IP '" + bad + "': invalid IP address syntax"));
    }
  }
}

TEST(FirewallBlockTest, AToolFailureIsLoggedAndReturnedWithTheToolsMessage) {
  struct Case {
    std::string_view name;
    std::string backend;
    std::string address;
    R::Reply reply;
    std::string want;
  };
  // Every other field is left at its default, so the message shows the empty stderr as stderr=''.
  CommandOutput killed;
  killed.wait_status = 9;  // terminated by SIGKILL
  const Case cases[] = {
      {"killed by a signal", "iptables", "203.0.113.7", killed,
       "ipset block failed: exit=signal: 9 (SIGKILL), stderr='' (cmd=ipset [\"-exist\", \"add\", "
       "\"QUELLIS-v4\", \"203.0.113.7\", \"timeout\", \"60\"])"},
      {"set gone", "iptables", "2001:db8::1",
       R::exit_code(1, "ipset v7.17: The set with the given name does not exist\n"),
       "ipset block failed: exit=exit status: 1, stderr='ipset v7.17: The set with the given name "
       "does not exist' (cmd=ipset [\"-exist\", \"add\", \"QUELLIS-v6\", \"2001:db8::1\", "
       "\"timeout\", \"60\"])"},
      {"tool missing", "nftables", "192.0.2.1", R::not_found(),
       "nft block failed to execute: No such file or directory (os error 2) (cmd=/usr/sbin/nft "
       "[\"add\", \"element\", \"inet\", \"filter\", \"QUELLIS_v4\", \"{ 192.0.2.1 }\", \";\", "
       "\"delete\", \"element\", \"inet\", \"filter\", \"QUELLIS_v4\", \"{ 192.0.2.1 }\", \";\", "
       "\"add\", \"element\", \"inet\", \"filter\", \"QUELLIS_v4\", \"{ 192.0.2.1 timeout 60s }\"])"},
  };
  // The message format is "<tool> block failed: exit=..., stderr='...' (cmd=tool [args])". The
  // trailing newline in the ipset stderr is trimmed. A spawn failure reads "failed to execute"
  // with the OS error instead.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    R runner;
    // An empty prefix matches any call, so this single reply goes to the first command issued.
    runner.expect({}, c.reply);
    test::LogCapture logs;
    const auto r = make(runner, c.backend, dir).block(c.address, 60s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
    // The returned message is also logged once at ERROR, with the same text.
    EXPECT_THAT(logs.take(), ElementsAre("ERROR " + c.want));
  }
}

TEST(FirewallBlockTest, SuccessLogsAtDebugOnly) {
  test::TempDir dir;
  R runner;
  // Capturing the "quellis::firewall" target lets DEBUG lines through; success is logged only at
  // that level. The nft line names the family and table.chain, while the iptables line does not.
  test::LogCapture logs({"quellis::firewall"});
  EXPECT_TRUE(make(runner, "nftables", dir).block("203.0.113.7"));
  EXPECT_TRUE(make(runner, "iptables", dir).block("203.0.113.7"));
  EXPECT_THAT(logs.take(), ElementsAre("DEBUG Blocked 203.0.113.7 in nftables (inet filter.QUELLIS)",
                                       "DEBUG Blocked 203.0.113.7 in iptables"));
}

TEST(FirewallDryRunTest, SetupAndListingStillRunWhileBlockAndUnblockOnlyLog) {
  for (const char* backend : {"nftables", "iptables"}) {
    SCOPED_TRACE(backend);
    test::TempDir dir;
    R runner;
    // In dry-run mode, block and unblock must issue no command and only log: block at INFO,
    // unblock at DEBUG.
    const Firewall fw = make(runner, backend, dir, DryRun::Yes);
    test::LogCapture logs({"quellis::firewall"});
    EXPECT_TRUE(fw.block("203.0.113.7", 60s));
    EXPECT_TRUE(fw.unblock("203.0.113.7"));
    // layout_intact reports true in dry-run mode without running any check command.
    EXPECT_TRUE(fw.layout_intact());
    EXPECT_THAT(runner.calls(), IsEmpty());
    EXPECT_THAT(logs.take(), ElementsAre("INFO [DRY-RUN] Would block 203.0.113.7",
                                         "DEBUG [DRY-RUN] Would unblock 203.0.113.7"));
    (void)fw.setup();
    (void)fw.list_blocked();
    // setup and listing still reach the tools, so the results are discarded and only the non-empty
    // call list is checked.
    EXPECT_FALSE(runner.calls().empty());
  }
}

// nft elements are either bare strings (permanent) or objects whose "expires" (seconds left), not
// "timeout", becomes the entry's value: 1799 s for 203.0.113.7. A prefix object becomes
// "addr/len". "expires": 0 is reported as 1 s.
TEST(FirewallListTest, ReadsBothSetsWithTheirTimeoutsAndReportsFailures) {
  struct Case {
    std::string_view name;
    std::string_view backend;
    std::vector<std::pair<Argv, R::Reply>> replies;
    std::vector<BlockedEntry> want_entries;
    std::vector<std::string> want_logs;
  };
  const std::string v4_json =
      R"({"nftables": [{"metainfo": {"version": "1.0.6"}}, {"set": {"family": "inet", "name": )"
      R"("QUELLIS_v4", "table": "filter", "type": "ipv4_addr", "elem": ["198.51.100.4", )"
      R"({"elem": {"val": "203.0.113.7", "timeout": 1800, "expires": 1799}}]}}]})";
  const std::string v6_json =
      R"({"nftables": [{"set": {"name": "QUELLIS_v6", "elem": [{"elem": {"val": {"prefix": )"
      R"({"addr": "2001:db8::", "len": 64}}, "timeout": 60, "expires": 0}}]}}]})";
  // The network sets get no reply in the first case and add nothing. A root-privilege message
  // gives one WARN. A missing set gives one ERROR naming QUELLIS_v4. Unparsable v6 text gives an
  // ERROR with the parser's message while keeping the v4 entries. For ipset, "create" lines are
  // skipped and "timeout 0" means permanent.
  const std::vector<Case> cases = {
      {"nft both sets", "nftables",
       {{{NFT, "-j", "list", "set", "inet", "filter", "QUELLIS_v4"}, R::ok(v4_json)},
        {{NFT, "-j", "list", "set", "inet", "filter", "QUELLIS_v6"}, R::ok(v6_json)}},
       {{"198.51.100.4", std::nullopt}, {"203.0.113.7", 1799s}, {"2001:db8::/64", 1s}},
       {}},
      {"nft not root", "nftables",
       {{{NFT}, R::exit_code(1, "Operation not permitted (you must be root)")}},
       {},
       {"WARN Insufficient privileges to read nftables. Run with sudo or as root."}},
      {"nft sets missing", "nftables",
       {{{NFT}, R::exit_code(1, "Error: No such file or directory")}},
       {},
       {"ERROR nft list blocked failed: exit=exit status: 1, stderr='Error: No such file or "
        "directory' (cmd=/usr/sbin/nft [\"-j\", \"list\", \"set\", \"inet\", \"filter\", "
        "\"QUELLIS_v4\"])"}},
      {"nft unreadable listing keeps what was read", "nftables",
       {{{NFT, "-j", "list", "set", "inet", "filter", "QUELLIS_v4"}, R::ok(v4_json)},
        {{NFT, "-j", "list", "set", "inet", "filter", "QUELLIS_v6"}, R::ok("table inet filter {")}},
       {{"198.51.100.4", std::nullopt}, {"203.0.113.7", 1799s}},
       {"ERROR unreadable set listing: [json.exception.parse_error.101] parse error at line 1, "
        "column 2: syntax error while parsing value - invalid literal; last read: 'ta'"}},
      {"ipset both sets", "iptables",
       {{{"ipset", "save", "QUELLIS-v4"},
         R::ok("create QUELLIS-v4 hash:net family inet hashsize 1024 maxelem 4194304 timeout 0\n"
               "add QUELLIS-v4 192.0.2.1 timeout 8\nadd QUELLIS-v4 198.51.100.0/24 timeout 0\n")},
        {{"ipset", "save", "QUELLIS-v6"},
         R::ok("create QUELLIS-v6 hash:net family inet6 timeout 0\nadd QUELLIS-v6 2001:db8::/64 timeout 99\n")}},
       {{"192.0.2.1", 8s}, {"198.51.100.0/24", std::nullopt}, {"2001:db8::/64", 99s}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    R runner;
    for (const auto& [prefix, reply] : c.replies) {
      runner.expect(prefix, reply);
    }
    test::LogCapture logs;
    // The full vector is compared, so entries must come back in set order: v4, then v6.
    EXPECT_EQ(make(runner, c.backend, dir).list_blocked_entries(), c.want_entries);
    EXPECT_EQ(logs.take(), c.want_logs);
  }
}

TEST(FirewallUnblockTest, AFailureToRemoveIsReportedAndNotASuccess) {
  struct Case {
    std::string_view name;
    std::string_view backend;
    R::Reply reply;
    bool want;
    std::vector<std::string> want_logs;
  };
  // nft unblock adds before it deletes, and ipset uses "-exist del", so an entry that is already
  // gone counts as removed. A refused command or a missing set returns false and logs a WARN that
  // wraps the tool error.
  const std::vector<Case> cases = {
      {"nft removed", "nftables", R::ok(), true, {}},
      {"nft refused", "nftables", R::exit_code(1, "Error: Operation not permitted"), false,
       {"WARN Failed to remove rule for 192.0.2.1: nft unblock failed: exit=exit status: 1, "
        "stderr='Error: Operation not permitted' (cmd=/usr/sbin/nft [\"add\", \"element\", "
        "\"inet\", \"filter\", \"QUELLIS_v4\", \"{ 192.0.2.1 }\", \";\", \"delete\", \"element\", "
        "\"inet\", \"filter\", \"QUELLIS_v4\", \"{ 192.0.2.1 }\"])"}},
      {"ipset removed or gone", "iptables", R::ok(), true, {}},
      {"ipset set missing", "iptables",
       R::exit_code(1, "ipset v7.17: The set with the given name does not exist"), false,
       {"WARN Failed to remove rule for 192.0.2.1: ipset unblock failed: exit=exit status: 1, "
        "stderr='ipset v7.17: The set with the given name does not exist' (cmd=ipset [\"-exist\", "
        "\"del\", \"QUELLIS-v4\", \"192.0.2.1\"])"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    R runner;
    runner.expect({}, c.reply);
    test::LogCapture logs;
    EXPECT_EQ(make(runner, c.backend, dir).unblock("192.0.2.1"), c.want);
    EXPECT_EQ(logs.take(), c.want_logs);
  }
}

TEST(FirewallSetNameTest, IpsetNamesFitItsLimitAndStayDistinct) {
  R runner;
  // A 64-character chain name, and a second one sharing its first 40 characters, check that
  // shortened ipset names stay distinct.
  const std::string a(64, 'a');
  const std::string b = std::string(40, 'a') + std::string(24, 'b');
  const Firewall fa(runner, "iptables", "filter", a, DryRun::No);
  const Firewall fb(runner, "iptables", "filter", b, DryRun::No);
  for (const auto family : {IpFamily::V4, IpFamily::V6}) {
    // ipset set names are limited to 31 visible characters, which is why long chain names must be
    // shortened.
    EXPECT_LE(fa.set_name(family).size(), 31u);
    EXPECT_NE(fa.set_name(family), fb.set_name(family));
  }
  EXPECT_NE(fa.set_name(IpFamily::V4), fa.set_name(IpFamily::V6));
  const Firewall nft(runner, "nftables", "filter", a, DryRun::No);
  // nft set names are not shortened: they are the chain name plus "_v6".
  EXPECT_EQ(nft.set_name(IpFamily::V6), a + "_v6");
}

// A hung tool is killed after the timeout, reaped, and the call fails like any failure.
TEST(FirewallTimeoutTest, AHungToolIsKilledReapedAndReportedAsAFailure) {
  test::TempDir dir;
  // exec replaces the shell with sleep, so the killed child is the sleeping process itself and no
  // grandchild outlives it.
  const auto tool = dir.write("bin/iptables", "#!/bin/sh\nexec /bin/sleep 600\n");
  // owner_all sets the owner's execute bit, without which the fake tool could not run from PATH.
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  const char* old = std::getenv("PATH");
  // PATH is saved as a string because the pointer from getenv may not survive the setenv below. It
  // is restored before any assertion, so a failing ASSERT cannot leave PATH redirected for later
  // tests.
  const std::string saved = old ? old : "";
  ::setenv("PATH", (dir.path() / "bin").c_str(), 1);

  // The real runner spawns the process and enforces the timeout, which the recorders cannot show.
  SystemCommandRunner runner;
  Firewall fw = make(runner, "iptables", dir);
  // A timeout of 200 ms keeps the test short; the elapsed-time bound below allows wide scheduling
  // slack.
  fw.command_timeout = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  // The iptables health check starts with "iptables -L QUELLIS", which PATH now resolves to the
  // sleeping script.
  const auto result = fw.health_check();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ::setenv("PATH", saved.c_str(), 1);

  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message,
              ::testing::StartsWith("iptables health check failed: exit=signal: 9 (SIGKILL)"));
  // Bounded by the timeout, not by the tool's 600 s.
  EXPECT_LT(elapsed, std::chrono::seconds(60));
  // Reaped: no child of this process is left, not even a zombie.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // waitpid(-1, ..., WNOHANG) returns -1 with ECHILD only when this process has no children at
  // all; an unreaped zombie would be returned instead.
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace quellis
