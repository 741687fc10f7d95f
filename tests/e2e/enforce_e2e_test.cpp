// The real daemon in enforce mode, in a private mount and network namespace: failed logins
// appended to a polled file end as an element of the kernel's block set; the block cache,
// the escalation history and the audit record agree with it; `unban` lifts it again and
// the running daemon lets the address's next failures count again.

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/command_runner.hpp"
#include "common/log.hpp"
#include "common/time_text.hpp"
#include "e2e/sandbox.hpp"

namespace quellis::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

struct Backend {
  std::string_view name;
  std::string_view address;
};

std::ostream& operator<<(std::ostream& os, const Backend& b) { return os << b.name; }

/// `file` parsed once `ready` holds for it (read_when: the worker writes it within a pass).
json read_state_when(const Sandbox& box, std::string_view file, const std::function<bool(const json&)>& ready) {
  const std::string text = read_when(box, file, [&](const std::string& t) {
    const json state = json::parse(t, nullptr, /*allow_exceptions=*/false);
    return !state.is_discarded() && ready(state);
  });
  return json::parse(text, nullptr, /*allow_exceptions=*/false);
}

class EnforceE2E : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    QUELLIS_REQUIRE_SANDBOX();
    box.write("/etc/os-release", "ID=debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    box.write("/etc/quellis/config.yaml",
              enforce_config({{"/var/log/app/sshd.log", "auth"}}, GetParam().name));
    box.write("/etc/quellis/rules.d/ssh.yaml", SSH_RULE);
    box.write("/etc/quellis/allowlist", "192.0.2.10\n");
    box.write("/var/log/app/sshd.log", "");
  }



  // Whether the kernel drops `address`, asked of the tool itself: an element of the
  // family's block set, which the chain's one match rule per family drops.
  bool kernel_blocks(pid_t pid, const std::string& address) {
    const bool v6 = address.find(':') != std::string::npos;
    CommandRun r;
    if (GetParam().name == "nftables") {
      r = run_in_namespaces_of(pid, {"/usr/sbin/nft", "get", "element", "inet", "filter",
                          v6 ? "QUELLIS_v6" : "QUELLIS_v4", "{ " + address + " }"});
    } else {
      r = run_in_namespaces_of(pid, {"ipset", "test", v6 ? "QUELLIS-v6" : "QUELLIS-v4", address});
    }
    return r.exit_code() == 0;
  }

  // The chain holds exactly the two match rules and no per-address rule.
  std::string chain_rules(pid_t pid) {
    if (GetParam().name == "nftables") {
      return run_in_namespaces_of(pid, {"/usr/sbin/nft", "list", "chain", "inet", "filter", "QUELLIS"}).out;
    }
    return run_in_namespaces_of(pid, {"iptables", "-S", "QUELLIS"}).out + run_in_namespaces_of(pid, {"ip6tables", "-S", "QUELLIS"}).out;
  }

  Sandbox box;
};

TEST_P(EnforceE2E, ThreeFailedLoginsEndInAKernelDropRuleThatUnbanLifts) {
  const std::string ip(GetParam().address);
  auto daemon = box.spawn({"start"});
  ASSERT_NE(daemon, nullptr);
  ASSERT_TRUE(daemon->wait_for_output("using file collectors only"))
      << daemon->output() << daemon->error_output();
  EXPECT_THAT(daemon->output(), HasSubstr("Mode: enforce (source: config)"));
  EXPECT_THAT(daemon->output(), Not(HasSubstr("Firewall health check failed")));

  const TimePoint before = std::chrono::system_clock::now();
  for (int i = 0; i < 3; ++i) {
    box.append("/var/log/app/sshd.log", "Mar  1 10:00:0" + std::to_string(i) +
                                            " host sshd[42]: Failed password for root from " + ip +
                                            " port 22 ssh2\n");
  }
  ASSERT_TRUE(daemon->wait_for_output("BLOCKED " + ip + " by ssh_bruteforce for 3600s (30 minutes, #1)"))
      << daemon->output();
  const TimePoint after = std::chrono::system_clock::now();

  // The block, read back from the kernel; the chain itself did not grow.
  ASSERT_TRUE(kernel_blocks(daemon->pid(), ip)) << daemon->output();
  const std::string chain = chain_rules(daemon->pid());
  EXPECT_THAT(chain, Not(HasSubstr(ip))) << chain;
  if (GetParam().name == "nftables") {
    EXPECT_THAT(chain, HasSubstr("ip saddr @QUELLIS_v4 drop"));
    EXPECT_THAT(chain, HasSubstr("ip6 saddr @QUELLIS_v6 drop"));
  } else {
    EXPECT_THAT(chain, HasSubstr("-A QUELLIS -m set --match-set QUELLIS-v4 src -j DROP"));
    EXPECT_THAT(chain, HasSubstr("-A QUELLIS -m set --match-set QUELLIS-v6 src -j DROP"));
  }

  // blocks.json, escalation.json and the audit record tell the same story.
  const json blocks =
      read_state_when(box, "/var/lib/quellis/blocks.json", [](const json& j) { return j.value("count", 0) == 1; });
  ASSERT_EQ(blocks["count"], 1);
  ASSERT_EQ(blocks["blocks"].size(), 1u);
  EXPECT_EQ(blocks["blocks"][0]["ip"], ip);
  const auto expires = parse_rfc3339(blocks["blocks"][0]["expires"].get<std::string>());
  ASSERT_TRUE(expires.has_value());
  EXPECT_GE(*expires, before + 3600s - 1s);
  EXPECT_LE(*expires, after + 3600s + 1s);

  const json escalation =
      read_state_when(box, "/var/lib/quellis/escalation.json", [](const json& j) { return j.size() == 1; });
  ASSERT_EQ(escalation.size(), 1u);
  ASSERT_EQ(escalation[ip].size(), 1u);
  const auto offence = TimePoint{std::chrono::seconds(escalation[ip][0].get<std::int64_t>())};
  EXPECT_LE(offence, *expires - 3600s);
  EXPECT_GE(offence, *expires - 3600s - 1s);

  const std::string audit = box.read("/var/log/quellis/audit.log");
  std::vector<json> decisions;
  std::istringstream in(audit);
  for (std::string line; std::getline(in, line);) {
    const json record = json::parse(line);
    if (record["type"] == "decision") {
      decisions.push_back(record);
    }
  }
  ASSERT_EQ(decisions.size(), 1u) << audit;
  const json& d = decisions[0];
  EXPECT_EQ(d["ip"], ip);
  EXPECT_EQ(d["decision"], "block");
  EXPECT_EQ(d["rule"], "ssh_bruteforce");
  EXPECT_EQ(d["ttl"], 3600);
  EXPECT_EQ(d["offense_number"], 1);
  EXPECT_EQ(d["escalation_level"], "30 minutes");
  EXPECT_EQ(d["evidence"], (json{{"count", 3}, {"threshold", 3}, {"window", 300}}));

  // As root, `blocks` asks the firewall itself.
  const CommandRun count = run_in_namespaces_of(daemon->pid(), {QUELLIS_BINARY, "blocks", "--count"});
  EXPECT_EQ(count.out, "1\n") << count.err;

  // `unban` lifts the rule from the kernel and refreshes the cache.
  const CommandRun unban = run_in_namespaces_of(daemon->pid(), {QUELLIS_BINARY, "unban", ip, "--reset-escalation"});
  EXPECT_EQ(unban.exit_code(), 0) << unban.err;
  EXPECT_EQ(quellis::log::strip_ansi(unban.out),
            "[OK] Unblocked " + ip + "\n[OK] Reset escalation history for " + ip + "\n");
  EXPECT_TRUE(unban.err.empty()) << unban.err;
  EXPECT_FALSE(kernel_blocks(daemon->pid(), ip));
  const json refreshed = json::parse(box.read("/var/lib/quellis/blocks.json"));
  EXPECT_EQ(refreshed["count"], 0);
  EXPECT_EQ(box.read("/var/lib/quellis/escalation.json"), "{}");

  const CommandRun again = run_in_namespaces_of(daemon->pid(), {QUELLIS_BINARY, "unban", ip});
  EXPECT_EQ(quellis::log::strip_ansi(again.out), "[WARN] IP " + ip + " is not currently blocked\n");

  // The daemon noticed: the address is evaluated again and blocked anew, as a first
  // offence since its history was reset.
  ASSERT_TRUE(daemon->wait_for_output("UNBLOCKED " + ip + " (removed from blocks.json)")) << daemon->output();
  for (int i = 0; i < 3; ++i) {
    box.append("/var/log/app/sshd.log", "Mar  1 10:01:0" + std::to_string(i) +
                                            " host sshd[42]: Failed password for root from " + ip +
                                            " port 22 ssh2\n");
  }
  const std::string reblocked = "BLOCKED " + ip + " by ssh_bruteforce for 3600s (30 minutes, #1)";
  const auto occurrences = [&] {
    const std::string out = daemon->output();
    std::size_t n = 0;
    for (auto at = out.find(reblocked); at != std::string::npos; at = out.find(reblocked, at + 1)) ++n;
    return n;
  };
  for (const auto deadline = std::chrono::steady_clock::now() + 20s;
       occurrences() < 2 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(occurrences(), 2u) << daemon->output();
  EXPECT_TRUE(kernel_blocks(daemon->pid(), ip));

  daemon->send(SIGTERM);
  const auto status = daemon->wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST_P(EnforceE2E, AnAllowlistedAddressIsNeverBlocked) {
  auto daemon = box.spawn({"start"});
  ASSERT_NE(daemon, nullptr);
  ASSERT_TRUE(daemon->wait_for_output("using file collectors only")) << daemon->output();
  for (int i = 0; i < 3; ++i) {
    box.append("/var/log/app/sshd.log",
               "Mar  1 10:00:0" + std::to_string(i) + " host sshd[42]: Failed password for root from "
               "192.0.2.10 port 22 ssh2\n");
  }
  // A marker address behind it proves the allowlisted lines were processed first.
  for (int i = 0; i < 3; ++i) {
    box.append("/var/log/app/sshd.log",
               "Mar  1 10:00:1" + std::to_string(i) + " host sshd[42]: Failed password for root from "
               "198.51.100.77 port 22 ssh2\n");
  }
  ASSERT_TRUE(daemon->wait_for_output("BLOCKED 198.51.100.77")) << daemon->output();
  EXPECT_THAT(daemon->output(), Not(HasSubstr("192.0.2.10")));
  EXPECT_FALSE(kernel_blocks(daemon->pid(), "192.0.2.10"));
}

INSTANTIATE_TEST_SUITE_P(Backends, EnforceE2E,
                         ::testing::Values(Backend{"nftables", "203.0.113.7"},
                                           Backend{"iptables", "2001:db8::7"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The IPv6 prefix length changes across restarts while the kernel keeps its blocks (one
// network namespace held open for all three runs): 64 -> 48, the new /48 takes the place of
// the stored /64 in the kernel and blocks.json; 48 -> 64, a source inside the stored /48 is
// blocked already and no block is tried for it.
class PrefixChangeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELLIS_REQUIRE_SANDBOX();
    box.write("/etc/os-release", "ID=debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    box.write("/etc/quellis/rules.d/ssh.yaml", SSH_RULE);
    box.write("/etc/quellis/allowlist", "192.0.2.10\n");
    box.write("/var/log/app/sshd.log", "");
    holder = spawn_process(box.command_argv({"/bin/sh", "-c", "echo ready; exec sleep 600"}));
    ASSERT_NE(holder, nullptr);
    ASSERT_TRUE(holder->wait_for_output("ready"));
  }

  // A daemon run with `prefix`, in the held namespaces, ready to read the log.
  std::unique_ptr<DaemonProcess> start(unsigned prefix) {
    box.write("/etc/quellis/config.yaml",
              enforce_config() + "safety:\n  ipv6_prefix: " + std::to_string(prefix) + "\n");
    auto daemon = spawn_process(in_namespaces_of(holder->pid(), {QUELLIS_BINARY, "start"}));
    EXPECT_NE(daemon, nullptr);
    if (daemon) {
      EXPECT_TRUE(daemon->wait_for_output("using file collectors only"))
          << daemon->output() << daemon->error_output();
    }
    return daemon;
  }

  void fail_logins(const std::vector<std::string>& addresses) {
    for (const auto& a : addresses) {
      box.append("/var/log/app/sshd.log",
                 "Mar  1 10:00:00 host sshd[42]: Failed password for root from " + a + " port 22 ssh2\n");
    }
  }

  static void stop(DaemonProcess& daemon) {
    daemon.send(SIGTERM);
    const auto status = daemon.wait_exit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }

  std::string v6_networks() {
    return run_in_namespaces_of(holder->pid(),
                                {"/usr/sbin/nft", "list", "set", "inet", "filter", "QUELLIS_v6net"})
        .out;
  }

  /// The addresses blocks.json lists, once it lists `expected` (or after 10 s).
  std::vector<std::string> stored_blocks(const std::vector<std::string>& expected) {
    std::vector<std::string> out;
    const json state = read_state_when(box, "/var/lib/quellis/blocks.json", [&](const json& j) {
      std::vector<std::string> listed;
      for (const auto& b : j.value("blocks", json::array())) listed.push_back(b.value("ip", ""));
      return listed == expected;
    });
    for (const auto& b : state["blocks"]) {
      out.push_back(b["ip"]);
    }
    return out;
  }

  Sandbox box;
  std::unique_ptr<DaemonProcess> holder;
};

TEST_F(PrefixChangeE2E, StoredBlocksStayInForceWhenThePrefixLengthChanges) {
  {
    auto daemon = start(64);
    ASSERT_NE(daemon, nullptr);
    fail_logins({"2001:db8:1:2::5", "2001:db8:1:2::6", "2001:db8:1:2::7"});
    ASSERT_TRUE(daemon->wait_for_output("BLOCKED 2001:db8:1:2::/64 by ssh_bruteforce")) << daemon->output();
    stop(*daemon);
  }
  EXPECT_THAT(v6_networks(), HasSubstr("2001:db8:1:2::/64"));

  {
    auto daemon = start(48);
    ASSERT_NE(daemon, nullptr);
    EXPECT_THAT(daemon->output(), HasSubstr("Synced 1 existing blocks from firewall"));
    fail_logins({"2001:db8:1:3::5", "2001:db8:1:3::6", "2001:db8:1:3::7"});
    ASSERT_TRUE(daemon->wait_for_output("BLOCKED 2001:db8:1::/48 by ssh_bruteforce")) << daemon->output();
    const std::string set = v6_networks();
    EXPECT_THAT(set, HasSubstr("2001:db8:1::/48"));
    EXPECT_THAT(set, Not(HasSubstr("2001:db8:1:2::/64"))) << set;
    EXPECT_EQ(stored_blocks({"2001:db8:1::/48"}), std::vector<std::string>{"2001:db8:1::/48"});
    stop(*daemon);
    EXPECT_THAT(daemon->output(), Not(HasSubstr("failed"))) << daemon->output();
  }

  {
    auto daemon = start(64);
    ASSERT_NE(daemon, nullptr);
    // Sources inside the stored /48, then an unrelated one: once it is blocked, every line
    // before it has been judged.
    fail_logins({"2001:db8:1:4::5", "2001:db8:1:4::6", "2001:db8:1:4::7", "2001:db8:1:2::9",
                 "2001:db8:1:2::a", "2001:db8:1:2::b"});
    fail_logins({"203.0.113.50", "203.0.113.50", "203.0.113.50"});
    ASSERT_TRUE(daemon->wait_for_output("BLOCKED 203.0.113.50 by ssh_bruteforce")) << daemon->output();
    const std::string out = daemon->output();
    EXPECT_THAT(out, Not(HasSubstr("2001:db8:1:4::/64")));
    EXPECT_THAT(out, Not(HasSubstr("2001:db8:1:2::/64")));
    EXPECT_THAT(out, Not(HasSubstr("failed"))) << out;
    EXPECT_THAT(v6_networks(), HasSubstr("2001:db8:1::/48"));
    stop(*daemon);
  }
}

}  // namespace
}  // namespace quellis::test
