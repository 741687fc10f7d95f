#include "firewall/firewall.hpp"

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "firewall/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quellis {
namespace {

using Argv = std::vector<std::string>;
using R = RecordingCommandRunner;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string NFT = "/usr/sbin/nft";
const std::string CHAIN_DEF = "{ type filter hook input priority -100; policy accept; }";

Firewall make(CommandRunner& runner, std::string_view backend, DryRun dry = DryRun::No) {
  return Firewall(runner, backend, "filter", "QUELLIS", dry);
}

const std::string BAD_RULE = "iptables: Bad rule (does a matching rule exist in that chain?).";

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
    EXPECT_EQ(make(runner, c.name).backend, c.want);
  }
  EXPECT_EQ(to_string(FirewallBackend::Nftables), "Nftables");
  EXPECT_EQ(to_string(FirewallBackend::Iptables), "Iptables");
}

// The complete command table: every operation, both back ends, the exact argv in order.
TEST(FirewallCommandsTest, EveryOperationRunsExactlyTheseCommandsWithTheTimeout) {
  struct Case {
    std::string_view name;
    std::string_view backend;
    std::function<void(const Firewall&)> op;
    std::vector<std::pair<Argv, R::Reply>> replies;
    std::vector<Argv> want;
  };
  const std::string listing =
      "table inet filter {\n\tchain QUELLIS { # handle 1\n"
      "\t\tip saddr 198.51.100.4 drop # handle 7\n\t}\n}\n";
  const std::vector<Case> cases = {
      {"nft setup", "nftables", [](const Firewall& f) { f.setup(); }, {},
       {{NFT, "add", "table", "inet", "filter"},
        {NFT, "add", "chain", "inet", "filter", "QUELLIS", CHAIN_DEF},
        {NFT, "list", "chain", "inet", "filter", "QUELLIS"}}},
      {"iptables setup without jumps", "iptables", [](const Firewall& f) { f.setup(); },
       {{{"iptables", "-C"}, R::exit_code(1, BAD_RULE)},
        {{"ip6tables", "-C"}, R::exit_code(1, BAD_RULE)}},
       {{"iptables", "-N", "QUELLIS"},
        {"iptables", "-C", "INPUT", "-j", "QUELLIS"},
        {"iptables", "-I", "INPUT", "-j", "QUELLIS"},
        {"ip6tables", "-N", "QUELLIS"},
        {"ip6tables", "-C", "INPUT", "-j", "QUELLIS"},
        {"ip6tables", "-I", "INPUT", "-j", "QUELLIS"}}},
      {"iptables setup with jumps in place", "iptables", [](const Firewall& f) { f.setup(); },
       {{{"iptables", "-N"}, R::exit_code(1, "iptables: Chain already exists.")}},
       {{"iptables", "-N", "QUELLIS"},
        {"iptables", "-C", "INPUT", "-j", "QUELLIS"},
        {"ip6tables", "-N", "QUELLIS"},
        {"ip6tables", "-C", "INPUT", "-j", "QUELLIS"}}},
      {"nft block IPv4", "nftables", [](const Firewall& f) { f.block("203.0.113.7"); }, {},
       {{NFT, "add", "rule", "inet", "filter", "QUELLIS", "ip", "saddr", "203.0.113.7", "drop"}}},
      {"nft block IPv6", "nftables", [](const Firewall& f) { f.block("2001:db8::1"); }, {},
       {{NFT, "add", "rule", "inet", "filter", "QUELLIS", "ip6", "saddr", "2001:db8::1", "drop"}}},
      {"nft block IPv4-mapped", "nftables", [](const Firewall& f) { f.block("::ffff:192.0.2.1"); },
       {},
       {{NFT, "add", "rule", "inet", "filter", "QUELLIS", "ip6", "saddr", "::ffff:192.0.2.1",
         "drop"}}},
      {"iptables block IPv4", "iptables", [](const Firewall& f) { f.block("203.0.113.7"); }, {},
       {{"iptables", "-A", "QUELLIS", "-s", "203.0.113.7", "-j", "DROP"}}},
      {"iptables block IPv6", "iptables", [](const Firewall& f) { f.block("2001:db8::1"); }, {},
       {{"ip6tables", "-A", "QUELLIS", "-s", "2001:db8::1", "-j", "DROP"}}},
      {"nft list", "nftables", [](const Firewall& f) { (void)f.list_blocked(); }, {},
       {{NFT, "-a", "list", "chain", "inet", "filter", "QUELLIS"}}},
      {"iptables list", "iptables", [](const Firewall& f) { (void)f.list_blocked(); }, {},
       {{"iptables", "-L", "QUELLIS", "-n"}, {"ip6tables", "-L", "QUELLIS", "-n"}}},
      {"nft unblock", "nftables", [](const Firewall& f) { EXPECT_TRUE(f.unblock("198.51.100.4")); },
       {{{NFT, "-a"}, R::ok(listing)}},
       {{NFT, "-a", "list", "chain", "inet", "filter", "QUELLIS"},
        {NFT, "delete", "rule", "inet", "filter", "QUELLIS", "handle", "7"}}},
      {"iptables unblock deletes every rule of the address", "iptables",
       [](const Firewall& f) { EXPECT_TRUE(f.unblock("203.0.113.7")); },
       {{{"iptables", "-D"}, R::ok()},
        {{"iptables", "-D"}, R::ok()},
        {{"iptables", "-D"}, R::exit_code(1, BAD_RULE)}},
       {{"iptables", "-D", "QUELLIS", "-s", "203.0.113.7", "-j", "DROP"},
        {"iptables", "-D", "QUELLIS", "-s", "203.0.113.7", "-j", "DROP"},
        {"iptables", "-D", "QUELLIS", "-s", "203.0.113.7", "-j", "DROP"}}},
      {"ip6tables unblock", "iptables", [](const Firewall& f) { EXPECT_TRUE(f.unblock("2001:db8::1")); },
       {{{"ip6tables", "-D"}, R::exit_code(1, "ip6tables: No chain/target/match by that name.")}},
       {{"ip6tables", "-D", "QUELLIS", "-s", "2001:db8::1", "-j", "DROP"}}},
      {"nft health check", "nftables", [](const Firewall& f) { EXPECT_TRUE(f.health_check()); }, {},
       {{NFT, "list", "tables"}, {NFT, "list", "chain", "inet", "filter", "QUELLIS"}}},
      {"nft health check stops at the first failure", "nftables",
       [](const Firewall& f) { EXPECT_FALSE(f.health_check()); },
       {{{NFT, "list", "tables"}, R::exit_code(1)}}, {{NFT, "list", "tables"}}},
      {"iptables health check", "iptables", [](const Firewall& f) { EXPECT_TRUE(f.health_check()); },
       {}, {{"iptables", "-L", "QUELLIS"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    R runner;
    for (const auto& [prefix, reply] : c.replies) {
      runner.expect(prefix, reply);
    }
    c.op(make(runner, c.backend));
    EXPECT_EQ(runner.calls(), c.want);
    for (const auto& t : runner.timeouts()) {
      EXPECT_EQ(t, std::chrono::milliseconds(30'000));
    }
  }
}

TEST(FirewallBlockTest, InvalidAddressesNeverReachATool) {
  for (const std::string bad : {"10.0.0.0/8", " 1.2.3.4", "1.2.3.4 ", "fe80::1%eth0", "[::1]",
                                "1.2.3", "01.2.3.4", "", "local", "1.2.3.4\t"}) {
    SCOPED_TRACE(bad);
    for (const char* backend : {"nftables", "iptables"}) {
      R runner;
      test::LogCapture logs;
      make(runner, backend).block(bad);
      EXPECT_THAT(runner.calls(), IsEmpty());
      EXPECT_THAT(logs.take(), ElementsAre("ERROR Invalid IP '" + bad + "': invalid IP address syntax"));
    }
    R runner;
    test::LogCapture logs;
    make(runner, "nftables", DryRun::Yes).block(bad);
    EXPECT_THAT(runner.calls(), IsEmpty());
    EXPECT_THAT(logs.take(), ElementsAre("INFO [DRY-RUN] Would block " + bad));
  }
}

TEST(FirewallBlockTest, FailuresAreLoggedWithTheCommandAndItsExitStatus) {
  struct Case {
    std::string_view name;
    std::string backend;
    std::string address;
    R::Reply reply;
    std::string want;
  };
  CommandOutput killed;
  killed.wait_status = 9;  // terminated by SIGKILL
  const Case cases[] = {
      {"killed by a signal", "nftables", "203.0.113.7", killed,
       "ERROR nft block failed: exit=signal: 9 (SIGKILL), stderr='' (cmd=/usr/sbin/nft [\"add\", "
       "\"rule\", \"inet\", \"filter\", \"QUELLIS\", \"ip\", \"saddr\", \"203.0.113.7\", \"drop\"])"},
      {"exit code with stderr", "iptables", "2001:db8::1",
       R::exit_code(1, "  ip6tables: No chain/target/match by that name.\n"),
       "ERROR iptables block failed: exit=exit status: 1, stderr='ip6tables: No chain/target/match "
       "by that name.' (cmd=ip6tables [\"-A\", \"QUELLIS\", \"-s\", \"2001:db8::1\", \"-j\", "
       "\"DROP\"])"},
      {"tool missing", "iptables", "192.0.2.1", R::not_found(),
       "ERROR iptables block failed to execute: No such file or directory (os error 2) "
       "(cmd=iptables [\"-A\", \"QUELLIS\", \"-s\", \"192.0.2.1\", \"-j\", \"DROP\"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    R runner;
    runner.expect({}, c.reply);
    test::LogCapture logs;
    make(runner, c.backend).block(c.address);
    EXPECT_THAT(logs.take(), ElementsAre(c.want));
  }
}

TEST(FirewallBlockTest, SuccessLogsAtDebugOnly) {
  R runner;
  test::LogCapture logs({"quellis::firewall"});
  make(runner, "nftables").block("203.0.113.7");
  make(runner, "iptables").block("203.0.113.7");
  EXPECT_THAT(logs.take(), ElementsAre("DEBUG Blocked 203.0.113.7 in nftables (inet filter.QUELLIS)",
                                       "DEBUG Blocked 203.0.113.7 in iptables"));
}

TEST(FirewallSetupTest, NftablesReportsOnlyRealProblems) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<Argv, R::Reply>> replies;
    std::vector<std::string> want;
  };
  const std::string exists = "Error: Could not process rule: File exists";
  const std::vector<Case> cases = {
      {"fresh host", {}, {"INFO Firewall: Nftables/QUELLIS"}},
      {"table and chain exist",
       {{{NFT, "add", "table"}, R::exit_code(1, exists)}, {{NFT, "add", "chain"}, R::exit_code(1, exists)}},
       {"INFO Firewall: Nftables/QUELLIS"}},
      {"chain creation fails otherwise, verification passes",
       {{{NFT, "add", "chain"}, R::exit_code(1, "Error: Operation not permitted")}},
       {"WARN nft add chain failed: exit=exit status: 1, stderr='Error: Operation not permitted' "
        "(cmd=/usr/sbin/nft [\"add\", \"chain\", \"inet\", \"filter\", \"QUELLIS\", \"" + CHAIN_DEF + "\"])",
        "INFO Firewall: Nftables/QUELLIS"}},
      {"chain not accessible",
       {{{NFT, "add", "table"}, R::not_found()},
        {{NFT, "add", "chain"}, R::not_found()},
        {{NFT, "list"}, R::not_found()}},
       {"WARN nft add table failed to execute: No such file or directory (os error 2) "
        "(cmd=/usr/sbin/nft [\"add\", \"table\", \"inet\", \"filter\"])",
        "WARN nft add chain failed to execute: No such file or directory (os error 2) "
        "(cmd=/usr/sbin/nft [\"add\", \"chain\", \"inet\", \"filter\", \"QUELLIS\", \"" + CHAIN_DEF + "\"])",
        "ERROR Firewall setup failed: chain inet filter.QUELLIS not accessible"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    R runner;
    for (const auto& [prefix, reply] : c.replies) {
      runner.expect(prefix, reply);
    }
    test::LogCapture logs;
    make(runner, "nftables").setup();
    EXPECT_EQ(logs.take(), c.want);
  }
  EXPECT_EQ(NFT_CHAIN_SPEC.size(), 56u);
}

TEST(FirewallSetupTest, IptablesInsertsTheJumpOnlyWhenTheCheckFindsNoneAndReportsAFailedInsert) {
  R runner;
  runner.expect({"iptables", "-C"}, R::exit_code(1, BAD_RULE));
  runner.expect({"iptables", "-I"}, R::exit_code(4, "iptables: Permission denied (you must be root)"));
  test::LogCapture logs;
  make(runner, "iptables").setup();
  EXPECT_THAT(logs.take(),
              ElementsAre("WARN iptables insert failed: exit=exit status: 4, stderr='iptables: "
                          "Permission denied (you must be root)' (cmd=iptables [\"-I\", \"INPUT\", "
                          "\"-j\", \"QUELLIS\"])",
                          "INFO Firewall: Iptables/QUELLIS"));
}

TEST(FirewallDryRunTest, SetupAndListingStillRunWhileBlockAndUnblockOnlyLog) {
  for (const char* backend : {"nftables", "iptables"}) {
    SCOPED_TRACE(backend);
    R runner;
    const Firewall fw = make(runner, backend, DryRun::Yes);
    test::LogCapture logs({"quellis::firewall"});
    fw.block("203.0.113.7");
    EXPECT_TRUE(fw.unblock("203.0.113.7"));
    EXPECT_THAT(runner.calls(), IsEmpty());
    EXPECT_THAT(logs.take(), ElementsAre("INFO [DRY-RUN] Would block 203.0.113.7",
                                         "DEBUG [DRY-RUN] Would unblock 203.0.113.7"));
    fw.setup();
    (void)fw.list_blocked();
    EXPECT_FALSE(runner.calls().empty());
  }
}

TEST(FirewallListTest, NftablesListingReportsPrivilegeProblemsApart) {
  struct Case {
    std::string_view name;
    R::Reply reply;
    std::vector<std::string> want_entries;
    std::vector<std::string> want_logs;
  };
  const Case cases[] = {
      {"listing", R::ok("\t\tip saddr 198.51.100.4 drop # handle 7\n\t\tip6 saddr 2001:db8::1 drop # handle 8\n"),
       {"198.51.100.4", "2001:db8::1"}, {}},
      {"not root",
       R::exit_code(1, "Operation not permitted (you must be root)\nnetlink: Error: cache "
                       "initialization failed: Operation not permitted"),
       {}, {"WARN Insufficient privileges to read nftables. Run with sudo or as root."}},
      {"no such chain", R::exit_code(1, "Error: No such file or directory"), {},
       {"ERROR nft list blocked failed: exit=exit status: 1, stderr='Error: No such file or "
        "directory' (cmd=/usr/sbin/nft [\"-a\", \"list\", \"chain\", \"inet\", \"filter\", "
        "\"QUELLIS\"])"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    R runner;
    runner.expect({}, c.reply);
    test::LogCapture logs;
    EXPECT_EQ(make(runner, "nftables").list_blocked(), c.want_entries);
    EXPECT_EQ(logs.take(), c.want_logs);
  }
}

TEST(FirewallListTest, IptablesListsBothTablesAndKeepsTheOneThatWorks) {
  const std::string v4 =
      "Chain QUELLIS (1 references)\n"
      "target     prot opt source               destination         \n"
      "DROP       0    --  10.0.0.1             0.0.0.0/0           \n";
  const std::string v6 =
      "Chain QUELLIS (1 references)\n"
      "target     prot opt source               destination         \n"
      "DROP       0    --  2001:db8::1          ::/0                \n";
  {
    R runner;
    runner.expect({"iptables"}, R::ok(v4));
    runner.expect({"ip6tables"}, R::ok(v6));
    EXPECT_THAT(make(runner, "iptables").list_blocked(), ElementsAre("10.0.0.1", "2001:db8::1"));
  }
  {
    R runner;
    runner.expect({"iptables"}, R::exit_code(4, "Fatal: can't open lock file /run/xtables.lock: Permission denied"));
    runner.expect({"ip6tables"}, R::ok(v6));
    test::LogCapture logs;
    EXPECT_THAT(make(runner, "iptables").list_blocked(), ElementsAre("2001:db8::1"));
    EXPECT_THAT(logs.take(),
                ElementsAre("ERROR iptables list failed: exit=exit status: 4, stderr='Fatal: can't "
                            "open lock file /run/xtables.lock: Permission denied' (cmd=iptables "
                            "[\"-L\", \"QUELLIS\", \"-n\"])"));
  }
}

const std::string TWO_RULES_LISTING =
    "table inet filter {\n"
    "\tchain QUELLIS { # handle 1\n"
    "\t\ttype filter hook input priority -100; policy accept;\n"
    "\t\tip saddr 10.0.0.1 drop # handle 4\n"
    "\t\tip saddr 10.0.0.15 drop # handle 5\n"
    "\t\tip saddr 10.0.0.1 drop # handle 6\n"
    "\t}\n"
    "}\n";

TEST(FirewallUnblockTest, NftablesDeletesEveryRuleOfExactlyThatAddress) {
  R runner;
  runner.expect({NFT, "-a"}, R::ok(TWO_RULES_LISTING));
  runner.expect({NFT, "delete"}, R::exit_code(1, "Error: Could not process rule: No such file or directory"));
  test::LogCapture logs({"quellis::firewall"});
  EXPECT_TRUE(make(runner, "nftables").unblock("10.0.0.1"));
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].back(), "4");
  EXPECT_EQ(calls[2].back(), "6");
  EXPECT_THAT(logs.take(),
              ElementsAre("WARN Failed to remove rule for 10.0.0.1: nft delete rule failed: "
                          "exit=exit status: 1, stderr='Error: Could not process rule: No such file "
                          "or directory' (cmd=/usr/sbin/nft [\"delete\", \"rule\", \"inet\", "
                          "\"filter\", \"QUELLIS\", \"handle\", \"4\"])",
                          "DEBUG Unblocked 10.0.0.1 (handle 6)"));
}

TEST(FirewallUnblockTest, NftablesOutcomes) {
  struct Case {
    std::string_view name;
    std::string address;
    R::Reply listing;
    bool want;
    std::size_t want_calls;
    std::vector<std::string> want_logs;
  };
  const Case cases[] = {
      {"no rule for the address", "192.0.2.99", R::ok(TWO_RULES_LISTING), true, 1, {}},
      {"listing fails", "10.0.0.1", R::exit_code(1, "Error: No such file or directory"), false, 1,
       {"ERROR nft list for unblock failed: exit=exit status: 1, stderr='Error: No such file or "
        "directory' (cmd=/usr/sbin/nft [\"-a\", \"list\", \"chain\", \"inet\", \"filter\", "
        "\"QUELLIS\"])"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    R runner;
    runner.expect({}, c.listing);
    test::LogCapture logs({"quellis::firewall"});
    EXPECT_EQ(make(runner, "nftables").unblock(c.address), c.want);
    EXPECT_EQ(runner.calls().size(), c.want_calls);
    EXPECT_EQ(logs.take(), c.want_logs);
  }
}

TEST(FirewallUnblockTest, IptablesReportsAFailedDeletionInsteadOfSuccess) {
  struct Case {
    std::string_view name;
    std::string address;
    std::vector<R::Reply> replies;
    bool want;
    std::string want_tool;
  };
  const Case cases[] = {
      {"nothing to delete", "203.0.113.7", {R::exit_code(1, BAD_RULE)}, true, "iptables"},
      {"chain missing", "203.0.113.7",
       {R::exit_code(1, "iptables: No chain/target/match by that name.")}, true, "iptables"},
      {"not permitted", "203.0.113.7",
       {R::exit_code(4, "iptables v1.8.9 (nf_tables): Could not fetch rule set generation id: "
                        "Permission denied (you must be root)")},
       false, "iptables"},
      {"another exit-1 error", "203.0.113.7", {R::ok(), R::exit_code(1, "iptables: Resource busy")},
       false, "iptables"},
      {"tool missing", "2001:db8::1", {R::not_found()}, false, "ip6tables"},
      {"adopted network", "10.0.0.0/8", {R::ok(), R::exit_code(1, BAD_RULE)}, true, "iptables"},
      {"adopted IPv6 network", "2001:db8::/32", {R::exit_code(1, BAD_RULE)}, true, "ip6tables"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    R runner;
    for (const auto& r : c.replies) {
      runner.expect({c.want_tool, "-D"}, r);
    }
    test::LogCapture logs;
    EXPECT_EQ(make(runner, "iptables").unblock(c.address), c.want);
    EXPECT_EQ(runner.calls().size(), c.replies.size());
    const auto lines = logs.take();
    if (c.want) {
      EXPECT_THAT(lines, IsEmpty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], ::testing::StartsWith("WARN Failed to remove rule for " + c.address + ": "));
    }
  }
}

TEST(FirewallUnblockTest, IptablesGivesUpOnARuleThatNeverGoes) {
  R runner;  // every call succeeds
  test::LogCapture logs;
  EXPECT_FALSE(make(runner, "iptables").unblock("203.0.113.7"));
  EXPECT_GT(runner.calls().size(), 100u);
  EXPECT_THAT(logs.take(), ElementsAre(::testing::StartsWith(
                               "WARN Failed to remove rule for 203.0.113.7: still present after")));
}

// A hung tool is killed after the timeout, reaped, and the call fails like any failure.
TEST(FirewallTimeoutTest, AHungToolIsKilledReapedAndReportedAsAFailure) {
  test::TempDir dir;
  const auto tool = dir.write("bin/iptables", "#!/bin/sh\nexec /bin/sleep 600\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", (dir.path() / "bin").c_str(), 1);

  SystemCommandRunner runner;
  Firewall fw = make(runner, "iptables");
  fw.command_timeout = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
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
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace quellis
