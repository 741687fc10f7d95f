#pragma once
// An in-process daemon on a temp-dir root: fake clock (driving the monotonic timers too),
// recording runner, captured log and syslog, and a scripted pause between passes.

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/command_runner.hpp"
#include "common/log.hpp"
#include "daemon/daemon.hpp"
#include "support/temp_dir.hpp"

namespace quellis::test {

// 2025-03-01T12:00:00Z
inline constexpr std::chrono::sys_seconds FIXTURE_START{std::chrono::seconds{1740830400}};

inline constexpr std::string_view SSH_RULE =
    "rule_id: ssh_bruteforce\n"
    "priority: 100\n"
    "when:\n  events: [auth_fail, invalid_user]\n"
    "match:\n  threshold: 3\n  window: 5m\n"
    "then:\n  action: block\n  ttl: 1h\n";

/// An sshd password failure from `ip`, as the auth log holds it.
inline std::string failed_login(std::string_view ip) {
  return fmt::format("Failed password for root from {} port 22 ssh2\n", ip);
}

/// True when `line` starts with "YYYY-MM-DD HH:MM:SS ".
inline bool has_time_prefix(std::string_view line) {
  constexpr std::string_view shape = "0000-00-00 00:00:00 ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

/// The recording runner as the daemon sees it, with one addition: an unscripted
/// "nft list chains inet" lists the default chain, as a host with the daemon's chain in
/// place would (the maintenance tick looks for it before anything else). Scripted replies
/// and every other call pass through unchanged; all calls are recorded.
class ChainListingRunner final : public CommandRunner {
 public:
  explicit ChainListingRunner(RecordingCommandRunner& inner) : m_inner(inner) {}
  tl::expected<CommandOutput, SpawnError> run(
      const std::vector<std::string>& argv,
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) override {
    auto reply = m_inner.run(argv, timeout);
    if (reply && argv == std::vector<std::string>{"/usr/sbin/nft", "list", "chains", "inet"} &&
        reply->wait_status == 0 && reply->stdout_text.empty()) {
      reply->stdout_text = "table inet filter {\n\tchain QUELLIS {\n\t}\n}\n";
    }
    return reply;
  }

 private:
  RecordingCommandRunner& m_inner;
};

class DaemonFixture : public ::testing::Test {
 protected:
  DaemonFixture() {
    log::init_logging(&m_log);
    // No journal on the temp root; pgrep finds no stray reader, so no pause either.
    runner.expect({"pgrep"}, RecordingCommandRunner::exit_code(1));
    dir.write("var/lib/quellis/.keep", "");
    dir.write("etc/os-release", "ID=debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    dir.write("etc/quellis/rules.d/ssh.yaml", SSH_RULE);
    dir.write("etc/quellis/allowlist", "192.0.2.10\n198.51.100.0/24\n");
    dir.write("var/log/app-auth.log", "Failed password for root from 203.0.113.99 port 22 ssh2\n");
    dir.write("var/log/app-web.log", "");
  }
  ~DaemonFixture() override { log::init_logging(nullptr); }

  std::filesystem::path path(std::string_view relative) const { return dir.path() / relative; }

  /// A configuration whose every path lies inside the temp root.
  std::string config_text(std::string_view mode, std::string_view extra = "") const {
    return fmt::format(
        "mode: {}\n"
        "paths:\n  allowlist: {}\n  rules: {}\n"
        "collectors:\n"
        "  - path: {}\n    source_type: auth\n"
        "  - path: {}\n    source_type: web\n"
        "audit:\n  path: {}\n"
        "{}",
        mode, path("etc/quellis/allowlist").string(), path("etc/quellis/rules.d").string(),
        path("var/log/app-auth.log").string(), path("var/log/app-web.log").string(),
        path("var/log/quellis/audit.log").string(), extra);
  }

  std::filesystem::path write_config(std::string_view mode, std::string_view extra = "") {
    return dir.write("etc/quellis/config.yaml", config_text(mode, extra));
  }

  /// Builds the daemon from the file at etc/quellis/config.yaml, as `start` would.
  std::unique_ptr<Daemon> make_daemon(std::optional<std::string> mode_override = std::nullopt) {
    const auto file = root.config_file();
    auto config = load_config(file, root);
    EXPECT_TRUE(config.has_value()) << config.error().message;
    std::string source(MODE_SOURCE_CONFIG);
    if (mode_override) {
      config->mode = *mode_override;
      source = MODE_SOURCE_CLI;
    }
    DaemonEnv env{root, clock, monotonic, env_runner != nullptr ? *env_runner : chain_listing_runner,
                  [this](std::chrono::milliseconds d) { on_pause(d); },
                  [this](const std::string& line) { syslog_lines.push_back(line); },
                  [this] { return interface_addresses; }};
    env.worker_mode = worker_mode;
    env.background_result_capacity = background_result_capacity;
    auto daemon = std::make_unique<Daemon>(std::move(*config), source, file, std::move(env));
    m_daemon = daemon.get();
    return daemon;
  }

  /// Runs start-up and `passes` main-loop passes; `before_pass(i)` runs ahead of pass i
  /// (counted from 1 for the passes after the first pause). Each pause advances 100 ms.
  int run(Daemon& d, int passes, std::function<void(int)> before_pass = {}) {
    m_passes_left = passes;
    m_pass = 0;
    m_before_pass = std::move(before_pass);
    return run_daemon(d);
  }

  void append(std::string_view relative, std::string_view text) {
    std::ofstream(path(relative), std::ios::app | std::ios::binary) << text;
  }

  /// Log lines as "LEVEL message" (level right-aligned in five characters), after checking
  /// that each has the "%Y-%m-%d %H:%M:%S " time prefix.
  std::vector<std::string> log_messages() const {
    std::vector<std::string> out;
    std::istringstream in(log::strip_ansi(m_log.str()));
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(has_time_prefix(line)) << line;
      out.push_back(line.size() > 20 ? line.substr(20) : line);
    }
    return out;
  }

  bool logged(std::string_view message) const {
    for (const std::string& line : log_messages()) {
      if (line.size() > 6 && line.substr(6) == message) return true;
    }
    return false;
  }

  std::vector<nlohmann::json> audit_records() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(path("var/log/quellis/audit.log"));
    for (std::string line; std::getline(in, line);) {
      out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  std::vector<nlohmann::json> audit_records_of(std::string_view type) const {
    std::vector<nlohmann::json> out;
    for (auto& r : audit_records()) {
      if (r.value("type", "") == type) out.push_back(r);
    }
    return out;
  }

  TempDir dir;
  Root root{dir.path()};
  FakeClock clock{TimePoint(FIXTURE_START)};
  ClockAsMonotonic monotonic{clock};
  RecordingCommandRunner runner;
  ChainListingRunner chain_listing_runner{runner};
  /// Replaces `runner` for the daemons made from now on (a real runner in a namespace).
  CommandRunner* env_runner = nullptr;
  std::vector<std::string> syslog_lines;
  /// What the daemon reads as this host's interface addresses (never the test machine's).
  std::vector<std::string> interface_addresses{"127.0.0.1", "::1", "10.99.0.1"};
  int pauses = 0;
  /// Inline: a pass runs its background work before it returns, so passes stay exact.
  /// Thread: the real worker; a test waits for it with a deadline (wait_for_worker).
  WorkerMode worker_mode = WorkerMode::Inline;
  std::size_t background_result_capacity = BACKGROUND_RESULT_CAPACITY;

  /// Waits, with a deadline, until the daemon's worker has nothing queued or running.
  static void wait_for_worker(const Daemon& d) {
    ASSERT_TRUE(d.worker->wait_idle(std::chrono::seconds(10))) << "the background worker did not finish";
  }

 private:
  void on_pause(std::chrono::milliseconds d) {
    ++pauses;
    clock.advance(d);
    if (--m_passes_left <= 0) {
      m_daemon->request_stop();
      return;
    }
    ++m_pass;
    if (m_before_pass) m_before_pass(m_pass);
  }

  std::ostringstream m_log;
  Daemon* m_daemon = nullptr;
  int m_passes_left = 0;
  int m_pass = 0;
  std::function<void(int)> m_before_pass;
};

}  // namespace quellis::test
