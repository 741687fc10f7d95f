// Time to ban: from a failed-login line appended to a polled log file until the real
// daemon (enforce mode, nftables) has put the address into the kernel's block set. The
// daemon logs "BLOCKED {ip}" only after nft has returned success, so that line marks the
// element's presence; at the end the set is read back to confirm every ban.
//
// Runs as root only: the daemon lives in a private mount and network namespace whose
// /var/lib, /var/log and /run are directories of a temp tree, so neither the host's
// firewall nor its state files are touched.

#include <signal.h>
#include <stdlib.h>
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

class BanRig {
 public:
  BanRig() {
    char tmpl[] = "/tmp/quellis-ban-bench-XXXXXX";
    m_tree = ::mkdtemp(tmpl);
    for (const char* d : {"var/lib/quellis", "var/log/quellis", "run", "rules.d"}) {
      fs::create_directories(m_tree / d);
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
    if (m_reader.joinable()) {
      m_reader.join();
    }
    std::error_code ec;
    fs::remove_all(m_tree, ec);
  }

  fs::path log_file() const { return m_tree / "sshd.log"; }

  bool start(std::string& why) {
    const std::string script =
        "set -e\n"
        "mount --bind \"$T/var/lib\" /var/lib\n"
        "mount --bind \"$T/var/log\" /var/log\n"
        "mount --bind \"$T/run\" /run\n"
        "cd \"$T\"\n"
        "export TZ=UTC LC_ALL=C\n"
        "exec \"$@\"\n";
    ::setenv("T", m_tree.c_str(), 1);
    auto child = quellis::ChildProcess::spawn({"unshare", "--mount", "--net", "--", "/bin/sh", "-c",
                                               script, "ban-bench", QUELLIS_BINARY, "start",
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

void BM_TimeToBan(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root (private mount and network namespace)");
    return;
  }
  BanRig rig;
  std::string why;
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
    // TEST-NET-3 and TEST-NET-2: 100 bans fit without reuse.
    const std::string ip = (n < 250 ? "203.0.113." : "198.51.100.") + std::to_string(n % 250 + 1);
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
}

BENCHMARK(BM_TimeToBan)->Iterations(BANS)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
