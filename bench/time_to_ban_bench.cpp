// Time to ban: from a failed-login line appended to a polled log file until the real
// daemon (enforce mode, nftables) has put the address into the kernel's block set. The
// daemon logs "BLOCKED {ip}" only after nft has returned success, so that line marks the
// element's presence; at the end the set is read back to confirm every ban.
//
// Runs as root only: the daemon lives in a private mount and network namespace whose
// /var/lib, /var/log and /run are directories of a temp tree, so neither the host's
// firewall nor its state files are touched.
//
// BM_TimeToBanUnderLoad adds the daemon's slow periodic work: a fleet directory of 100,000
// stale files imported every second, and an egress check (every 30 s) that has to walk
// 518,700 descriptors held by 26 child processes (19,950 each: one process may hold 20,000)
// before it meets the owner of the namespace's one outbound socket. It runs long enough
// for two egress checks. QUELLIS_BENCH_BINARY names another build of the daemon to compare.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/child_process.hpp"
#include "common/command_runner.hpp"
#include "firewall/listing.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int BANS = 100;
// Long enough (about 75 s) for the egress check to run twice.
constexpr int BANS_UNDER_LOAD = 300;
constexpr int FLEET_FILES = 100'000;
// A process may hold at most 20,000 descriptors here (the hard limit): 26 hold 19,950 each.
constexpr int FD_HOLDERS = 26;
constexpr int FDS_PER_HOLDER = 19'950;

enum class Load { Idle, Background };

const char* daemon_binary() {
  const char* other = ::getenv("QUELLIS_BENCH_BINARY");
  return other != nullptr && *other != '\0' ? other : QUELLIS_BINARY;
}

/// Child processes that each hold FDS_PER_HOLDER open descriptors until killed.
class DescriptorHolders {
 public:
  bool start(std::string& why) {
    for (int i = 0; i < FD_HOLDERS; ++i) {
      const pid_t pid = ::fork();
      if (pid < 0) {
        why = "fork failed";
        return false;
      }
      if (pid == 0) {
        // Only async-signal-safe calls between fork and the end of this child.
        rlimit lim{};
        if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(1);
        lim.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(1);
        const int first = ::open("/dev/null", O_RDONLY);
        if (first < 0) ::_exit(1);
        for (int n = 1; n < FDS_PER_HOLDER; ++n) {
          if (::dup(first) < 0) ::_exit(1);
        }
        ::pause();
        ::_exit(0);
      }
      m_pids.push_back(pid);
    }
    // Holding is confirmed from /proc: every child must show its descriptors.
    for (const pid_t pid : m_pids) {
      const fs::path fd_dir = fs::path("/proc") / std::to_string(pid) / "fd";
      for (int tries = 0;; ++tries) {
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = fs::directory_iterator(fd_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
        if (n >= FDS_PER_HOLDER) break;
        if (tries > 3000) {
          why = "a descriptor holder did not open its descriptors";
          return false;
        }
        std::this_thread::sleep_for(10ms);
      }
    }
    return true;
  }
  ~DescriptorHolders() {
    for (const pid_t pid : m_pids) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

 private:
  std::vector<pid_t> m_pids;
};

class BanRig {
 public:
  explicit BanRig(Load load) : m_load(load) {
    char tmpl[] = "/tmp/quellis-ban-bench-XXXXXX";
    m_tree = ::mkdtemp(tmpl);
    for (const char* d : {"var/lib/quellis", "var/log/quellis", "run", "rules.d", "etc/quellis",
                          ".overlay/etc-up", ".overlay/etc-work", "fleet"}) {
      fs::create_directories(m_tree / d);
    }
    if (m_load == Load::Background) {
      write("etc/quellis/circuit_breaker.yaml",
            "fleet_sync:\n"
            "  enabled: true\n"
            "  directory: " + (m_tree / "fleet").string() + "\n"
            "  import: true\n"
            "  import_interval_seconds: 1\n");
      // Two days old: each is opened, parsed and refused as stale, at every import.
      for (int i = 0; i < FLEET_FILES; ++i) {
        const std::string ip = "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                               std::to_string(i % 256);
        write("fleet/" + ip + ".json",
              "{\n  \"host\": \"fleet-x\",\n  \"ip\": \"" + ip +
                  "\",\n  \"permanent\": true,\n  \"rule\": \"multi_host\",\n"
                  "  \"timestamp\": \"2020-01-01T00:00:00+00:00\",\n  \"ttl\": -1\n}");
      }
    }
    write("config.yaml",
          "mode: enforce\n"
          "paths:\n"
          "  allowlist: " + (m_tree / "allowlist").string() + "\n"
          "  rules: " + (m_tree / "rules.d").string() + "\n"
          "collectors:\n"
          "  - type: file\n"
          "    path: " + log_file().string() + "\n"
          "    source_type: auth\n"
          "safety:\n"
          "  max_blocks_per_minute: 10000\n"
          "baseline:\n"
          "  enabled: false\n"
          "syslog:\n"
          "  mode: none\n");
    write("rules.d/ssh.yaml",
          "rule_id: ssh_first_failure\n"
          "when:\n  events: [auth_fail]\n"
          "match:\n  threshold: 1\n  window: 5m\n"
          "then:\n  action: block\n  ttl: 1h\n");
    write("sshd.log", "");
  }

  ~BanRig() {
    if (m_daemon) {
      ::kill(m_daemon->pid(), SIGTERM);
      for (int i = 0; i < 500 && !exited(); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      m_daemon->kill_and_reap();
    }
    // The socket owner outlives the daemon it was started beside.
    if (std::ifstream pid_file(m_tree / "socket-owner.pid"); pid_file) {
      pid_t owner = 0;
      if (pid_file >> owner && owner > 0) {
        ::kill(owner, SIGKILL);
      }
    }
    if (m_reader.joinable()) {
      m_reader.join();
    }
    std::error_code ec;
    fs::remove_all(m_tree, ec);
  }

  fs::path log_file() const { return m_tree / "sshd.log"; }

  bool start(std::string& why) {
    std::string script =
        "set -e\n"
        "mount -t overlay overlay -o \"lowerdir=/etc,upperdir=$T/.overlay/etc-up,workdir=$T/.overlay/etc-work\" /etc\n"
        "mkdir -p /etc/quellis\n"
        "mount --bind \"$T/etc/quellis\" /etc/quellis\n"
        "mount --bind \"$T/var/lib\" /var/lib\n"
        "mount --bind \"$T/var/log\" /var/log\n"
        "mount --bind \"$T/run\" /run\n"
        "cd \"$T\"\n"
        "export TZ=UTC LC_ALL=C\n";
    if (m_load == Load::Background) {
      // One outbound UDP socket in the namespace, owned by the newest process: the egress
      // check walks every older process's descriptors (the holders') before it finds it.
      script +=
          // A default route (over the loopback: no dummy device here) lets it connect.
          "ip link set lo up\n"
          "ip route add default dev lo\n"
          // Named after a denied program, so that every finished check logs a violation.
          "cp /bin/sleep \"$T/nginx\"\n"
          // Away from the daemon's output pipe, or the reader would never see it close.
          "bash -c 'exec 3<>/dev/udp/203.0.113.250/53; exec \"$T/nginx\" 100000' </dev/null >/dev/null 2>&1 &\n"
          "echo $! > \"$T/socket-owner.pid\"\n";
    }
    script += "exec \"$@\"\n";
    ::setenv("T", m_tree.c_str(), 1);
    auto child = quellis::ChildProcess::spawn({"unshare", "--mount", "--net", "--", "/bin/sh", "-c",
                                               script, "ban-bench", daemon_binary(), "start",
                                               "--config", (m_tree / "config.yaml").string()});
    if (!child) {
      why = "cannot start unshare: " + child.error().describe();
      return false;
    }
    m_daemon.emplace(std::move(*child));
    m_reader = std::thread([this, fd = std::move(m_daemon->stdout_fd())]() mutable {
      char buf[4096];
      while (true) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(m_mutex);
        m_out.append(buf, static_cast<std::size_t>(n));
        m_changed.notify_all();
      }
    });
    if (!wait_for("using file collectors only", 30s)) {
      why = "the daemon did not start: " + output();
      return false;
    }
    return true;
  }

  void append_line(const std::string& ip) const {
    std::ofstream(log_file(), std::ios::app)
        << "Mar  1 10:00:00 host sshd[42]: Failed password for root from " << ip
        << " port 22 ssh2\n";
  }

  /// Waits until `text` appears in the daemon's output after everything already matched.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    const bool found = m_changed.wait_for(lock, timeout, [&] {
      return m_out.find(text, m_matched) != std::string::npos;
    });
    if (found) {
      m_matched = m_out.find(text, m_matched) + text.size();
    }
    return found;
  }

  std::string output() {
    std::lock_guard lock(m_mutex);
    return m_out;
  }

  /// Elements of the daemon's IPv4 block set, read from the kernel inside its namespace.
  long kernel_elements() const {
    quellis::SystemCommandRunner runner;
    auto r = runner.run({"nsenter", "--target", std::to_string(m_daemon->pid()), "--net", "--",
                         "/usr/sbin/nft", "-j", "list", "set", "inet", "filter", "QUELLIS_v4"},
                        30s);
    if (!r) {
      return -1;
    }
    const auto entries = quellis::parse_nft_set_json(r->stdout_text);
    return entries ? static_cast<long>(entries->size()) : -1;
  }

 private:
  bool exited() {
    auto st = m_daemon->poll_exit();
    return !st || st->has_value();
  }

  void write(const std::string& relative, const std::string& content) const {
    std::ofstream(m_tree / relative, std::ios::trunc) << content;
  }

  Load m_load;
  fs::path m_tree;
  std::optional<quellis::ChildProcess> m_daemon;
  std::thread m_reader;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::string m_out;
  std::size_t m_matched = 0;
};

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

void run_bans(benchmark::State& state, Load load) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root (private mount and network namespace)");
    return;
  }
  DescriptorHolders holders;
  std::string why;
  if (load == Load::Background && !holders.start(why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  BanRig rig(load);
  if (!rig.start(why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::vector<double> ms;
  int n = 0;
  // Attack lines arrive independently of the daemon's 100 ms pass rhythm. Appending right
  // after the previous ban would always land at the start of the pause that follows it, so
  // each line is appended after an untimed, seeded random gap instead.
  std::mt19937 rng(20250301);
  std::uniform_int_distribution<int> gap_ms(0, 250);
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms(rng)));
    // TEST-NET-3, TEST-NET-2 and the benchmark network: 300 bans fit without reuse.
    const char* net = n < 250 ? "203.0.113." : n < 500 ? "198.51.100." : "198.18.0.";
    const std::string ip = net + std::to_string(n % 250 + 1);
    const auto t0 = std::chrono::steady_clock::now();
    rig.append_line(ip);
    if (!rig.wait_for("BLOCKED " + ip + " by", 10s)) {
      state.SkipWithError(("no ban for " + ip).c_str());
      return;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    state.SetIterationTime(took.count());
    ms.push_back(took.count() * 1000.0);
    ++n;
  }
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["max_ms"] = *std::max_element(ms.begin(), ms.end());
  state.counters["elements_in_kernel"] = static_cast<double>(rig.kernel_elements());
  state.counters["bans"] = static_cast<double>(ms.size());
  if (load == Load::Background) {
    // The background work must really have happened, or the figures prove nothing.
    const std::string out = rig.output();
    const auto count = [&](const std::string& text) {
      double c = 0;
      for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++c;
      return c;
    };
    state.counters["fleet_warnings"] = count("Fleet import skipped");
    state.counters["overrun_warnings"] = count("still running after");
    state.counters["egress_checks"] = count("EGRESS VIOLATION: nginx -> 203.0.113.250:53");
  }
}

void BM_TimeToBan(benchmark::State& state) { run_bans(state, Load::Idle); }
void BM_TimeToBanUnderLoad(benchmark::State& state) { run_bans(state, Load::Background); }

BENCHMARK(BM_TimeToBan)->Iterations(BANS)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimeToBanUnderLoad)->Iterations(BANS_UNDER_LOAD)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
