// Everyday operations against the real binary in a sandbox: the shipped logrotate stanza
// run by the real logrotate against a running daemon, the mode a running daemon reports,
// and the operator commands with their output piped.

#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/command_runner.hpp"
#include "common/fs.hpp"
#include "e2e/sandbox.hpp"

namespace quellis::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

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
    "actuator:\n"
    "  backend: nftables\n"
    "  table: filter\n"
    "  chain: QUELLIS\n"
    "syslog:\n"
    "  mode: off\n";

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Waits, with a deadline, until `ready` holds.
template <typename F>
bool eventually(F ready, std::chrono::milliseconds deadline = 20s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ready();
}

class OpsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELLIS_REQUIRE_SANDBOX();
    box.write("/etc/os-release", "ID=debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    box.write("/etc/quellis/config.yaml", CONFIG);
    box.write("/etc/quellis/rules.d/ssh.yaml", SSH_RULE);
    box.write("/etc/quellis/allowlist", "192.0.2.10\n");
    box.write("/var/log/app/sshd.log", "");
  }

  std::unique_ptr<DaemonProcess> start(const std::vector<std::string>& args = {"start"}) {
    auto daemon = box.spawn(args);
    EXPECT_NE(daemon, nullptr);
    if (daemon) {
      EXPECT_TRUE(daemon->wait_for_output("using file collectors only")) << daemon->output() << daemon->error_output();
      // The runtime state is written once start-up is through.
      EXPECT_TRUE(eventually([&] { return std::filesystem::exists(box.host("/run/quellis/state.json")); }));
    }
    return daemon;
  }

  static void stop(DaemonProcess& daemon) {
    daemon.send(SIGTERM);
    const auto status = daemon.wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << "did not stop";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << daemon.output();
  }

  // Three failed logins from `ip`: one block decision, so one more audit record.
  void attack(DaemonProcess& daemon, const std::string& ip) {
    for (int i = 0; i < 3; ++i) {
      box.append("/var/log/app/sshd.log",
                 "Mar  1 10:00:0" + std::to_string(i) + " host sshd[42]: Failed password for root from " + ip +
                     " port 22 ssh2\n");
    }
    EXPECT_TRUE(daemon.wait_for_output("BLOCKED " + ip)) << daemon.output();
  }

  Sandbox box;
};

TEST_F(OpsE2E, LogrotateRotatesThreeTimesAndTheChainHoldsAcrossARestart) {
  // The stanza exactly as shipped, with the binary path the build would install.
  std::string stanza = read_file(std::filesystem::path(QUELLIS_SOURCE_DIR) / "packaging/quellis.logrotate.in").value();
  stanza.replace(stanza.find("@QUELLIS_BINARY_PATH@"), 21, QUELLIS_BINARY);
  // /etc is an overlay whose writes land in the tree: the stanza goes into its upper layer
  // before the daemon's namespace mounts it.
  box.write("/.overlay/etc-up/logrotate.d/quellis", stanza);

  auto daemon = start();
  ASSERT_NE(daemon, nullptr);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    attack(*daemon, "203.0.113." + std::to_string(10 + round));
    const CommandRun rotated = run_in_namespaces_of(
        daemon->pid(), {"logrotate", "-f", "-s", "/var/lib/quellis/logrotate.status", "/etc/logrotate.d/quellis"});
    ASSERT_EQ(rotated.exit_code(), 0) << rotated.out << rotated.err;
    // postrotate told the daemon, which opens the new log with the continuation at once.
    ASSERT_TRUE(eventually([&] { return occurrences(daemon->output(), "Audit log rotated to audit.log.1") == std::size_t(round); }))
        << daemon->output();
    ASSERT_TRUE(std::filesystem::exists(box.host("/var/log/quellis/audit.log." + std::to_string(round))));
  }
  const std::string current = box.read("/var/log/quellis/audit.log");
  const json first = json::parse(current.substr(0, current.find('\n')));
  EXPECT_EQ(first["type"], "continuation");
  EXPECT_EQ(first["previous_file"], "audit.log.1");
  stop(*daemon);

  // The restart verifies the current log against the metadata and stays up.
  auto again = start();
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->output().find("Audit chain verified: Chain intact"), std::string::npos) << again->output();
  EXPECT_EQ(again->output().find("AUDIT CHAIN COMPROMISED"), std::string::npos) << again->output();
  const CommandRun all = box.run({"verify", "--all"});
  EXPECT_EQ(all.exit_code(), 0) << all.out << all.err;
  EXPECT_TRUE(all.out.starts_with("[OK] Chain intact")) << all.out;
  // Four files, one chain: every record of every file was checked.
  std::size_t records = 0;
  for (const char* name : {"audit.log.3", "audit.log.2", "audit.log.1", "audit.log"}) {
    records += occurrences(box.read(std::string("/var/log/quellis/") + name), "\n");
  }
  EXPECT_NE(all.out.find("(" + std::to_string(records) + " entries)"), std::string::npos) << all.out << records;
  stop(*again);
}

TEST_F(OpsE2E, StatusShowsTheModeTheDaemonRunsIn) {
  auto daemon = start({"start", "--mode", "enforce"});
  ASSERT_NE(daemon, nullptr);
  ASSERT_NE(daemon->output().find("Mode: enforce (source: cli_override)"), std::string::npos) << daemon->output();
  const CommandRun status = box.run({"status"});
  EXPECT_NE(status.out.find("Mode in force: enforce (source: cli_override)"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Mode: observe (configured)"), std::string::npos) << status.out;

  // SIGHUP re-reads the file's mode; status follows what the daemon logged.
  daemon->send(SIGHUP);
  ASSERT_TRUE(daemon->wait_for_output("SIGHUP: Mode changed enforce -> observe")) << daemon->output();
  EXPECT_TRUE(eventually([&] {
    return box.run({"status"}).out.find("Mode in force: observe (source: config_reload)") != std::string::npos;
  })) << box.run({"status"}).out;
  const json doc = json::parse(box.run({"status", "--json"}).out);
  EXPECT_EQ(doc["daemon"]["mode"], "observe");
  EXPECT_EQ(doc["daemon"]["running"], true);
  stop(*daemon);

  // A daemon that is gone is not reported as running, and the last line says so.
  const CommandRun after = box.run({"status"});
  EXPECT_NE(after.out.find("[WARN] Daemon: not running"), std::string::npos) << after.out;
  EXPECT_EQ(after.out.find("All checks passed"), std::string::npos) << after.out;
  EXPECT_EQ(after.exit_code(), 1);
}

// Commands with standard output piped (as a script would run them): never an escape code
// on standard output, JSON that parses, and a failure that exits non-zero without a number
// it could not count.
TEST_F(OpsE2E, PipedCommandsAreHonest) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    bool json_out = false;
    bool no_number = false;
  };
  const auto table = [](bool daemon_ran) {
    std::vector<Case> cases = {
        {{"verify"}, 0},
        {{"verify", "--json"}, 0, true},
        {{"verify", "--all", "--json"}, 0, true},
        {{"escalation", "--status", "--json"}, 0, true},
        {{"status", "--json"}, 1, true},  // no service manager in the sandbox: an issue
        {{"unban", "not-an-ip"}, 1, false, true},
        {{"propagation", "--approve", "garbage"}, 1, false, true},
        {{"propagation", "--cancel", "203.0.113.5"}, 1, false, true},
        {{"escalation", "--reset", "203.0.113.5"}, 1},
    };
    if (daemon_ran) {
      cases.push_back({{"stats", "--json"}, 0, true});
      cases.push_back({{"blocks", "--count", "--json"}, 0, true});
    } else {
      // No daemon since boot: nothing was counted, and no firewall table exists yet.
      cases.push_back({{"stats"}, 1, false, true});
      cases.push_back({{"blocks", "--count"}, 1, false, true});
      cases.push_back({{"blocks", "--list", "--json"}, 1, false, true});
    }
    return cases;
  };
  SystemCommandRunner runner;
  const auto check = [&](const Case& c, std::optional<pid_t> daemon_pid) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    // Raw output: nothing is stripped here. With a daemon, the command runs in its network
    // namespace, where its firewall table is.
    std::vector<std::string> command = {QUELLIS_BINARY};
    command.insert(command.end(), c.args.begin(), c.args.end());
    const auto r = runner.run(daemon_pid ? in_namespaces_of(*daemon_pid, command) : box.argv(c.args), 30s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_text.find('\x1b'), std::string::npos) << r->stdout_text;
    EXPECT_EQ(r->stderr_text.find('\x1b'), std::string::npos) << "stderr is a pipe too: " << r->stderr_text;
    EXPECT_TRUE(WIFEXITED(r->wait_status));
    EXPECT_EQ(WEXITSTATUS(r->wait_status), c.exit_code) << r->stdout_text << r->stderr_text;
    if (c.json_out) {
      EXPECT_FALSE(json::parse(r->stdout_text, nullptr, false).is_discarded()) << r->stdout_text;
    }
    if (c.no_number) {
      EXPECT_EQ(r->stdout_text.find_first_of("0123456789"), std::string::npos) << r->stdout_text;
    }
  };
  for (const Case& c : table(false)) check(c, std::nullopt);
  auto daemon = start({"start", "--mode", "enforce"});
  ASSERT_NE(daemon, nullptr);
  for (const Case& c : table(true)) check(c, daemon->pid());
  stop(*daemon);
}

}  // namespace
}  // namespace quellis::test
