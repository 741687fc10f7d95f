// Discovery and judging against the real kernel: a private network namespace with a dummy
// interface carrying TEST-NET addresses, a listener, and client processes with known
// command names connecting from ephemeral ports. Nothing leaves the namespace. Skipped
// unless running as root with network namespaces and dummy or veth interfaces available.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "common/command_runner.hpp"
#include "common/fd.hpp"
#include "egress/egress_monitor.hpp"
#include "egress/socket_owner_cache.hpp"

namespace quellis {
namespace {

constexpr std::uint16_t SERVICE_PORT = 8080;  // below any ephemeral floor: inbound side

sockaddr_storage address_of(std::string_view ip, std::uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  const std::string text(ip);
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return ss;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr), 1) << ip;
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  len = sizeof(sockaddr_in6);
  return ss;
}

// A child process named `name` holding one connection to ip:SERVICE_PORT until killed.
struct Client {
  pid_t pid = -1;
  std::uint16_t local_port = 0;
};

Client start_client(const char* name, std::string_view ip) {
  socklen_t len = 0;
  const sockaddr_storage to = address_of(ip, SERVICE_PORT, len);
  int ready[2];
  EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::prctl(PR_SET_NAME, name);
    ::close(ready[0]);
    const int s = ::socket(to.ss_family, SOCK_STREAM, 0);
    std::uint16_t port = 0;
    if (s >= 0 && ::connect(s, reinterpret_cast<const sockaddr*>(&to), len) == 0) {
      sockaddr_storage local{};
      socklen_t local_len = sizeof local;
      ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &local_len);
      port = ntohs(local.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&local)->sin_port
                                              : reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    }
    if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(2);
    while (true) ::pause();
  }
  ::close(ready[1]);
  Client client{pid, 0};
  UniqueFd ready_fd(ready[0]);
  pollfd p{ready_fd.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10'000), 1) << name << " did not report";
  EXPECT_EQ(::read(ready_fd.get(), &client.local_port, sizeof client.local_port),
            static_cast<ssize_t>(sizeof client.local_port));
  return client;
}

class EgressKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root";
    }
    // The whole test process moves to a fresh namespace: /proc/net then shows its sockets.
    if (::unshare(CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "network namespaces unavailable";
    }
    ip({"link", "set", "lo", "up"});
    // A dummy interface where the kernel has them, else one end of a veth pair; either
    // exists only inside this namespace.
    if (!ip({"link", "add", "q0", "type", "dummy"})) {
      if (!ip({"link", "add", "q0", "type", "veth", "peer", "name", "q1"})) {
        GTEST_SKIP() << "neither dummy nor veth interfaces available";
      }
      ASSERT_TRUE(ip({"link", "set", "q1", "up"}));
    }
    ASSERT_TRUE(ip({"addr", "add", "192.0.2.1/24", "dev", "q0"}));
    ASSERT_TRUE(ip({"-6", "addr", "add", "2001:db8::1/64", "dev", "q0", "nodad"}));
    ASSERT_TRUE(ip({"link", "set", "q0", "up"}));
    listen_on("192.0.2.1");
    listen_on("2001:db8::1");
  }

  void TearDown() override {
    for (Client& c : m_clients) {
      ::kill(c.pid, SIGKILL);
      int status = 0;
      ::waitpid(c.pid, &status, 0);
    }
  }

  bool ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    const auto r = m_runner.run(args, std::chrono::seconds(30));
    return r && WIFEXITED(r->wait_status) && WEXITSTATUS(r->wait_status) == 0;
  }

  void listen_on(std::string_view ip) {
    socklen_t len = 0;
    const sockaddr_storage at = address_of(ip, SERVICE_PORT, len);
    UniqueFd s(::socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(s);
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<const sockaddr*>(&at), len), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(s.get(), 8), 0);
    m_listeners.push_back(std::move(s));
  }

  // Returns the client's local port.
  std::uint16_t client(const char* name, std::string_view ip) {
    m_clients.push_back(start_client(name, ip));
    // The server side of the connection: accepted, local port SERVICE_PORT.
    m_accepted.emplace_back(::accept4(m_listeners[ip.find(':') == std::string_view::npos ? 0 : 1].get(),
                                      nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(m_accepted.back());
    return m_clients.back().local_port;
  }

  SystemCommandRunner m_runner;
  std::vector<UniqueFd> m_listeners;
  std::vector<UniqueFd> m_accepted;
  std::vector<Client> m_clients;
};

TEST_F(EgressKernelTest, FindsTheConnectionsWithTheirOwnersAndJudgesThem) {
  const std::uint16_t web_port = client("nginx", "192.0.2.1");
  const std::uint16_t tool_port = client("qtest-client", "2001:db8::1");
  ASSERT_GE(web_port, 32768);  // a fresh namespace keeps the kernel's default range
  ASSERT_GE(tool_port, 32768);

  const Root root;
  DiscoverySettings settings;
  settings.ephemeral_port_min = read_ephemeral_port_min(root);
  settings.host_netns = read_host_netns(root);
  settings.container_support = false;  // labels depend on how the test host is run

  SocketOwnerCache cache;
  for (const std::string_view how : {"indexed", "per connection", "cache, first", "cache, confirmed"}) {
    SCOPED_TRACE(how);
    const std::vector<Connection> found =
        how == "indexed"          ? discover_connections(root, settings, OwnerLookup::Indexed)
        : how == "per connection" ? discover_connections(root, settings, OwnerLookup::PerConnection)
                                  : discover_connections(root, settings, cache);
    if (how == "cache, confirmed") {
      EXPECT_EQ(cache.last_stats().confirmed, 2u);  // the real /proc's start times and links
      EXPECT_FALSE(cache.last_stats().walked);
    }
    std::vector<std::string> got;
    for (const Connection& c : found) {
      got.push_back(c.protocol + " " + std::to_string(c.local_port) + " " + c.remote_ip + " " +
                    std::to_string(c.remote_port) + " " + c.process.value_or("-"));
    }
    EXPECT_EQ(got, (std::vector<std::string>{
                       "tcp " + std::to_string(web_port) + " 192.0.2.1 8080 nginx",
                       "tcp " + std::to_string(tool_port) + " 2001:db8::1 8080 qtest-client"}));
  }

  EgressMonitor monitor(root, settings, builtin_egress_policy().deny, builtin_egress_policy().allow, {});
  const auto alerts = monitor.check_connections(std::chrono::system_clock::now());
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].alert_type, EGRESS_VIOLATION);
  EXPECT_EQ(alerts[0].severity, "critical");
  EXPECT_EQ(egress_violation_message(alerts[0]), "EGRESS VIOLATION: nginx -> 192.0.2.1:8080");

  // A learned baseline for the other client: its destination passes, another is an anomaly.
  EgressMonitor learned(root, settings, {}, {}, {{"qtest-client", {"2001:db8::1"}}});
  EXPECT_TRUE(learned.check_connections(std::chrono::system_clock::now()).empty());
  EgressMonitor elsewhere(root, settings, {}, {}, {{"qtest-client", {"2001:db8::2"}}});
  const auto anomalies = elsewhere.check_connections(std::chrono::system_clock::now());
  ASSERT_EQ(anomalies.size(), 1u);
  EXPECT_EQ(anomalies[0].alert_type, EGRESS_ANOMALY);
}

}  // namespace
}  // namespace quellis
