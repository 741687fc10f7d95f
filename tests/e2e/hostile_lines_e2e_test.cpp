// The real daemon in enforce mode, in a private mount and network namespace, fed lines an
// attacker shapes: text the client chose cannot pick the address that is blocked, and a
// dual-stack listener's mapped address is blocked as the IPv4 address it is.
//
// The kernel is asked with `nft list ruleset` and only the address texts are compared, so
// the test holds whether blocks are rules or set elements.

#include <signal.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/command_runner.hpp"
#include "e2e/sandbox.hpp"

namespace quellis::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class HostileLinesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELLIS_REQUIRE_SANDBOX();
    box.write("/etc/os-release", "ID=debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    box.write("/etc/quellis/config.yaml",
              enforce_config());
    box.write("/etc/quellis/rules.d/ssh.yaml",
              "rule_id: ssh_bruteforce\n"
              "priority: 100\n"
              "when:\n  events: [auth_fail, invalid_user]\n"
              "match:\n  threshold: 3\n  window: 5m\n"
              "then:\n  action: block\n  ttl: 1h\n");
    // The operator wrote the mapped form; the host logs in IPv4.
    box.write("/etc/quellis/allowlist", "::ffff:192.0.2.10\n");
    box.write("/var/log/app/sshd.log", "");
    daemon = box.spawn({"start"});
    ASSERT_NE(daemon, nullptr);
    ASSERT_TRUE(daemon->wait_for_output("using file collectors only"))
        << daemon->output() << daemon->error_output();
    ASSERT_THAT(daemon->output(), HasSubstr("Mode: enforce (source: config)"));
  }

  void TearDown() override {
    if (!daemon) return;
    daemon->send(SIGTERM);
    const auto status = daemon->wait_exit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }

  void append_lines(const std::string& text, int times) {
    for (int i = 0; i < times; ++i) {
      box.append("/var/log/app/sshd.log", "Mar  1 10:00:0" + std::to_string(i) +
                                              " host sshd[4" + std::to_string(i) + "]: " + text +
                                              "\n");
    }
  }

  // The whole ruleset of the daemon's network namespace, as nft prints it.
  std::string ruleset() {
    const CommandRun r = run_in_namespaces_of(daemon->pid(), {"/usr/sbin/nft", "list", "ruleset"});
    EXPECT_EQ(r.wait_status, 0) << r.err;
    return r.out;
  }


  Sandbox box;
  std::unique_ptr<DaemonProcess> daemon;
};

TEST_F(HostileLinesE2E, AnInjectedDisconnectReasonBlocksNothing) {
  // The client at 203.0.113.9 sends a disconnect reason shaped like a failed login for the
  // host's DNS stub. Five such connections must not block 127.0.0.53 (nor the client,
  // whose own line is no failed login).
  append_lines("Received disconnect from 203.0.113.9 port 5555:11: Failed password for root "
               "from 127.0.0.53 port 22 [preauth]",
               5);
  // A real attacker behind them proves that the lines above were read and processed.
  append_lines("Failed password for root from 198.51.100.77 port 22 ssh2", 3);
  ASSERT_TRUE(daemon->wait_for_output("BLOCKED 198.51.100.77 ")) << daemon->output();

  const std::string kernel = ruleset();
  EXPECT_THAT(kernel, HasSubstr("198.51.100.77"));
  EXPECT_THAT(kernel, Not(HasSubstr("127.0.0.53")));
  EXPECT_THAT(kernel, Not(HasSubstr("203.0.113.9")));
  EXPECT_THAT(daemon->output(), Not(HasSubstr("127.0.0.53")));
  const std::string audit = box.read("/var/log/quellis/audit.log");
  EXPECT_THAT(audit, Not(HasSubstr("127.0.0.53")));
  EXPECT_THAT(audit, Not(HasSubstr("203.0.113.9")));
  EXPECT_THAT(box.read("/var/lib/quellis/blocks.json"), Not(HasSubstr("127.0.0.53")));
}

TEST_F(HostileLinesE2E, AMappedAttackerIsBlockedAsIPv4) {
  // Allowlisted in its mapped spelling, attacking in its IPv4 spelling: never blocked.
  append_lines("Failed password for root from 192.0.2.10 port 22 ssh2", 3);
  append_lines("Failed password for root from ::ffff:192.0.2.7 port 40000 ssh2", 3);
  ASSERT_TRUE(daemon->wait_for_output("BLOCKED 192.0.2.7 ")) << daemon->output();
  EXPECT_THAT(daemon->output(), Not(HasSubstr("::ffff:")));

  const std::string kernel = ruleset();
  EXPECT_THAT(kernel, HasSubstr("192.0.2.7"));
  EXPECT_THAT(kernel, Not(HasSubstr("::ffff:")));
  EXPECT_THAT(kernel, Not(HasSubstr("192.0.2.10")));
  EXPECT_THAT(read_when(box, "/var/lib/quellis/blocks.json",
                        [](const std::string& t) { return t.find("\"192.0.2.7\"") != std::string::npos; }),
              HasSubstr("\"192.0.2.7\""));
}

}  // namespace
}  // namespace quellis::test
