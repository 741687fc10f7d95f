// The real binary as root in a private mount and network namespace: start-up, the pipeline
// from a configured collector file to a decision, rules --reload, setenforce and shutdown.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "e2e/sandbox.hpp"

namespace quellis::test {
namespace {

using namespace std::chrono_literals;

// The leading comment line lets the setenforce test check that comments survive a mode change.
constexpr std::string_view CONFIG =
    "# operator's comment\n"
    "mode: observe\n"
    "paths:\n"
    "  allowlist: /etc/quellis/allowlist\n"
    "  rules: /etc/quellis/rules.d\n"
    "collectors:\n"
    "  - type: file\n"
    "    path: /var/log/app/sshd.log\n"
    "    source_type: auth\n"
    "safety:\n"
    "  max_blocks_per_minute: 50\n";

class DaemonE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELLIS_REQUIRE_SANDBOX();
    box.write("/etc/os-release", "ID=debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    box.write("/etc/quellis/config.yaml", CONFIG);
    box.write("/etc/quellis/rules.d/ssh.yaml", SSH_RULE);
    box.write("/etc/quellis/allowlist", "192.0.2.10\n");
    box.write("/var/log/app/sshd.log", "Failed password for root from 203.0.113.99 port 22 ssh2\n");
  }

  /// Starts the daemon and waits for the end of its start-up.
  std::unique_ptr<DaemonProcess> start(const std::vector<std::string>& args = {"start"}) {
    // EXPECT is used rather than ASSERT because gtest's ASSERT macros need a void function. On
    // failure the caller gets nullptr and checks it with ASSERT_NE.
    auto daemon = box.spawn(args);
    EXPECT_NE(daemon, nullptr);
    if (daemon) {
      EXPECT_TRUE(daemon->wait_for_output("using file collectors only"))
          << daemon->output() << daemon->error_output();
    }
    return daemon;
  }

  // Waits up to 10 s and requires a normal exit with status 0; a failed ASSERT here returns only
  // from this helper.
  static void expect_clean_exit(DaemonProcess& daemon, int signum) {
    daemon.send(signum);
    const auto status = daemon.wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << "did not stop";
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
  }

  Sandbox box;
};

TEST_F(DaemonE2E, StartupSummaryAndLogFormat) {
  // The version in this file appears in the banner as "Quellis v3.9.8-e2e".
  box.write("/VERSION", "3.9.8-e2e\n");  // ./VERSION in the daemon's working directory
  // --mode enforce overrides the config's observe, so the summary reports cli_override as the mode
  // source.
  auto daemon = start({"start", "--mode", "enforce"});
  ASSERT_NE(daemon, nullptr);
  expect_clean_exit(*daemon, SIGTERM);

  const std::string out = daemon->output();
  // The first stdout line comes before logging starts; every later line must follow the log
  // format.
  ASSERT_EQ(out.substr(0, out.find('\n')), "Starting Quellis in enforce mode...");
  const std::string log = out.substr(out.find('\n') + 1);
  EXPECT_EQ(lines_not_in_log_format(log), std::vector<std::string>{});

  const std::vector<std::string> messages = log_messages(log);
  const std::string sep(60, '=');
  const std::vector<std::string> summary = {
      " INFO " + sep,
      " INFO   Quellis v3.9.8-e2e",
      " INFO " + sep,
      " INFO   Distro: Debian GNU/Linux 12 (bookworm) (debian)",
      " INFO   Mode: enforce (source: cli_override)",
      " INFO   Rules: 1 | Allowlist: 1 IPs, 0 nets",
      " INFO   Collector: /var/log/app/sshd.log (type=auth)",
      " INFO   Features: baseline=ON | correlation=OFF | syslog=local",
      " INFO " + sep,
  };
  // Finds the banner's opening separator and compares the nine lines from there as one consecutive
  // block; the size check keeps the slice inside messages.
  const auto first = std::find(messages.begin(), messages.end(), summary[0]);
  ASSERT_NE(first, messages.end()) << log;
  ASSERT_GE(static_cast<std::size_t>(messages.end() - first), summary.size());
  EXPECT_EQ(std::vector<std::string>(first, first + static_cast<long>(summary.size())), summary);
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      " INFO Signal handlers registered: SIGHUP=reload, SIGTERM/SIGINT=shutdown"),
            messages.end());
  // A fresh sandbox has no audit log, so start-up verification finds none.
  EXPECT_NE(std::find(messages.begin(), messages.end(), " INFO Audit chain verified: No audit log (0 entries)"),
            messages.end());

  // The start-up record opens the audit log.
  const std::string audit = box.read("/var/log/quellis/audit.log");
  // The first audit line must be the start-up record, carrying the mode and its source.
  const auto record = nlohmann::json::parse(audit.substr(0, audit.find('\n')));
  EXPECT_EQ(record["type"], "startup");
  EXPECT_EQ(record["mode"], "enforce");
  EXPECT_EQ(record["mode_source"], "cli_override");
  EXPECT_EQ(record["rules_loaded"], 1);
}

TEST_F(DaemonE2E, FailedLoginAppendedToACollectorFileReachesTheRules) {
  auto daemon = start();
  ASSERT_NE(daemon, nullptr);
  // Three failed logins from one address, appended only after start-up, lead to the block the next
  // line waits for.
  for (int i = 0; i < 3; ++i) {
    box.append("/var/log/app/sshd.log", "Mar  1 10:00:0" + std::to_string(i) +
                                            " host sshd[42]: Failed password for root from 203.0.113.7 "
                                            "port 22 ssh2\n");
  }
  ASSERT_TRUE(daemon->wait_for_output("BLOCKED 203.0.113.7 by ssh_bruteforce for 3600s (30 minutes, #1)"))
      << daemon->output();
  expect_clean_exit(*daemon, SIGTERM);

  const std::string out = daemon->output();
  // In observe mode the block is only reported as a dry run, yet blocks.json still records it.
  EXPECT_NE(out.find("[DRY-RUN] Would block 203.0.113.7"), std::string::npos);
  // The line already in the file at start-up was never read.
  EXPECT_EQ(out.find("203.0.113.99"), std::string::npos);
  const auto blocks = nlohmann::json::parse(box.read("/var/lib/quellis/blocks.json"));
  EXPECT_EQ(blocks["count"], 1);
  EXPECT_EQ(blocks["blocks"][0]["ip"], "203.0.113.7");
  EXPECT_NE(box.read("/var/log/quellis/audit.log").find("\"decision\":\"block\""), std::string::npos);
}

TEST_F(DaemonE2E, RulesReloadThroughThePidFile) {
  auto daemon = start();
  ASSERT_NE(daemon, nullptr);

  // The pid file points at the spawned daemon, so `rules --reload` signals it.
  box.write("/run/quellis/quellis.pid", std::to_string(daemon->pid()) + "\n");
  // A second rule file makes the reload count go from 1 to 2.
  box.write("/etc/quellis/rules.d/web.yaml",
            "rule_id: web_scan\nwhen: {events: [web_scan]}\nmatch: {threshold: 10}\nthen: {action: block}\n");
  const CommandRun reload = box.run({"rules", "--reload"});
  EXPECT_EQ(reload.exit_code(), 0) << reload.err;
  EXPECT_EQ(reload.out, fmt::format("[OK] Sent SIGHUP to PID {} - rules reloading\n", daemon->pid()));
  EXPECT_TRUE(daemon->wait_for_output("SIGHUP: Rules reloaded 1 -> 2")) << daemon->output();

  struct Case {
    std::string_view name;
    std::string pid_text;
  };
  // Each of these pid texts must be refused: invalid, out of range, or a live process that is not
  // the daemon.
  const std::vector<Case> stale = {
      {"zero", "0\n"}, {"negative", "-1\n"}, {"not a number", "quellis\n"}, {"past 32 bits", "4294967297\n"},
      // A live process that is not the daemon (the test itself): a reused pid.
      {"another program", std::to_string(::getpid()) + "\n"},
  };
  for (const Case& c : stale) {
    SCOPED_TRACE(c.name);
    box.write("/run/quellis/quellis.pid", c.pid_text);
    const CommandRun failed = box.run({"rules", "--reload"});
    EXPECT_EQ(failed.exit_code(), 1);
    EXPECT_EQ(failed.out, "[FAIL] No running quellis process found\n");
  }
  expect_clean_exit(*daemon, SIGINT);
  // Only the one good SIGHUP reached the daemon.
  const std::string out = daemon->output();
  // The first and last occurrences are the same position, so only one reload message was logged.
  EXPECT_EQ(out.find("SIGHUP: Rules reloaded"), out.rfind("SIGHUP: Rules reloaded"));
}

TEST_F(DaemonE2E, SetenforceChangesOnlyTheModeLineAndTellsTheDaemon) {
  auto daemon = start();
  ASSERT_NE(daemon, nullptr);

  const CommandRun set = box.run({"setenforce", "1"});
  EXPECT_EQ(set.exit_code(), 0) << set.err;
  EXPECT_EQ(set.out, fmt::format("[OK] Mode changed: observe -> enforce\n  Config: /etc/quellis/config.yaml\n"
                                 "[OK] Sent SIGHUP to the daemon (PID {}): it now reloads the mode\n",
                                 daemon->pid()));
  // Every comment and the layout stay; only the value on the mode line changed.
  std::string want(CONFIG);
  // 13 is the length of "mode: observe"; only that text changes, and every other byte stays as
  // written.
  want.replace(want.find("mode: observe"), 13, "mode: enforce");
  EXPECT_EQ(box.read("/etc/quellis/config.yaml"), want);

  // "enforce" is accepted as well as "1", and setting the current mode again reports no change.
  const CommandRun again = box.run({"setenforce", "enforce"});
  EXPECT_EQ(again.exit_code(), 0);
  EXPECT_EQ(again.out, "Mode already set to enforce\n");

  EXPECT_TRUE(daemon->wait_for_output("SIGHUP: Mode changed observe -> enforce")) << daemon->output();
  expect_clean_exit(*daemon, SIGTERM);

  // The daemon's reload writes a config_reload audit record that carries the new mode.
  const std::string audit = box.read("/var/log/quellis/audit.log");
  EXPECT_NE(audit.find("\"type\":\"config_reload\""), std::string::npos);
  EXPECT_NE(audit.find("\"mode\":\"enforce\""), std::string::npos);
}

TEST_F(DaemonE2E, StopSignalsEndTheDaemonPromptlyWithStatusZero) {
  // A fresh daemon is started for each signal, since the first one ends the process.
  for (int signum : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signum);
    auto daemon = start();
    ASSERT_NE(daemon, nullptr);
    const auto sent = std::chrono::steady_clock::now();
    expect_clean_exit(*daemon, signum);
    // About one pass; generous for a loaded machine, far below a hung loop.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
  }
}

// Both the default path and a path given with --config fail with status 1, and the message names
// the path that was tried.
TEST_F(DaemonE2E, StartRefusesAMissingConfiguration) {
  std::filesystem::remove(box.host("/etc/quellis/config.yaml"));
  const CommandRun run = box.run({"start"});
  EXPECT_EQ(run.exit_code(), 1);
  EXPECT_EQ(run.out, "[FAIL] Config not found: /etc/quellis/config.yaml\n");
  const CommandRun other = box.run({"start", "--config", "/etc/quellis/other.yaml"});
  EXPECT_EQ(other.exit_code(), 1);
  EXPECT_EQ(other.out, "[FAIL] Config not found: /etc/quellis/other.yaml\n");
}

}  // namespace
}  // namespace quellis::test
