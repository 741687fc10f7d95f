// The whole chain with the real programs whose logs the daemon reads. In a "server"
// namespace (mount, network and PID) run a real rsyslogd on a private /dev/log, a real
// sshd logging through it to /var/log/auth.log, a real nginx writing the combined access
// log, and the real `quellis start` in enforce mode with the shipped rules. From an
// "attacker" namespace joined to it by a veth pair, sshpass + ssh and curl attack over IPv4
// and IPv6, each attack from a source address of its own. Every attacker's next connection
// to sshd and to nginx must then be dropped by the kernel, while an address that never
// attacked still gets through; `unban` opens the way again.
//
// Killing the two namespaces' first processes ends every program started inside, so a
// failing assertion leaves no sshd, nginx or rsyslogd behind.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <map>
#include <thread>
#include <iostream>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/command_runner.hpp"
#include "common/fd.hpp"
#include "common/log.hpp"
#include "common/time_text.hpp"
#include "e2e/sandbox.hpp"

namespace quellis::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view SERVER_V4 = "192.0.2.1";
constexpr std::string_view SERVER_V6 = "2001:db8::1";
constexpr int SSH_PORT = 2222;
constexpr int WEB_PORT = 8080;
// The address an attacker writes into its user name; sshd logs it inside its own message.
constexpr std::string_view PLANTED = "203.0.113.9";
// The place of the bed's own files inside the server's tree.
constexpr std::string_view BED = "/opt/bed";

// An attacker's connect waits this long before the drop counts as a drop.
constexpr auto CONNECT_TIMEOUT = 2s;

bool is_v6(std::string_view address) { return address.find(':') != std::string_view::npos; }

std::string server_for(std::string_view source) {
  return std::string(is_v6(source) ? SERVER_V6 : SERVER_V4);
}

// ---- Configuration of the real programs ------------------------------------------------

std::string rsyslog_conf() {
  // Debian's rules for the authentication log, with the high-precision file format so that
  // the time from an attempt to the drop can be read off the logs.
  return "module(load=\"imuxsock\" SysSock.RateLimit.Interval=\"0\")\n"
         "auth,authpriv.* action(type=\"omfile\" file=\"/var/log/auth.log\" "
         "template=\"RSYSLOG_FileFormat\")\n";
}

std::string sshd_conf() {
  return fmt::format(
      "Port {port}\n"
      "ListenAddress {v4}\n"
      "ListenAddress {v6}\n"
      "HostKey {bed}/ssh_host_ed25519_key\n"
      "PidFile /run/sshd-bed.pid\n"
      "PasswordAuthentication yes\n"
      "KbdInteractiveAuthentication no\n"
      "PubkeyAuthentication no\n"
      "UsePAM no\n"
      "PermitRootLogin yes\n"
      "SyslogFacility AUTH\n"
      "LogLevel INFO\n"
      "MaxStartups 100\n",
      fmt::arg("port", SSH_PORT), fmt::arg("v4", SERVER_V4), fmt::arg("v6", SERVER_V6),
      fmt::arg("bed", BED));
}

std::string nginx_conf() {
  std::string temp_paths;
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    temp_paths += fmt::format("  {}_temp_path {}/nginx/{};\n", kind, BED, kind);
  }
  return fmt::format(
      "daemon off;\n"
      "worker_processes 1;\n"
      "pid /run/nginx-bed.pid;\n"
      "error_log {bed}/nginx/error.log;\n"
      "events {{ worker_connections 64; }}\n"
      "http {{\n"
      "  access_log /var/log/nginx/access.log;\n"
      "{temp}"
      "  server {{\n"
      "    listen {v4}:{port};\n"
      "    listen [{v6}]:{port};\n"
      "    location = / {{ return 200 \"ok\\n\"; }}\n"
      "    location / {{ return 404; }}\n"
      "  }}\n"
      "}}\n",
      fmt::arg("bed", BED), fmt::arg("temp", temp_paths), fmt::arg("v4", SERVER_V4),
      fmt::arg("v6", SERVER_V6), fmt::arg("port", WEB_PORT));
}

// ---- The attacks ------------------------------------------------------------------------

// One failed password login per connection, as `user`, from `source`.
std::vector<std::string> ssh_attempt(std::string_view source, std::string_view user) {
  std::vector<std::string> argv = {"sshpass", "-p", "not-the-password", "ssh", "-F", "/dev/null",
                                   "-b", std::string(source), "-p", std::to_string(SSH_PORT)};
  for (const char* option : {"StrictHostKeyChecking=no", "UserKnownHostsFile=/dev/null",
                             "PreferredAuthentications=password", "PubkeyAuthentication=no",
                             "ConnectTimeout=2", "NumberOfPasswordPrompts=1", "LogLevel=ERROR",
                             // A block that lands mid-session ends it within seconds.
                             "ServerAliveInterval=1", "ServerAliveCountMax=2"}) {
    argv.insert(argv.end(), {"-o", option});
  }
  argv.insert(argv.end(), {"-l", std::string(user), server_for(source), "true"});
  return argv;
}

// One curl run that requests every path in turn from `source`.
std::vector<std::string> web_requests(std::string_view source, const std::vector<std::string>& paths) {
  std::vector<std::string> argv = {"curl", "-s", "-g", "--path-as-is", "-o", "/dev/null",
                                   "-w", "%{http_code}\\n", "--max-time", "5",
                                   "--interface", std::string(source)};
  const std::string base = is_v6(source) ? fmt::format("http://[{}]:{}", SERVER_V6, WEB_PORT)
                                         : fmt::format("http://{}:{}", SERVER_V4, WEB_PORT);
  for (const std::string& path : paths) argv.push_back(base + path);
  return argv;
}

struct Attack {
  std::string source;
  std::string rule;
  // Each entry is one attacker command; together they reach the rule's threshold.
  std::vector<std::vector<std::string>> commands;
  // For ssh attacks: the sshd messages the rule counts (for the timing figure).
  std::vector<std::string> counted;
};

std::vector<Attack> attacks() {
  std::vector<Attack> out;
  Attack brute{"192.0.2.2", "ssh_bruteforce", {}, {"Failed password for "}};
  for (int i = 0; i < 5; ++i) brute.commands.push_back(ssh_attempt(brute.source, "root"));
  out.push_back(brute);

  Attack invalid{"2001:db8::2", "ssh_invalid_users", {}, {"Invalid user ", "Connection closed by invalid user "}};
  for (const std::string& user : std::vector<std::string>{"nosuchuser", fmt::format("x from {} port 22", PLANTED), "backupadm"}) {
    invalid.commands.push_back(ssh_attempt(invalid.source, user));
  }
  out.push_back(invalid);

  const auto web = [&](std::string source, std::string rule, std::vector<std::string> paths) {
    out.push_back({source, std::move(rule), {web_requests(source, paths)}, {}});
  };
  web("192.0.2.3", "web_path_traversal",
      {"/../../etc/passwd", "/static/..%2f..%2f..%2fetc/shadow", "/index.php?file=../../proc/self/environ"});
  web("2001:db8::3", "web_sql_injection",
      {"/item?id=1%20UNION%20SELECT%20password%20FROM%20users", "/item?id=1;sleep(5)",
       "/search?q=x%27%20OR%20%271%27=%271"});
  web("192.0.2.4", "web_xss",
      {"/search?q=%3Cscript%3Ealert(1)%3C/script%3E", "/go?to=javascript:alert(document.cookie)",
       "/img?src=x%22onerror=alert(1)"});
  web("2001:db8::4", "web_scan",
      {"/admin/", "/wp-admin/", "/wp-login.php", "/phpmyadmin/", "/.git/config", "/.env",
       "/.htaccess", "/backup.tar.gz", "/dump.sql", "/index.php.bak"});
  return out;
}

// Addresses of the attacker namespace that never attack: their connections must pass.
const std::vector<std::string> BYSTANDERS = {"192.0.2.5", "2001:db8::5"};

// ---- Probing from the attacker's network namespace ---------------------------------------

// Whether a TCP connection from `source` to `port` on the server is accepted within the
// connect timeout. Runs on a thread of its own that joins the attacker's network namespace.
bool connects(pid_t attacker, std::string source, int port) {
  return std::async(std::launch::async, [=] {
           const UniqueFd ns(::open(fmt::format("/proc/{}/ns/net", attacker).c_str(), O_RDONLY | O_CLOEXEC));
           if (!ns.valid() || ::setns(ns.get(), CLONE_NEWNET) != 0) return false;
           const bool v6 = is_v6(source);
           sockaddr_storage from{};
           sockaddr_storage to{};
           socklen_t len = 0;
           if (v6) {
             auto& f = reinterpret_cast<sockaddr_in6&>(from);
             auto& t = reinterpret_cast<sockaddr_in6&>(to);
             f.sin6_family = t.sin6_family = AF_INET6;
             ::inet_pton(AF_INET6, source.c_str(), &f.sin6_addr);
             ::inet_pton(AF_INET6, std::string(SERVER_V6).c_str(), &t.sin6_addr);
             t.sin6_port = htons(static_cast<std::uint16_t>(port));
             len = sizeof(sockaddr_in6);
           } else {
             auto& f = reinterpret_cast<sockaddr_in&>(from);
             auto& t = reinterpret_cast<sockaddr_in&>(to);
             f.sin_family = t.sin_family = AF_INET;
             ::inet_pton(AF_INET, source.c_str(), &f.sin_addr);
             ::inet_pton(AF_INET, std::string(SERVER_V4).c_str(), &t.sin_addr);
             t.sin_port = htons(static_cast<std::uint16_t>(port));
             len = sizeof(sockaddr_in);
           }
           const UniqueFd s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
           if (!s.valid() || ::bind(s.get(), reinterpret_cast<sockaddr*>(&from), len) != 0) return false;
           if (::connect(s.get(), reinterpret_cast<sockaddr*>(&to), len) != 0 && errno != EINPROGRESS) {
             return false;
           }
           pollfd p{s.get(), POLLOUT, 0};
           const int timeout_ms = static_cast<int>(std::chrono::milliseconds(CONNECT_TIMEOUT).count());
           if (::poll(&p, 1, timeout_ms) != 1) return false;
           int error = 0;
           socklen_t error_len = sizeof error;
           return ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &error_len) == 0 && error == 0;
         }).get();
}

struct Reach {
  bool ssh;
  bool web;
};

// Both services probed from every source at once, so that drops cost one timeout in all.
std::map<std::string, Reach> reach_from(pid_t attacker, const std::vector<std::string>& sources) {
  std::vector<std::pair<std::future<bool>, std::future<bool>>> probes;
  for (const std::string& source : sources) {
    probes.emplace_back(std::async(std::launch::async, connects, attacker, source, SSH_PORT),
                        std::async(std::launch::async, connects, attacker, source, WEB_PORT));
  }
  std::map<std::string, Reach> out;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    out[sources[i]] = {probes[i].first.get(), probes[i].second.get()};
  }
  return out;
}

// ---- The bed ------------------------------------------------------------------------------

// Why the bed cannot run here, or nullopt.
std::optional<std::string> bed_unavailable() {
  if (auto why = sandbox_unavailable()) return why;
  for (const char* program : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen", "/usr/bin/sshpass",
                              "/usr/sbin/nginx", "/usr/sbin/rsyslogd", "/usr/bin/curl", "/usr/sbin/nft",
                              "/usr/bin/nsenter"}) {
    if (::access(program, X_OK) != 0) return std::string(program) + " is not installed (scripts/install-deps)";
  }
  if (::getpwnam("sshd") == nullptr) return std::string("sshd's privilege separation user \"sshd\" is missing");
  SystemCommandRunner runner;
  const auto probe = runner.run({"unshare", "--pid", "--fork", "--kill-child", "--mount", "--mount-proc", "true"}, 10s);
  if (!probe || !wait_status_success(probe->wait_status)) {
    return std::string("unshare --pid --fork --mount-proc is not available here");
  }
  return std::nullopt;
}

// The time written at the start of an rsyslog line (RFC 3339 with microseconds).
std::optional<TimePoint> line_time(std::string_view line) {
  return parse_rfc3339(line.substr(0, line.find(' ')));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class RealAttackE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = bed_unavailable()) GTEST_SKIP() << *why;
    m_started = std::chrono::steady_clock::now();
    server.use_pid_namespace();
    server.use_private_dev();
    // Each step asserts; a later one runs only on what the earlier one built.
    for (void (RealAttackE2E::*step)() : {&RealAttackE2E::write_files, &RealAttackE2E::start_namespaces,
                                          &RealAttackE2E::start_services}) {
      (this->*step)();
      if (HasFatalFailure()) return;
    }
  }

  void TearDown() override {
    // The daemon gets a graceful stop (a sanitizer reports at exit); the namespaces'
    // first processes are then killed, which ends everything left inside.
    if (daemon) {
      if (const auto child = pid_namespace_init(daemon->pid(), 1s)) ::kill(*child, SIGTERM);
      daemon->wait_exit(10s);
      EXPECT_THAT(daemon->error_output(), Not(HasSubstr("Sanitizer"))) << daemon->error_output();
      EXPECT_THAT(daemon->error_output(), Not(HasSubstr("runtime error"))) << daemon->error_output();
    }
    // The first process, not unshare, is killed, so that unshare reaps it and no zombie is
    // left to the host's init.
    for (const pid_t init : {server_init, attacker_init}) {
      if (init > 0) ::kill(init, SIGKILL);
    }
    for (auto* process : {&daemon, &rsyslogd, &sshd, &nginx, &server_holder, &attacker_holder}) {
      process->reset();
    }
    if (m_started) {
      const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *m_started);
      RecordProperty("wall_ms", std::to_string(wall.count()));
      std::cout << "[ bed      ] wall time " << wall.count() << " ms\n";
    }
  }

  void write_files() {
    server.write("/etc/os-release", "ID=debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    server.write("/etc/quellis/config.yaml",
                 enforce_config({{"/var/log/auth.log", "auth"}, {"/var/log/nginx/access.log", "web"}}));
    server.write("/etc/quellis/allowlist", "");
    std::filesystem::create_directories(server.host("/etc/quellis/rules.d"));
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(QUELLIS_SOURCE_DIR) / "packaging/rules.d")) {
      std::filesystem::copy_file(entry.path(), server.host("/etc/quellis/rules.d") / entry.path().filename());
    }
    server.write(std::string(BED) + "/rsyslog.conf", rsyslog_conf());
    server.write(std::string(BED) + "/sshd_config", sshd_conf());
    server.write(std::string(BED) + "/nginx.conf", nginx_conf());
    server.write("/var/log/auth.log", "");
    server.write("/var/log/nginx/access.log", "");
    // sshd's privilege separation directory and nginx's prefix.
    std::filesystem::create_directories(server.host("/run/sshd"));
    std::filesystem::create_directories(server.host(std::string(BED) + "/nginx"));
    SystemCommandRunner runner;
    const auto keygen = runner.run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "bed",
                                    "-f", server.host(std::string(BED) + "/ssh_host_ed25519_key").string()}, 20s);
    ASSERT_TRUE(keygen && wait_status_success(keygen->wait_status));
  }

  // Runs a shell script in the namespaces of `pid`; fails the test when it fails.
  void script_in(pid_t pid, const std::string& script) {
    const CommandRun r = run_in_namespaces_of(pid, {"/bin/sh", "-ec", script});
    ASSERT_EQ(r.exit_code(), 0) << script << "\n" << r.out << r.err;
  }

  void start_namespaces() {
    // Nothing may enter a namespace before its mounts are made: a socket created in /dev
    // before the private /dev is in place would land in the host's /dev.
    const std::string hold = "echo ready; exec sleep infinity";
    server_holder = spawn_process(server.command_argv({"/bin/sh", "-c", hold}));
    // The attacker's home is a private tmpfs: ssh creates ~/.ssh.
    attacker_holder = spawn_process({"unshare", "--net", "--mount", "--pid", "--fork", "--kill-child",
                                     "--mount-proc", "--", "/bin/sh", "-ec", "mount -t tmpfs tmpfs /root; " + hold});
    ASSERT_TRUE(server_holder && attacker_holder);
    ASSERT_TRUE(server_holder->wait_for_output("ready")) << server_holder->error_output();
    ASSERT_TRUE(attacker_holder->wait_for_output("ready")) << attacker_holder->error_output();
    const auto s = pid_namespace_init(server_holder->pid());
    const auto a = pid_namespace_init(attacker_holder->pid());
    ASSERT_TRUE(s && a) << server_holder->error_output() << attacker_holder->error_output();
    server_init = *s;
    attacker_init = *a;

    // The veth pair is made in the server's network namespace (entered alone, so that the
    // host's /proc names the attacker's unshare process) and one end moved across.
    SystemCommandRunner runner;
    const auto veth = runner.run({"nsenter", "--target", std::to_string(server_holder->pid()), "--net", "--",
                                  "ip", "link", "add", "veth-srv", "type", "veth", "peer", "name", "veth-att",
                                  "netns", std::to_string(attacker_holder->pid())}, 10s);
    ASSERT_TRUE(veth && wait_status_success(veth->wait_status)) << (veth ? veth->stderr_text : "");

    const auto addresses = [](std::string_view dev, const std::vector<std::string>& list) {
      std::string script = "ip link set lo up\n";
      for (const std::string& address : list) {
        script += is_v6(address) ? fmt::format("ip -6 addr add {}/64 dev {} nodad\n", address, dev)
                                 : fmt::format("ip addr add {}/24 dev {}\n", address, dev);
      }
      return script + fmt::format("ip link set {} up\n", dev);
    };
    script_in(server_init, addresses("veth-srv", {std::string(SERVER_V4), std::string(SERVER_V6)}));
    std::vector<std::string> sources = BYSTANDERS;
    for (const Attack& attack : attacks()) sources.push_back(attack.source);
    script_in(attacker_init, addresses("veth-att", sources));
  }

  std::unique_ptr<DaemonProcess> start(const std::vector<std::string>& argv) {
    return spawn_process(in_namespaces_of(server_init, argv));
  }

  void start_services() {
    rsyslogd = start({"/usr/sbin/rsyslogd", "-n", "-f", std::string(BED) + "/rsyslog.conf", "-i", "/run/rsyslogd-bed.pid"});
    // sshd logs to /dev/log from its first line on: rsyslogd's socket must be there first.
    const std::filesystem::path socket = fmt::format("/proc/{}/root/dev/log", server_init);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::exists(socket)) << rsyslogd->output() << rsyslogd->error_output();
    sshd = start({"/usr/sbin/sshd", "-D", "-f", std::string(BED) + "/sshd_config"});
    nginx = start({"/usr/sbin/nginx", "-p", std::string(BED) + "/nginx", "-c", std::string(BED) + "/nginx.conf",
                   "-e", std::string(BED) + "/nginx/error.log"});
    daemon = start({QUELLIS_BINARY, "start"});
    ASSERT_TRUE(sshd && nginx && daemon);
    ASSERT_TRUE(daemon->wait_for_output("Collector: /var/log/nginx/access.log (type=web)"))
        << daemon->output() << daemon->error_output();
    // The services bind their ports a moment after they start.
    for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      const Reach r = reach_from(attacker_init, {BYSTANDERS[0]})[BYSTANDERS[0]];
      if (r.ssh && r.web) break;
      std::this_thread::sleep_for(50ms);
    }
  }

  std::string services_output() const {
    std::string out;
    for (const auto* p : {&rsyslogd, &sshd, &nginx}) {
      if (*p) out += (*p)->output() + (*p)->error_output();
    }
    return out + server.read(std::string(BED) + "/nginx/error.log");
  }

  CommandRun attacker_runs(const std::vector<std::string>& argv) {
    return run_in_namespaces_of(attacker_init, argv, 20s);
  }

  CommandRun quellis(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QUELLIS_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandRun r = run_in_namespaces_of(server_init, argv);
    r.out = log::strip_ansi(r.out);
    return r;
  }

  // The decision record the audit log holds for `ip`.
  std::optional<json> decision_for(const std::string& ip) {
    for (const std::string& line : lines_of(server.read("/var/log/quellis/audit.log"))) {
      const json record = json::parse(line, nullptr, false);
      if (!record.is_discarded() && record.value("type", "") == "decision" && record.value("ip", "") == ip) {
        return record;
      }
    }
    return std::nullopt;
  }

  // From the last sshd line the rule counted for `attack` to the daemon's decision, read
  // off rsyslog's timestamps and the audit record.
  void report_latency(const Attack& attack) {
    const auto decision = decision_for(attack.source);
    ASSERT_TRUE(decision.has_value()) << server.read("/var/log/quellis/audit.log");
    const auto decided = parse_rfc3339(decision->value("timestamp", ""));
    ASSERT_TRUE(decided.has_value()) << decision->dump();
    std::optional<TimePoint> last;
    for (const std::string& line : lines_of(server.read("/var/log/auth.log"))) {
      const bool counted = std::any_of(attack.counted.begin(), attack.counted.end(), [&](const std::string& m) {
        return line.find(m) != std::string::npos;
      });
      const auto at = line_time(line);
      if (counted && line.find(" " + attack.source + " port ") != std::string::npos && at && *at <= *decided) {
        last = at;
      }
    }
    ASSERT_TRUE(last.has_value()) << server.read("/var/log/auth.log");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*decided - *last).count();
    // The daemon's own log line has whole seconds; it must agree with the audit record.
    const std::string block_line = "BLOCKED " + attack.source + " by " + attack.rule;
    std::string logged;
    for (const std::string& line : lines_of(daemon->output())) {
      if (line.find(block_line) != std::string::npos) logged = line.substr(0, 19);
    }
    const auto logged_at = parse_rfc3339(logged.empty() ? "" : logged.replace(10, 1, "T") + "Z");
    ASSERT_TRUE(logged_at.has_value()) << daemon->output();
    EXPECT_LE(*logged_at - *decided, 1s);
    EXPECT_LE(*decided - *logged_at, 1s);
    RecordProperty(attack.rule + "_ms", std::to_string(ms));
    std::cout << "[ bed      ] " << attack.rule << " (" << attack.source << "): last counted sshd line to the block: "
              << ms << " ms (daemon log line " << logged << ", evidence " << decision->value("evidence", json()).dump()
              << ")\n";
  }

  std::optional<std::chrono::steady_clock::time_point> m_started;
  Sandbox server;
  pid_t server_init = -1;
  pid_t attacker_init = -1;
  std::unique_ptr<DaemonProcess> server_holder;
  std::unique_ptr<DaemonProcess> attacker_holder;
  std::unique_ptr<DaemonProcess> rsyslogd;
  std::unique_ptr<DaemonProcess> sshd;
  std::unique_ptr<DaemonProcess> nginx;
  std::unique_ptr<DaemonProcess> daemon;
};

TEST_F(RealAttackE2E, AttackersOfSshdAndNginxAreDroppedByTheKernelOverBothFamilies) {
  const std::vector<Attack> plan = attacks();
  std::vector<std::string> all = BYSTANDERS;
  for (const Attack& a : plan) all.push_back(a.source);

  // Before: every address reaches both services, so a later failure is the block.
  for (const auto& [source, reach] : reach_from(attacker_init, all)) {
    EXPECT_TRUE(reach.ssh && reach.web) << source << " ssh=" << reach.ssh << " web=" << reach.web << "\n"
                                        << services_output();
  }
  ASSERT_FALSE(HasFailure());

  for (const Attack& attack : plan) {
    SCOPED_TRACE(attack.rule);
    const std::string blocked = "BLOCKED " + attack.source + " by " + attack.rule;
    for (const auto& command : attack.commands) {
      const CommandRun r = attacker_runs(command);
      // A block may land during the attempt that crossed the threshold; before it, every
      // attempt must have been answered by the server.
      if (daemon->output().find(blocked) != std::string::npos) continue;
      if (command.front() == "sshpass") {
        EXPECT_THAT(r.err, HasSubstr("Permission denied (password)")) << r.out << r.err << services_output();
      } else {
        EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
        EXPECT_THAT(r.out, Not(HasSubstr("000"))) << r.out;
      }
    }
    EXPECT_TRUE(daemon->wait_for_output(blocked, 15s))
        << daemon->output() << "\nauth.log:\n" << server.read("/var/log/auth.log") << "\naccess.log:\n"
        << server.read("/var/log/nginx/access.log") << services_output();
  }
  ASSERT_FALSE(HasFailure());

  // After: every attacker's next connection to either service is dropped; bystanders pass.
  for (const auto& [source, reach] : reach_from(attacker_init, all)) {
    const bool bystander = std::find(BYSTANDERS.begin(), BYSTANDERS.end(), source) != BYSTANDERS.end();
    EXPECT_EQ(reach.ssh, bystander) << source << " to sshd";
    EXPECT_EQ(reach.web, bystander) << source << " to nginx";
  }

  // The planted address reached the log inside sshd's message, and the kernel never.
  EXPECT_THAT(server.read("/var/log/auth.log"), HasSubstr(fmt::format("Invalid user x from {} port 22 from", PLANTED)));
  const CommandRun ruleset = run_in_namespaces_of(server_init, {"nft", "list", "ruleset"});
  ASSERT_EQ(ruleset.exit_code(), 0) << ruleset.err;
  EXPECT_THAT(ruleset.out, Not(HasSubstr(PLANTED))) << ruleset.out;
  EXPECT_THAT(daemon->output(), Not(HasSubstr(PLANTED)));

  const CommandRun listed = quellis({"blocks", "--list"});
  EXPECT_EQ(listed.exit_code(), 0) << listed.err;
  for (const Attack& attack : plan) EXPECT_THAT(listed.out, HasSubstr(attack.source)) << listed.out;

  const CommandRun verified = quellis({"verify"});
  EXPECT_EQ(verified.exit_code(), 0) << verified.out << verified.err;
  EXPECT_EQ(verified.out.rfind("[OK] ", 0), 0u) << verified.out;

  for (const Attack& attack : plan) {
    if (!attack.counted.empty()) report_latency(attack);
  }

  // `unban` lets each family's ssh attacker in again, promptly.
  for (const Attack& attack : plan) {
    if (attack.counted.empty()) continue;
    const CommandRun unban = quellis({"unban", attack.source});
    EXPECT_EQ(unban.exit_code(), 0) << unban.out << unban.err;
    bool open = false;
    for (const auto until = std::chrono::steady_clock::now() + 5s; !open && std::chrono::steady_clock::now() < until;) {
      const Reach r = reach_from(attacker_init, {attack.source})[attack.source];
      open = r.ssh && r.web;
    }
    EXPECT_TRUE(open) << attack.source << " after unban";
  }
}

// sshd writes two lines naming an unknown user for one connection that tries one password:
// "Invalid user NAME from ADDR port P" and, when the client gives up, "Connection closed by
// invalid user NAME ADDR port P [preauth]". The shipped rule counts unknown user names
// ("three unknown user names within ten minutes"); two names must not be taken for three.
TEST_F(RealAttackE2E, TwoUnknownUserNamesAreNotThreeForTheInvalidUserRule) {
  const std::string prober = "2001:db8::2";
  for (const char* user : {"nosuchuser", "backupadm"}) {
    const CommandRun r = attacker_runs(ssh_attempt(prober, user));
    EXPECT_THAT(r.err, HasSubstr("Permission denied (password)")) << r.out << r.err;
  }
  // A later block of another address proves that the prober's lines were read before it.
  for (int i = 0; i < 5; ++i) attacker_runs(ssh_attempt("192.0.2.2", "root"));
  ASSERT_TRUE(daemon->wait_for_output("BLOCKED 192.0.2.2 by ssh_bruteforce", 15s)) << daemon->output();
  const std::string auth_log = server.read("/var/log/auth.log");
  EXPECT_THAT(auth_log, HasSubstr("Invalid user backupadm from " + prober)) << auth_log;
  EXPECT_THAT(daemon->output(), Not(HasSubstr("BLOCKED " + prober))) << auth_log << daemon->output();
  EXPECT_TRUE(reach_from(attacker_init, {prober})[prober].ssh) << prober << " lost its way to sshd";
}

}  // namespace
}  // namespace quellis::test
