// The real daemon follows a brute force that ends in a successful login: the chain completes
// on the login, which is audited and blocked once, and the regular rules never see that login.

#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "e2e/sandbox.hpp"

namespace quellis::test {
namespace {

using namespace std::chrono_literals;

// Observe mode with a single file collector whose lines are parsed as auth events; no allowlisted
// address can hide the attacker here.
constexpr std::string_view CONFIG =
    "mode: observe\n"
    "paths:\n"
    "  allowlist: /etc/quellis/allowlist\n"
    "  rules: /etc/quellis/rules.d\n"
    "collectors:\n"
    "  - type: file\n"
    "    path: /var/log/app/sshd.log\n"
    "    source_type: auth\n";

// Regular rules: the brute force alone stays below its threshold, and any login that reaches
// the regular rules raises an alert, which must not happen for the completing one.
constexpr std::string_view REGULAR_RULES =
    "rule_id: ssh_bruteforce\n"
    "priority: 100\n"
    "when:\n  events: [auth_fail]\n"
    "match:\n  threshold: 10\n  window: 5m\n"
    "then:\n  action: block\n  ttl: 1h\n";
// With a threshold of 1, a single auth_success that reached the regular rules would write an
// "alert" audit record, so the final check for no alerts rests on this rule.
constexpr std::string_view LOGIN_RULE =
    "rule_id: any_login\n"
    "priority: 10\n"
    "when:\n  events: [auth_success]\n"
    "match:\n  threshold: 1\n  window: 5m\n"
    "then:\n  action: alert\n";
// Five failures from one address capture it as attacker, and a success from the same address
// within 10 minutes completes the chain; the 2h ttl is the 7200s in the awaited BLOCKED line. Five
// failures stay under ssh_bruteforce's threshold of 10, so only this rule can block.
constexpr std::string_view CHAIN_RULE =
    "rule_id: brute_then_login\n"
    "type: correlation\n"
    "sequence:\n"
    "  - event: auth_fail\n"
    "    count: 5\n"
    "    capture: {attacker: $source_ip}\n"
    "  - event: auth_success\n"
    "    within: 10m\n"
    "    from: $attacker\n"
    "action: block\n"
    "ttl: 2h\n";

// Splits the audit text on newlines, parses each non-empty line as JSON and keeps those whose
// "type" equals type; a line that is not JSON makes parse throw and fails the test. A record
// without "type" reads as "" and matches no named type. For "a\n\nb": a is read, the empty middle
// line is skipped, and b is read through the end of the text.
std::vector<nlohmann::json> records_of_type(const std::string& audit, std::string_view type) {
  std::vector<nlohmann::json> out;
  std::size_t start = 0;
  while (start < audit.size()) {
    std::size_t end = audit.find('\n', start);
    if (end == std::string::npos) end = audit.size();
    if (end > start) {
      auto record = nlohmann::json::parse(audit.substr(start, end - start));
      if (record.value("type", "") == type) out.push_back(std::move(record));
    }
    // For the final line, end is size(), so start goes past size() and the loop stops.
    start = end + 1;
  }
  return out;
}

TEST(CorrelationE2E, BruteForceThenLoginIsOneMatchAndOneBlock) {
  QUELLIS_REQUIRE_SANDBOX();
  Sandbox box;
  box.write("/etc/os-release", "ID=debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  box.write("/etc/quellis/config.yaml", CONFIG);
  box.write("/etc/quellis/rules.d/10-ssh.yaml", REGULAR_RULES);
  box.write("/etc/quellis/rules.d/20-login.yaml", LOGIN_RULE);
  box.write("/etc/quellis/rules.d/30-chain.yaml", CHAIN_RULE);
  box.write("/etc/quellis/allowlist", "");
  box.write("/var/log/app/sshd.log", "");

  // Lines are appended only after start-up has finished, because the collector does not read what
  // the file held when the daemon started.
  auto daemon = box.spawn({"start"});
  ASSERT_NE(daemon, nullptr);
  ASSERT_TRUE(daemon->wait_for_output("using file collectors only")) << daemon->output();
  EXPECT_NE(daemon->output().find("Correlation engine: 1 rules loaded"), std::string::npos)
      << daemon->output();

  std::string lines;
  // Timestamps 10:00:00 to 10:00:04 give the five failures; the success at 10:00:09 falls well
  // inside the chain's 10-minute window.
  for (int i = 0; i < 5; ++i) {
    lines += "Mar  1 10:00:0" + std::to_string(i) +
             " host sshd[42]: Failed password for root from 203.0.113.7 port 4242 ssh2\n";
  }
  lines += "Mar  1 10:00:09 host sshd[42]: Accepted password for root from 203.0.113.7 port 4242 ssh2\n";
  box.append("/var/log/app/sshd.log", lines);

  ASSERT_TRUE(daemon->wait_for_output("BLOCKED 203.0.113.7 by brute_then_login for 7200s"))
      << daemon->output();
  // The audit log is read only after a clean SIGTERM exit with status 0, so every record has been
  // written before it is checked.
  daemon->send(SIGTERM);
  const auto status = daemon->wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 0);

  const std::string out = daemon->output();
  EXPECT_NE(out.find("CORRELATION MATCH: brute_then_login"), std::string::npos) << out;
  const std::string audit = box.read("/var/log/quellis/audit.log");
  const auto matches = records_of_type(audit, "correlation_match");
  // A single match shows the chain completed once and did not fire again.
  ASSERT_EQ(matches.size(), 1u) << audit;
  EXPECT_EQ(matches[0]["ip"], "203.0.113.7");
  EXPECT_EQ(matches[0]["rule"], "brute_then_login");
  const auto decisions = records_of_type(audit, "decision");
  // The only decision comes from the chain and is marked as correlation evidence.
  ASSERT_EQ(decisions.size(), 1u) << audit;
  EXPECT_EQ(decisions[0]["rule"], "brute_then_login");
  EXPECT_EQ(decisions[0]["evidence"]["correlation"], true);
  // The completing login never reached the regular rules.
  EXPECT_TRUE(records_of_type(audit, "alert").empty()) << audit;
}

}  // namespace
}  // namespace quellis::test
