// Where lines come from, end to end with the real daemon in enforce mode: a followed file
// that is rotated or rewritten loses no line; lines written while the daemon was stopped
// are read after its restart; and, with a real systemd-journald inside the sandbox, the
// journal reader takes sshd's lines only from root's sshd, survives the death of its
// journalctl and reads a burst that arrives as it starts.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/sandbox.hpp"

namespace quellis::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view LOG = "/var/log/app/sshd.log";

// Blocks at the ninth failure within five minutes: a block proves that every one of the
// nine lines written was read.
constexpr std::string_view NINE_RULE =
    "rule_id: ssh_bruteforce\n"
    "priority: 100\n"
    "when:\n  events: [auth_fail, invalid_user]\n"
    "match:\n  threshold: 9\n  window: 5m\n"
    "then:\n  action: block\n  ttl: 1h\n";

std::string failures(std::string_view ip, int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    out += "Mar  1 10:00:0" + std::to_string(i % 10) + " host sshd[42]: Failed password for root from " +
           std::string(ip) + " port 22 ssh2\n";
  }
  return out;
}

void write_file(const fs::path& p, std::string_view text, std::ios::openmode mode) {
  std::ofstream out(p, std::ios::binary | mode);
  out << text;
}

bool kernel_blocks(pid_t pid, const std::string& address) {
  return run_in_namespaces_of(pid, {"/usr/sbin/nft", "get", "element", "inet", "filter", "QUELLIS_v4",
                                    "{ " + address + " }"})
             .exit_code() == 0;
}

class IngestE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELLIS_REQUIRE_SANDBOX();
    box.write("/etc/os-release", "ID=debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    box.write("/etc/quellis/config.yaml", enforce_config({{std::string(LOG), "auth"}}));
    box.write("/etc/quellis/rules.d/ssh.yaml", NINE_RULE);
    box.write("/etc/quellis/allowlist", "");
    box.write(LOG, "Mar  1 09:00:00 host sshd[1]: Server listening on 0.0.0.0 port 22.\n");
  }

  std::unique_ptr<DaemonProcess> start_daemon() {
    auto daemon = box.spawn({"start"});
    EXPECT_TRUE(daemon && daemon->wait_for_output("File collector started: /var/log/app/sshd.log"))
        << (daemon ? daemon->output() + daemon->error_output() : "");
    return daemon;
  }

  void stop(std::unique_ptr<DaemonProcess>& daemon) {
    daemon->send(SIGTERM);
    ASSERT_TRUE(daemon->wait_exit(10s).has_value());
  }

  Sandbox box;
};

TEST_F(IngestE2E, RotatedOrRewrittenFilesLoseNoLine) {
  struct Case {
    std::string_view name;
    std::string_view ip;
    std::function<void(const fs::path&, std::string_view)> attack;
  };
  const Case cases[] = {
      {"6 lines appended, then at once rename and create", "203.0.113.21",
       [](const fs::path& p, std::string_view ip) {
         write_file(p, failures(ip, 1, 6), std::ios::app);
         fs::rename(p, p.string() + ".1");
         write_file(p, failures(ip, 7, 9), std::ios::trunc);
       }},
      {"truncated, then more than the old size written at once", "203.0.113.22",
       [](const fs::path& p, std::string_view ip) { write_file(p, failures(ip, 1, 9), std::ios::trunc); }},
      {"copied aside and truncated, then written", "203.0.113.23",
       [](const fs::path& p, std::string_view ip) {
         fs::copy_file(p, p.string() + ".1", fs::copy_options::overwrite_existing);
         write_file(p, "", std::ios::trunc);
         write_file(p, failures(ip, 1, 9), std::ios::app);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto daemon = start_daemon();
    ASSERT_NE(daemon, nullptr);
    c.attack(box.host(LOG), c.ip);
    const std::string ip(c.ip);
    EXPECT_TRUE(daemon->wait_for_output("BLOCKED " + ip + " by ssh_bruteforce", 5s)) << daemon->output();
    EXPECT_TRUE(kernel_blocks(daemon->pid(), ip));
    stop(daemon);
  }
}

TEST_F(IngestE2E, LinesWrittenWhileStoppedAreReadAfterARestartButNotAfterALongGap) {
  auto daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  stop(daemon);
  ASSERT_TRUE(fs::exists(box.host("/var/lib/quellis/positions.json")));

  // Down for a moment: the lines written meanwhile are read.
  box.append(LOG, failures("203.0.113.31", 1, 9));
  daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  EXPECT_THAT(daemon->output(), HasSubstr("Resumed /var/log/app/sshd.log at offset"));
  EXPECT_THAT(daemon->output(), HasSubstr("(9 lines behind)"));
  EXPECT_TRUE(daemon->wait_for_output("BLOCKED 203.0.113.31 by ssh_bruteforce", 5s)) << daemon->output();
  EXPECT_TRUE(kernel_blocks(daemon->pid(), "203.0.113.31"));
  stop(daemon);

  // Down for 20 minutes (the positions file says so): the follower starts at the end.
  nlohmann::json positions = nlohmann::json::parse(box.read("/var/lib/quellis/positions.json"));
  positions["saved_at"] = positions["saved_at"].get<std::int64_t>() - 20 * 60;
  box.write("/var/lib/quellis/positions.json", positions.dump());
  box.append(LOG, failures("203.0.113.32", 1, 9));
  daemon = start_daemon();
  ASSERT_NE(daemon, nullptr);
  EXPECT_THAT(daemon->output(), HasSubstr("more than 600s: every source starts at its end"));
  box.append(LOG, failures("203.0.113.33", 1, 9));
  EXPECT_TRUE(daemon->wait_for_output("BLOCKED 203.0.113.33 by ssh_bruteforce", 5s)) << daemon->output();
  EXPECT_THAT(daemon->output(), Not(HasSubstr("203.0.113.32")));
  EXPECT_FALSE(kernel_blocks(daemon->pid(), "203.0.113.32"));
  stop(daemon);
}

// A real systemd-journald, alone in the sandbox's PID and mount namespaces, its sockets in
// the sandbox's /run. Entries are written by a copy of `logger` named "sshd", so that the
// journal records _COMM=sshd; it stays alive a moment after sending so that journald can
// read its name from /proc.
class JournalE2E : public ::testing::Test {
 protected:
  static constexpr const char* JOURNALD = "/lib/systemd/systemd-journald";

  void SetUp() override {
    QUELLIS_REQUIRE_SANDBOX();
    if (::access(JOURNALD, X_OK) != 0) {
      GTEST_SKIP() << JOURNALD << " is not installed (scripts/install-deps installs systemd)";
    }
    box.use_pid_namespace();
    box.write("/etc/os-release", "ID=debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    box.write("/etc/quellis/config.yaml",
              "mode: enforce\npaths: {allowlist: /etc/quellis/allowlist, rules: /etc/quellis/rules.d}\n"
              "collectors:\n  - {type: journald, services: [sshd, sshd-session, sudo]}\n"
              "actuator: {backend: nftables, table: filter, chain: QUELLIS}\nsyslog: {mode: none}\n");
    box.write("/etc/quellis/rules.d/ssh.yaml",
              "rule_id: ssh_bruteforce\npriority: 100\nwhen:\n  events: [auth_fail]\n"
              "match:\n  threshold: 6\n  window: 5m\nthen:\n  action: block\n  ttl: 1h\n");
    box.write("/etc/quellis/allowlist", "");
    fs::create_directories(box.host("/run/systemd/system"));
    fs::create_directories(box.host("/run/bin"));
    fs::copy_file("/usr/bin/logger", box.host("/run/bin/sshd"));
    fs::permissions(box.host("/run"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
    holder = spawn_process(box.command_argv(
        {"/bin/sh", "-c",
         std::string(JOURNALD) + " & "
         "while [ ! -S /run/systemd/journal/dev-log ]; do sleep 0.05; done; echo ready; exec sleep infinity"}));
    ASSERT_TRUE(holder && holder->wait_for_output("ready")) << (holder ? holder->error_output() : "");
    const auto init = pid_namespace_init(holder->pid());
    ASSERT_TRUE(init);
    ns = *init;
    // The journal must hold an entry of sshd for the daemon to choose it.
    send("root", {"Server listening on 0.0.0.0 port 22."});
  }

  void TearDown() override {
    if (daemon) {
      stop_daemon();
    }
    if (holder) {
      ::kill(ns, SIGKILL);
      holder->wait_exit(10s);
    }
  }

  // Writes `messages` as sshd, as root or (uid 65534) as an unprivileged user.
  void send(std::string_view who, const std::vector<std::string>& messages) {
    std::string lines;
    for (const std::string& m : messages) lines += "echo '" + m + "'; ";
    const std::string as = who == "root" ? "" : "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    const std::string script =
        "(" + lines + "sleep 1) | " + as + "/run/bin/sshd -u /run/systemd/journal/dev-log -t sshd";
    const CommandRun r = run_in_namespaces_of(ns, {"/bin/sh", "-ec", script});
    ASSERT_EQ(r.exit_code(), 0) << r.out << r.err;
  }

  std::vector<std::string> failed(std::string_view ip, int n) {
    return std::vector<std::string>(static_cast<std::size_t>(n),
                                    "Failed password for root from " + std::string(ip) + " port 22 ssh2");
  }

  // The daemon runs under nsenter, which does not pass signals on: its child is signalled.
  void stop_daemon() {
    if (const auto child = pid_namespace_init(daemon->pid(), 1s)) ::kill(*child, SIGTERM);
    ASSERT_TRUE(daemon->wait_exit(10s).has_value());
  }

  void start_daemon() {
    daemon = spawn_process(in_namespaces_of(ns, {QUELLIS_BINARY, "start"}));
    ASSERT_TRUE(daemon && daemon->wait_for_output("Journald collector started for auth"))
        << (daemon ? daemon->output() + daemon->error_output() : "");
  }

  Sandbox box;
  std::unique_ptr<DaemonProcess> holder;
  std::unique_ptr<DaemonProcess> daemon;
  pid_t ns = -1;
};

TEST_F(JournalE2E, AForgedSshdEntryFromAnUnprivilegedUserIsNotReadAndRootsIs) {
  start_daemon();
  if (HasFatalFailure()) return;
  EXPECT_THAT(daemon->output(), HasSubstr("matches: _UID=0 _COMM=sshd + _UID=0 _COMM=sshd-session + _UID=0 _COMM=sudo"));
  send("nobody", failed("203.0.113.66", 6));
  send("root", failed("203.0.113.67", 6));
  EXPECT_TRUE(daemon->wait_for_output("BLOCKED 203.0.113.67 by ssh_bruteforce", 5s)) << daemon->output();
  EXPECT_TRUE(kernel_blocks(ns, "203.0.113.67"));
  EXPECT_THAT(daemon->output(), Not(HasSubstr("203.0.113.66")));
  EXPECT_FALSE(kernel_blocks(ns, "203.0.113.66"));
}

TEST_F(JournalE2E, ABurstAsTheReaderStartsIsReadWhole) {
  daemon = spawn_process(in_namespaces_of(ns, {QUELLIS_BINARY, "start"}));
  ASSERT_TRUE(daemon && daemon->wait_for_output("Journald collector started (direct journalctl"));
  send("root", failed("203.0.113.71", 6));
  EXPECT_TRUE(daemon->wait_for_output("BLOCKED 203.0.113.71 by ssh_bruteforce", 5s)) << daemon->output();
}

TEST_F(JournalE2E, AKilledJournalctlIsRestartedAndNoLineIsLost) {
  start_daemon();
  if (HasFatalFailure()) return;
  send("root", failed("203.0.113.80", 1));
  ASSERT_TRUE(daemon->wait_for_output("Journald recv [1]")) << daemon->output();
  const CommandRun killed = run_in_namespaces_of(ns, {"pkill", "-KILL", "-x", "journalctl"});
  ASSERT_EQ(killed.exit_code(), 0) << killed.err;
  ASSERT_TRUE(daemon->wait_for_output("Journald reader ended")) << daemon->output();
  // Written while no reader runs: read by the restarted one, after the last cursor.
  send("root", failed("203.0.113.81", 6));
  EXPECT_TRUE(daemon->wait_for_output("Journald reader restarted", 10s)) << daemon->output();
  EXPECT_TRUE(daemon->wait_for_output("BLOCKED 203.0.113.81 by ssh_bruteforce", 5s)) << daemon->output();
}

TEST_F(JournalE2E, EntriesWrittenWhileTheDaemonIsStoppedAreReadAfterItsRestart) {
  start_daemon();
  if (HasFatalFailure()) return;
  send("root", failed("203.0.113.90", 1));
  ASSERT_TRUE(daemon->wait_for_output("Journald recv [1]")) << daemon->output();
  stop_daemon();
  send("root", failed("203.0.113.91", 6));
  start_daemon();
  if (HasFatalFailure()) return;
  EXPECT_THAT(daemon->output(), HasSubstr("Resumed journal after cursor"));
  EXPECT_TRUE(daemon->wait_for_output("BLOCKED 203.0.113.91 by ssh_bruteforce", 5s)) << daemon->output();
}

}  // namespace
}  // namespace quellis::test
