// The actuator against the real kernel: nft, ipset with iptables and ip6tables (both the
// nf_tables and the legacy variant) in a fresh network namespace per test, so the host's
// firewall is never touched. Skipped unless running as root with network namespaces.

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "firewall/firewall.hpp"
#include "firewall/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quellis {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

struct Variant {
  std::string_view name;
  std::string_view backend;
  // For iptables: which multi-call binary answers to the bare names on PATH.
  std::string_view xtables;  // "nft" or "legacy"
};

std::ostream& operator<<(std::ostream& os, const Variant& v) { return os << v.name; }

class KernelFirewallTest : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root";
    }
    // A fresh, empty network namespace for this process: every later tool child inherits it.
    if (::unshare(CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "network namespaces unavailable";
    }
    const Variant v = GetParam();
    if (v.backend == "iptables") {
      if (!std::filesystem::exists("/usr/sbin/ipset")) {
        GTEST_SKIP() << "ipset not installed";
      }
      for (const std::string t : {"iptables", "ip6tables"}) {
        for (const std::string suffix : {"", "-restore"}) {
          const std::filesystem::path target = "/usr/sbin/" + t + "-" + std::string(v.xtables) + suffix;
          if (!std::filesystem::exists(target)) {
            GTEST_SKIP() << target << " not installed";
          }
          std::filesystem::create_directories(m_dir.path() / "bin");
          std::filesystem::create_symlink(target, m_dir.path() / "bin" / (t + suffix));
        }
      }
      const char* old = std::getenv("PATH");
      m_saved_path = old ? old : "";
      ::setenv("PATH", ((m_dir.path() / "bin").string() + ":" + m_saved_path).c_str(), 1);
      m_path_changed = true;
      const std::string version = tool({"iptables", "--version"});
      ASSERT_THAT(version, HasSubstr(v.xtables == "nft" ? "(nf_tables)" : "(legacy)"));
    }
    // Loopback up, with TEST-NET addresses to send from.
    tool({"ip", "link", "set", "lo", "up"});
    tool({"ip", "addr", "add", "192.0.2.1/32", "dev", "lo"});
  }

  void TearDown() override {
    if (m_path_changed) {
      ::setenv("PATH", m_saved_path.c_str(), 1);
    }
  }

  Firewall make() {
    Firewall fw(m_runner, GetParam().backend, "filter", "QUELLIS", DryRun::No);
    fw.batch_dir = m_dir.path();
    return fw;
  }
  bool nft() const { return GetParam().backend == "nftables"; }

  std::string tool(const std::vector<std::string>& argv, int* status = nullptr) {
    SystemCommandRunner runner;
    auto r = runner.run(argv, std::chrono::seconds(30));
    EXPECT_TRUE(r.has_value()) << argv[0];
    if (status != nullptr) {
      *status = r ? r->wait_status : -1;
    }
    return r ? r->stdout_text : std::string();
  }

  // Asks the kernel through the tool itself, independent of the actuator's own parsing.
  bool in_kernel_set(const std::string& element) {
    const bool v6 = element.find(':') != std::string::npos;
    return in_set(make().set_for(element, v6 ? IpFamily::V6 : IpFamily::V4), element);
  }

  bool in_set(const std::string& set, const std::string& element) {
    int status = -1;
    if (nft()) {
      tool({"/usr/sbin/nft", "get", "element", "inet", "filter", set, "{ " + element + " }"}, &status);
    } else {
      tool({"ipset", "test", set, element}, &status);
    }
    return status == 0;
  }

  // Per-address drop rules in the chain (the earlier layout), "v4 ADDRESS" each.
  std::vector<std::string> per_address_rules() {
    std::vector<std::string> out;
    if (nft()) {
      std::istringstream in(tool({"/usr/sbin/nft", "list", "chain", "inet", "filter", "QUELLIS"}));
      std::string line;
      while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string fam, saddr, addr;
        if (words >> fam >> saddr >> addr && saddr == "saddr" && addr[0] != '@') {
          out.push_back((fam == "ip" ? "v4 " : "v6 ") + addr);
        }
      }
      return out;
    }
    for (const std::string t : {"iptables", "ip6tables"}) {
      std::istringstream in(tool({t, "-S", "QUELLIS"}));
      std::string line;
      while (std::getline(in, line)) {
        if (line.find(" -s ") != std::string::npos) {
          out.push_back((t == "iptables" ? "v4 " : "v6 ") + line);
        }
      }
    }
    return out;
  }

  std::size_t count_lines(const std::vector<std::string>& argv, std::string_view needle) {
    std::istringstream in(tool(argv));
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line)) {
      n += line.find(needle) != std::string::npos ? 1 : 0;
    }
    return n;
  }

  // A packet from 192.0.2.1 to itself over loopback gets an answer.
  bool ping_answered() {
    int status = -1;
    tool({"ping", "-c", "1", "-W", "1", "-I", "192.0.2.1", "192.0.2.1"}, &status);
    return status == 0;
  }

  // Waits (with a deadline) until the kernel no longer holds `element`.
  bool gone_within(const std::string& element, std::chrono::seconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
      if (!in_kernel_set(element)) {
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  SystemCommandRunner m_runner;
  test::TempDir m_dir;
  std::string m_saved_path;
  bool m_path_changed = false;
};

TEST_P(KernelFirewallTest, BlockListAndUnblockAddressesAndNetworksOfBothFamilies) {
  const Firewall fw = make();
  test::LogCapture logs;
  ASSERT_TRUE(fw.setup());
  ASSERT_TRUE(fw.health_check());
  ASSERT_TRUE(fw.layout_intact());
  ASSERT_TRUE(ping_answered());

  EXPECT_TRUE(fw.block("192.0.2.1", 600s));
  EXPECT_TRUE(fw.block("198.51.100.0/24"));
  EXPECT_TRUE(fw.block("2001:db8::1", 600s));
  EXPECT_TRUE(fw.block("2001:db8:1:2::/64", 600s));
  EXPECT_FALSE(ping_answered());
  for (const std::string e : {"192.0.2.1", "198.51.100.0/24", "2001:db8::1", "2001:db8:1:2::/64"}) {
    EXPECT_TRUE(in_kernel_set(e)) << e;
  }
  // A source inside a blocked network is caught by it.
  EXPECT_TRUE(in_set(fw.set_name(IpFamily::V4, SetKind::Networks), "198.51.100.77"));
  EXPECT_THAT(fw.list_blocked(), UnorderedElementsAre("192.0.2.1", "198.51.100.0/24", "2001:db8::1",
                                                      "2001:db8:1:2::/64"));

  EXPECT_TRUE(fw.unblock("192.0.2.1"));
  EXPECT_TRUE(ping_answered());
  EXPECT_TRUE(fw.unblock("2001:db8:1:2::/64"));
  EXPECT_FALSE(in_kernel_set("2001:db8:1:2::/64"));
  EXPECT_THAT(fw.list_blocked(), UnorderedElementsAre("198.51.100.0/24", "2001:db8::1"));
  // Unblocking what is no longer there succeeds and changes nothing.
  EXPECT_TRUE(fw.unblock("192.0.2.1"));
  EXPECT_THAT(fw.list_blocked(), UnorderedElementsAre("198.51.100.0/24", "2001:db8::1"));
  for (const auto& line : logs.take()) {
    EXPECT_THAT(line, Not(::testing::StartsWith("WARN")));
    EXPECT_THAT(line, Not(::testing::StartsWith("ERROR")));
  }
}

TEST_P(KernelFirewallTest, TheKernelEndsABlockAtItsTimeoutAndABlockAgainReArmsIt) {
  const Firewall fw = make();
  ASSERT_TRUE(fw.setup());
  ASSERT_TRUE(fw.block("192.0.2.1", 1s));
  ASSERT_TRUE(fw.block("2001:db8::5", 1s));
  ASSERT_TRUE(fw.block("203.0.113.9", 1s));
  // Blocking again with a longer ttl replaces the timeout instead of keeping the first.
  ASSERT_TRUE(fw.block("203.0.113.9", 3600s));
  EXPECT_TRUE(gone_within("192.0.2.1", 30s));
  EXPECT_TRUE(gone_within("2001:db8::5", 30s));
  EXPECT_TRUE(ping_answered());
  const auto entries = fw.list_blocked_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].address, "203.0.113.9");
  ASSERT_TRUE(entries[0].expires_in);
  EXPECT_GT(*entries[0].expires_in, 3000s);
  // The daemon's own expiry then finds nothing left, which is still success.
  EXPECT_TRUE(fw.unblock("192.0.2.1"));
}

TEST_P(KernelFirewallTest, SetUpMigratesTheOneRulePerAddressLayout) {
  // The chain as the earlier layout left it: one drop rule per blocked address.
  if (nft()) {
    tool({"/usr/sbin/nft", "add", "table", "inet", "filter"});
    tool({"/usr/sbin/nft", "add", "chain", "inet", "filter", "QUELLIS",
          std::string(NFT_CHAIN_SPEC)});
    for (const auto& [fam, a] : {std::pair{"ip", "192.0.2.1"}, std::pair{"ip", "192.0.2.1"},
                                 std::pair{"ip", "203.0.113.7"}, std::pair{"ip6", "2001:db8::7"}}) {
      tool({"/usr/sbin/nft", "add", "rule", "inet", "filter", "QUELLIS", fam, "saddr", a, "drop"});
    }
  } else {
    for (const std::string t : {"iptables", "ip6tables"}) {
      tool({t, "-N", "QUELLIS"});
      tool({t, "-I", "INPUT", "-j", "QUELLIS"});
    }
    for (const std::string a : {"192.0.2.1", "192.0.2.1", "203.0.113.7"}) {
      tool({"iptables", "-A", "QUELLIS", "-s", a, "-j", "DROP"});
    }
    tool({"ip6tables", "-A", "QUELLIS", "-s", "2001:db8::7", "-j", "DROP"});
  }
  ASSERT_EQ(per_address_rules().size(), 4u);
  ASSERT_FALSE(ping_answered());

  const Firewall fw = make();
  test::LogCapture logs;
  ASSERT_TRUE(fw.setup());
  EXPECT_THAT(per_address_rules(), IsEmpty());
  EXPECT_THAT(fw.list_blocked(), UnorderedElementsAre("192.0.2.1", "203.0.113.7", "2001:db8::7"));
  EXPECT_FALSE(ping_answered());  // still dropped, now through the set
  EXPECT_THAT(logs.take(), Contains("INFO Migrated 4 per-address drop rules into the block sets"));

  // Set-up again finds nothing to migrate and adds nothing.
  ASSERT_TRUE(fw.setup());
  EXPECT_THAT(logs.take(), ElementsAre("INFO Firewall: " + std::string(nft() ? "Nftables" : "Iptables") +
                                       "/QUELLIS"));
  if (nft()) {
    EXPECT_EQ(count_lines({"/usr/sbin/nft", "list", "chain", "inet", "filter", "QUELLIS"}, "saddr @"), 4u);
  } else {
    for (const std::string t : {"iptables", "ip6tables"}) {
      EXPECT_EQ(count_lines({t, "-S", "QUELLIS"}, "--match-set"), 1u) << t;
      EXPECT_EQ(count_lines({t, "-S", "INPUT"}, "-j QUELLIS"), 1u) << t;
    }
  }
}

TEST_P(KernelFirewallTest, ANewActuatorReadoptsBlocksWithTheirRemainingTimeouts) {
  {
    const Firewall first = make();
    ASSERT_TRUE(first.setup());
    ASSERT_TRUE(first.block("203.0.113.7", 7200s));
    ASSERT_TRUE(first.block("2001:db8::/64"));
  }
  // As after a restart: a new actuator, the same kernel sets.
  SystemCommandRunner runner;
  Firewall second(runner, GetParam().backend, "filter", "QUELLIS", DryRun::No);
  second.batch_dir = m_dir.path();
  ASSERT_TRUE(second.setup());
  const auto entries = second.list_blocked_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].address, "203.0.113.7");
  ASSERT_TRUE(entries[0].expires_in);
  EXPECT_GT(*entries[0].expires_in, 7000s);
  EXPECT_LE(*entries[0].expires_in, 7200s);
  EXPECT_EQ(entries[1], (BlockedEntry{"2001:db8::/64", std::nullopt}));
  for (const auto& e : entries) {
    EXPECT_TRUE(second.unblock(e.address));
  }
  EXPECT_THAT(second.list_blocked(), IsEmpty());
}

TEST_P(KernelFirewallTest, AResetFirewallIsNoticedAndRebuilt) {
  const Firewall fw = make();
  ASSERT_TRUE(fw.setup());
  ASSERT_TRUE(fw.block("192.0.2.1", 600s));
  ASSERT_TRUE(fw.layout_intact());
  // The host's firewall configuration is reloaded under the daemon.
  tool({"/usr/sbin/nft", "flush", "ruleset"});
  if (!nft()) {
    tool({"iptables-legacy", "-F"});
    tool({"iptables-legacy", "-X"});
    tool({"ip6tables-legacy", "-F"});
    tool({"ip6tables-legacy", "-X"});
    tool({"ipset", "flush"});
  }
  EXPECT_FALSE(fw.layout_intact());
  EXPECT_TRUE(ping_answered());
  ASSERT_TRUE(fw.setup());
  EXPECT_TRUE(fw.layout_intact());
  EXPECT_EQ(fw.block_all({{"192.0.2.1", 600s}, {"2001:db8::1", std::nullopt}}), 2u);
  EXPECT_FALSE(ping_answered());
  EXPECT_THAT(fw.list_blocked(), UnorderedElementsAre("192.0.2.1", "2001:db8::1"));
}

// The IPv6 prefix was shortened from 64 to 48: the /48 enters in place of the narrower
// elements it covers. nft refuses it while they are there; with them named it goes in, in
// one transaction, even when one of them has already left the kernel.
TEST_P(KernelFirewallTest, AWiderNetworkReplacesTheNarrowerElementsItCovers) {
  const Firewall fw = make();
  ASSERT_TRUE(fw.setup());
  ASSERT_TRUE(fw.block("2001:db8:1:2::/64", 600s));
  ASSERT_TRUE(fw.block("2001:db8:1:3::/64"));
  ASSERT_TRUE(fw.block("2001:db8:1:4::9", 600s));
  ASSERT_TRUE(fw.block("2001:db8:1:5::/64", 600s));
  ASSERT_TRUE(fw.unblock("2001:db8:1:5::/64"));  // as if timed out in the kernel
  ASSERT_TRUE(fw.block("2001:db8:2:1::/64", 600s));  // outside the /48
  if (nft()) {
    EXPECT_FALSE(fw.block("2001:db8:1::/48", 600s));
  }
  ASSERT_TRUE(fw.block("2001:db8:1::/48", 600s,
                       {"2001:db8:1:2::/64", "2001:db8:1:3::/64", "2001:db8:1:4::9", "2001:db8:1:5::/64"}));
  EXPECT_THAT(fw.list_blocked(), UnorderedElementsAre("2001:db8:1::/48", "2001:db8:2:1::/64"));
  EXPECT_TRUE(in_set(fw.set_name(IpFamily::V6, SetKind::Networks), "2001:db8:1:2::77"));
  EXPECT_TRUE(in_set(fw.set_name(IpFamily::V6, SetKind::Networks), "2001:db8:1:5::1"));
  const auto entries = fw.list_blocked_entries();
  for (const auto& e : entries) {
    ASSERT_TRUE(e.expires_in) << e.address;
    EXPECT_GT(*e.expires_in, 500s) << e.address;
  }
  if (nft()) {
    // The other way round, 48 to 64: the kernel refuses the /64 inside the /48, which is why
    // the daemon counts such a source as blocked already and never asks.
    EXPECT_FALSE(fw.block("2001:db8:1:2::/64", 600s));
  }
}

// One element the tool refuses (nft: a network overlapping one it holds; ipset: a /0)
// must not keep the rest of a re-apply batch out, and is named.
TEST_P(KernelFirewallTest, ARefusedElementDoesNotKeepTheOthersOutOfABatch) {
  const Firewall fw = make();
  ASSERT_TRUE(fw.setup());
  std::string refused = "::/0";
  if (nft()) {
    ASSERT_TRUE(fw.block("2001:db8:1::/48"));
    refused = "2001:db8:1:2::/64";
  }
  test::LogCapture logs;
  const BlockBatchReport report =
      fw.block_each({{"192.0.2.1", 600s}, {"203.0.113.0/24", std::nullopt}, {refused, 600s},
                     {"2001:db8::1", 600s}, {"198.51.100.7", 600s}});
  EXPECT_EQ(report.applied, 4u);
  ASSERT_EQ(report.refused.size(), 1u);
  EXPECT_EQ(report.refused[0].address, refused);
  EXPECT_THAT(report.refused[0].message, HasSubstr(nft() ? "overlaps" : "CIDR"));
  EXPECT_THAT(logs.take(), Contains(::testing::StartsWith("ERROR Block of " + refused + " refused: ")));
  for (const std::string e : {"192.0.2.1", "203.0.113.0/24", "2001:db8::1", "198.51.100.7"}) {
    EXPECT_TRUE(in_kernel_set(e)) << e;
  }
  EXPECT_FALSE(ping_answered());
  // As a count, the same batch still reports what went in.
  EXPECT_EQ(fw.block_all({{refused, 600s}, {"192.0.2.9", 600s}}), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, KernelFirewallTest,
                         ::testing::Values(Variant{"nftables", "nftables", ""},
                                           Variant{"iptables_nft", "iptables", "nft"},
                                           Variant{"iptables_legacy", "iptables", "legacy"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quellis
