// The actuator against the real kernel: nft, iptables and ip6tables (both the nf_tables and
// the legacy variant) in a fresh network namespace per test, so the host's firewall is
// never touched. Skipped unless running as root with network namespaces available.

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "firewall/firewall.hpp"
#include "firewall/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quellis {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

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
      for (const std::string tool : {"iptables", "ip6tables"}) {
        const std::filesystem::path target = "/usr/sbin/" + tool + "-" + std::string(v.xtables);
        if (!std::filesystem::exists(target)) {
          GTEST_SKIP() << target << " not installed";
        }
        std::filesystem::create_directories(m_dir.path() / "bin");
        std::filesystem::create_symlink(target, m_dir.path() / "bin" / tool);
      }
      const char* old = std::getenv("PATH");
      m_saved_path = old ? old : "";
      ::setenv("PATH", ((m_dir.path() / "bin").string() + ":" + m_saved_path).c_str(), 1);
      m_path_changed = true;
      const std::string version = tool({"iptables", "--version"});
      ASSERT_THAT(version, HasSubstr(v.xtables == "nft" ? "(nf_tables)" : "(legacy)"));
    }
  }

  void TearDown() override {
    if (m_path_changed) {
      ::setenv("PATH", m_saved_path.c_str(), 1);
    }
  }

  Firewall make() { return Firewall(m_runner, GetParam().backend, "filter", "QUELLIS", DryRun::No); }
  bool nft() const { return GetParam().backend == "nftables"; }

  // Reads the kernel's state back with the tool itself.
  std::string tool(const std::vector<std::string>& argv) {
    SystemCommandRunner runner;
    auto r = runner.run(argv, std::chrono::seconds(30));
    EXPECT_TRUE(r.has_value());
    return r ? r->stdout_text : std::string();
  }

  // The drop rules the kernel holds, one normalised "family address" text per rule.
  std::vector<std::string> kernel_drops() {
    std::vector<std::string> out;
    if (nft()) {
      std::istringstream in(tool({"/usr/sbin/nft", "list", "chain", "inet", "filter", "QUELLIS"}));
      std::string word;
      std::string family;
      std::string prev;
      while (in >> word) {
        if (prev == "saddr") {
          out.push_back(family + " " + word);
        }
        if (word == "ip" || word == "ip6") {
          family = word == "ip" ? "v4" : "v6";
        }
        prev = word;
      }
      return out;
    }
    for (const std::string t : {"iptables", "ip6tables"}) {
      std::istringstream in(tool({t, "-S", "QUELLIS"}));
      std::string line;
      while (std::getline(in, line)) {
        // "-A QUELLIS -s 198.51.100.4/32 -j DROP"
        std::istringstream words(line);
        std::string a, chain, s, addr, j, target;
        if (words >> a >> chain >> s >> addr >> j >> target && a == "-A" && target == "DROP") {
          addr = addr.substr(0, addr.find('/'));
          out.push_back((t == "iptables" ? "v4 " : "v6 ") + addr);
        }
      }
    }
    return out;
  }

  std::size_t input_jumps(const std::string& t) {
    std::istringstream in(tool({t, "-S", "INPUT"}));
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line)) {
      n += line == "-A INPUT -j QUELLIS" ? 1 : 0;
    }
    return n;
  }

  SystemCommandRunner m_runner;
  test::TempDir m_dir;
  std::string m_saved_path;
  bool m_path_changed = false;
};

TEST_P(KernelFirewallTest, BlockListAndUnblockBothFamilies) {
  const Firewall fw = make();
  test::LogCapture logs;
  fw.setup();
  ASSERT_TRUE(fw.health_check());
  fw.block("198.51.100.4");
  fw.block("198.51.100.4");
  fw.block("198.51.100.40");
  fw.block("2001:db8::1");
  EXPECT_THAT(kernel_drops(), UnorderedElementsAre("v4 198.51.100.4", "v4 198.51.100.4",
                                                   "v4 198.51.100.40", "v6 2001:db8::1"));
  EXPECT_THAT(fw.list_blocked(), UnorderedElementsAre("198.51.100.4", "198.51.100.4",
                                                      "198.51.100.40", "2001:db8::1"));

  // One unblock lifts every rule of the address, and only of that address.
  EXPECT_TRUE(fw.unblock("198.51.100.4"));
  EXPECT_THAT(kernel_drops(), UnorderedElementsAre("v4 198.51.100.40", "v6 2001:db8::1"));
  EXPECT_TRUE(fw.unblock("2001:db8::1"));
  EXPECT_THAT(kernel_drops(), ElementsAre("v4 198.51.100.40"));
  EXPECT_THAT(fw.list_blocked(), ElementsAre("198.51.100.40"));
  // Unblocking what is no longer there succeeds and changes nothing.
  EXPECT_TRUE(fw.unblock("2001:db8::1"));
  EXPECT_THAT(kernel_drops(), ElementsAre("v4 198.51.100.40"));
  // Nothing went wrong along the way.
  for (const auto& line : logs.take()) {
    EXPECT_THAT(line, Not(::testing::StartsWith("WARN")));
    EXPECT_THAT(line, Not(::testing::StartsWith("ERROR")));
  }
}

TEST_P(KernelFirewallTest, ANewActuatorReadoptsAndLiftsEarlierRules) {
  {
    const Firewall first = make();
    first.setup();
    first.block("203.0.113.7");
    first.block("2001:db8::7");
  }
  // As after a restart: a new actuator, the same kernel rules.
  SystemCommandRunner runner;
  const Firewall second(runner, GetParam().backend, "filter", "QUELLIS", DryRun::No);
  second.setup();
  const auto adopted = second.list_blocked();
  EXPECT_THAT(adopted, UnorderedElementsAre("203.0.113.7", "2001:db8::7"));
  for (const auto& ip : adopted) {
    EXPECT_TRUE(second.unblock(ip));
  }
  EXPECT_TRUE(kernel_drops().empty());
}

TEST_P(KernelFirewallTest, RepeatedSetupLeavesExactlyOneJumpOrChain) {
  const Firewall fw = make();
  test::LogCapture logs;
  for (int i = 0; i < 3; ++i) {
    fw.setup();
  }
  if (nft()) {
    const std::string table = tool({"/usr/sbin/nft", "list", "table", "inet", "filter"});
    std::size_t chains = 0;
    for (std::size_t at = table.find("chain QUELLIS"); at != std::string::npos;
         at = table.find("chain QUELLIS", at + 1)) {
      ++chains;
    }
    EXPECT_EQ(chains, 1u);
    EXPECT_THAT(table, HasSubstr("type filter hook input priority -100; policy accept;"));
  } else {
    EXPECT_EQ(input_jumps("iptables"), 1u);
    EXPECT_EQ(input_jumps("ip6tables"), 1u);
  }
  const auto lines = logs.take();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "INFO Firewall: " + std::string(nft() ? "Nftables" : "Iptables") + "/QUELLIS"),
            3);
  EXPECT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
}

INSTANTIATE_TEST_SUITE_P(Backends, KernelFirewallTest,
                         ::testing::Values(Variant{"nftables", "nftables", ""},
                                           Variant{"iptables_nft", "iptables", "nft"},
                                           Variant{"iptables_legacy", "iptables", "legacy"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quellis
