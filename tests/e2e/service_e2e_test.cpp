// The real binary as systemd runs it: notifications on NOTIFY_SOCKET, and the work done with
// nothing but the capabilities the unit leaves it.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fd.hpp"
#include "common/fs.hpp"
#include "e2e/sandbox.hpp"

namespace quellis::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A datagram socket standing where systemd's notification socket would.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path) {
    m_fd = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bound = m_fd && ::bind(m_fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  /// The next datagram, or nullopt when none arrives within `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) {
    pollfd p{m_fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(m_fd.get(), buf, sizeof buf, 0);
    return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, static_cast<std::size_t>(n)));
  }
  bool bound = false;

 private:
  UniqueFd m_fd;
};

class ServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELLIS_REQUIRE_SANDBOX();
    box.write("/etc/os-release", "ID=debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    box.write("/etc/quellis/config.yaml", enforce_config({{"/var/log/app/sshd.log", "auth"}}, "nftables"));
    box.write("/etc/quellis/rules.d/ssh.yaml", SSH_RULE);
    box.write("/etc/quellis/allowlist", "192.0.2.10\n");
    box.write("/var/log/app/sshd.log", "");
  }

  static void expect_clean_exit(DaemonProcess& daemon) {
    daemon.send(SIGTERM);
    const auto status = daemon.wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << "did not stop";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }

  Sandbox box;
};

TEST_F(ServiceE2E, TellsTheNotifySocketReadyStatusWatchdogAndStopping) {
  NotifySocket socket(box.host("/run/notify.sock"));
  ASSERT_TRUE(socket.bound);
  // As systemd sets them: the socket, a 400 ms watchdog, and the pid it is meant for (the
  // shell's, which exec keeps for the daemon).
  auto daemon = spawn_process(box.command_argv(
      {"env", "NOTIFY_SOCKET=/run/notify.sock", "WATCHDOG_USEC=400000", "/bin/sh", "-c",
       "export WATCHDOG_PID=$$; exec \"$@\"", "sh", QUELLIS_BINARY, "start"}));
  ASSERT_NE(daemon, nullptr);
  const auto ready = socket.receive(20s);
  ASSERT_TRUE(ready.has_value()) << daemon->output() << daemon->error_output();
  EXPECT_EQ(*ready, "READY=1\nSTATUS=enforce mode, 1 rules, 0 blocks");
  // Ready comes after the collectors started, the last step of start-up. The daemon wrote
  // that line before it notified, but its output reaches this process on its own path.
  EXPECT_TRUE(daemon->wait_for_output("using file collectors only", 5s)) << daemon->output();

  // Pings keep coming while the loop runs; a block shows in the status.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(socket.receive(5s), "WATCHDOG=1");
  }
  box.append("/var/log/app/sshd.log", "sshd[1]: Failed password for root from 203.0.113.7 port 22 ssh2\n"
                                      "sshd[1]: Failed password for root from 203.0.113.7 port 22 ssh2\n"
                                      "sshd[1]: Failed password for root from 203.0.113.7 port 22 ssh2\n");
  bool status_seen = false;
  for (int i = 0; i < 50 && !status_seen; ++i) {
    const auto message = socket.receive(5s);
    ASSERT_TRUE(message.has_value()) << daemon->output();
    status_seen = message->find("STATUS=enforce mode, 1 rules, 1 blocks") != std::string::npos;
  }
  EXPECT_TRUE(status_seen);

  daemon->send(SIGTERM);
  std::optional<std::string> last;
  while (const auto message = socket.receive(10s)) {
    last = message;
    if (*message == "STOPPING=1") break;
  }
  EXPECT_EQ(last, "STOPPING=1");
  const auto status = daemon->wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// "CAP_NET_ADMIN CAP_NET_RAW" -> "+net_admin,+net_raw", as setpriv takes them.
std::string setpriv_caps(std::string_view unit_caps) {
  std::string out;
  std::istringstream in{std::string(unit_caps)};
  for (std::string cap; in >> cap;) {
    std::transform(cap.begin(), cap.end(), cap.begin(), [](unsigned char c) { return std::tolower(c); });
    out += (out.empty() ? "+" : ",+") + cap.substr(4);
  }
  return out;
}

std::vector<std::string> with_only_caps(const std::string& caps, std::vector<std::string> command) {
  std::vector<std::string> out = {"setpriv", "--bounding-set=-all," + caps, "--inh-caps=-all",
                                  "--ambient-caps=-all", "--no-new-privs", "--"};
  out.insert(out.end(), command.begin(), command.end());
  return out;
}

// The unit's CapabilityBoundingSet, as setpriv takes it.
std::string unit_caps() {
  const std::string unit = read_file(std::filesystem::path(QUELLIS_SOURCE_DIR) / "packaging/quellis.service.in").value();
  std::smatch m;
  if (!std::regex_search(unit, m, std::regex("\nCapabilityBoundingSet=([A-Z_ ]+)\n"))) return "";
  return setpriv_caps(m[1].str());
}

TEST_F(ServiceE2E, TheUnitsCapabilitiesBlockInTheKernelAndFindOtherUsersConnections) {
  const std::string caps = unit_caps();
  ASSERT_EQ(caps, "+net_admin,+net_raw,+dac_read_search,+sys_ptrace");

  // The egress owner: a process of another user (nobody), named nginx, a program whose
  // outbound connections the policy denies, holding a connected UDP socket to TEST-NET. The
  // name comes from the link it is started through.
  std::filesystem::create_symlink("/bin/bash", box.host("/opt/nginx"));
  auto daemon = spawn_process(box.command_argv(with_only_caps(caps, {QUELLIS_BINARY, "start"})));
  ASSERT_NE(daemon, nullptr);
  ASSERT_TRUE(daemon->wait_for_output("using file collectors only")) << daemon->output() << daemon->error_output();
  EXPECT_THAT(daemon->output(), Not(HasSubstr("Firewall health check failed")));
  // A dummy interface where the kernel has them, else one end of a veth pair.
  if (run_in_namespaces_of(daemon->pid(), {"ip", "link", "add", "q0", "type", "dummy"}).exit_code() != 0) {
    ASSERT_EQ(run_in_namespaces_of(daemon->pid(), {"ip", "link", "add", "q0", "type", "veth", "peer", "name", "q1"})
                  .exit_code(),
              0);
  }
  for (const std::vector<std::string>& ip : {std::vector<std::string>{"ip", "addr", "add", "192.0.2.1/24", "dev", "q0"},
                                             {"ip", "link", "set", "q0", "up"}}) {
    const CommandRun r = run_in_namespaces_of(daemon->pid(), ip);
    ASSERT_EQ(r.exit_code(), 0) << r.err;
  }
  auto owner = spawn_process(in_namespaces_of(
      daemon->pid(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/opt/nginx", "-c",
                      "exec 3<>/dev/udp/192.0.2.2/53 && echo connected && read -r -u 3 x"}));
  ASSERT_NE(owner, nullptr);
  ASSERT_TRUE(owner->wait_for_output("connected")) << owner->error_output();

  // The attacker: three failures, a block, read back from the kernel's set.
  box.append("/var/log/app/sshd.log", "sshd[1]: Failed password for root from 203.0.113.7 port 22 ssh2\n"
                                      "sshd[1]: Failed password for root from 203.0.113.7 port 22 ssh2\n"
                                      "sshd[1]: Failed password for root from 203.0.113.7 port 22 ssh2\n");
  ASSERT_TRUE(daemon->wait_for_output("BLOCKED 203.0.113.7 by ssh_bruteforce")) << daemon->output();
  const CommandRun element = run_in_namespaces_of(
      daemon->pid(), {"/usr/sbin/nft", "get", "element", "inet", "filter", "QUELLIS_v4", "{ 203.0.113.7 }"});
  EXPECT_EQ(element.exit_code(), 0) << element.err << daemon->output();
  EXPECT_THAT(daemon->output(), Not(HasSubstr("ERROR")));

  // Each /proc capability is needed: without it the owner stays unknown and the check,
  // which judges only connections with an owner, finds nothing. The one-shot command runs
  // the daemon's check code.
  for (const std::string_view dropped : {",+dac_read_search", ",+sys_ptrace"}) {
    SCOPED_TRACE(dropped);
    std::string fewer = caps;
    fewer.erase(fewer.find(dropped), dropped.size());
    const CommandRun check =
        run_in_namespaces_of(daemon->pid(), with_only_caps(fewer, {QUELLIS_BINARY, "egress", "--check"}));
    EXPECT_EQ(check.out, "[OK] No violations\n") << check.err;
  }
  const CommandRun check =
      run_in_namespaces_of(daemon->pid(), with_only_caps(caps, {QUELLIS_BINARY, "egress", "--check"}));
  EXPECT_EQ(check.out, "[FAIL] 1 violation(s):\n  * nginx -> 192.0.2.2\n") << check.err;

  // The daemon's own check, on its fixed 30-second timer.
  EXPECT_TRUE(daemon->wait_for_output("EGRESS VIOLATION: nginx -> 192.0.2.2:53", 45s)) << daemon->output();
  expect_clean_exit(*daemon);
}

// The iptables back end, through whichever iptables the host's alternatives chose: the
// nf_tables one (netlink) or the legacy one, which also opens a raw socket.
struct IptablesFlavour {
  std::string_view name;
  std::string_view binary_dir;  // empty: the host's own iptables
};
std::ostream& operator<<(std::ostream& os, const IptablesFlavour& f) { return os << f.name; }

class ServiceIptablesE2E : public ServiceE2E, public ::testing::WithParamInterface<IptablesFlavour> {};

TEST_P(ServiceIptablesE2E, TheUnitsCapabilitiesBlockThroughIptablesAndIpset) {
  const std::string caps = unit_caps();
  ASSERT_FALSE(caps.empty());
  box.write("/etc/quellis/config.yaml", enforce_config({{"/var/log/app/sshd.log", "auth"}}, "iptables"));
  std::string path = "/usr/sbin:/usr/bin:/sbin:/bin";
  std::string lister = "iptables";
  if (!GetParam().binary_dir.empty()) {
    const std::string dir(GetParam().binary_dir);
    std::filesystem::create_directories(box.host(dir));
    std::filesystem::create_symlink("/usr/sbin/iptables-legacy", box.host(dir + "/iptables"));
    std::filesystem::create_symlink("/usr/sbin/ip6tables-legacy", box.host(dir + "/ip6tables"));
    path = dir + ":" + path;
    lister = "/usr/sbin/iptables-legacy";
  }
  std::vector<std::string> command = {"env", "PATH=" + path};
  for (const std::string& word : with_only_caps(caps, {QUELLIS_BINARY, "start"})) command.push_back(word);
  auto daemon = spawn_process(box.command_argv(command));
  ASSERT_NE(daemon, nullptr);
  ASSERT_TRUE(daemon->wait_for_output("using file collectors only")) << daemon->output() << daemon->error_output();
  EXPECT_THAT(daemon->output(), Not(HasSubstr("Firewall health check failed")));

  box.append("/var/log/app/sshd.log", "sshd[1]: Failed password for root from 203.0.113.7 port 22 ssh2\n"
                                      "sshd[1]: Failed password for root from 203.0.113.7 port 22 ssh2\n"
                                      "sshd[1]: Failed password for root from 203.0.113.7 port 22 ssh2\n");
  ASSERT_TRUE(daemon->wait_for_output("BLOCKED 203.0.113.7 by ssh_bruteforce")) << daemon->output();
  EXPECT_EQ(run_in_namespaces_of(daemon->pid(), {"ipset", "test", "QUELLIS-v4", "203.0.113.7"}).exit_code(), 0)
      << daemon->output();
  // The match rule is in the tables of this flavour.
  EXPECT_THAT(run_in_namespaces_of(daemon->pid(), {lister, "-S", "QUELLIS"}).out,
              HasSubstr("-A QUELLIS -m set --match-set QUELLIS-v4 src -j DROP"));
  EXPECT_THAT(daemon->output(), Not(HasSubstr("ERROR")));
  if (!GetParam().binary_dir.empty()) {
    // What CAP_NET_RAW is for: legacy iptables cannot even read its tables without it.
    std::string fewer = caps;
    fewer.erase(fewer.find(",+net_raw"), 9);
    EXPECT_NE(run_in_namespaces_of(daemon->pid(), with_only_caps(fewer, {lister, "-S", "QUELLIS"})).exit_code(), 0);
  }
  expect_clean_exit(*daemon);
}

INSTANTIATE_TEST_SUITE_P(Flavours, ServiceIptablesE2E,
                         ::testing::Values(IptablesFlavour{"host", ""}, IptablesFlavour{"legacy", "/opt/legacy"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quellis::test
