// The real daemon killed with SIGKILL at random points while it turns a stream of failed
// logins into audit records, again and again: every restart must accept the audit chain,
// `verify` must never call a crash truncation or tampering, and no state file may be left
// half written. Some kills land while the operator rotates the audit log: the rotated set
// must still verify as one chain.
//
// QUELLIS_SOAK_SEED reproduces a run; the seed is printed with the figures.

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "e2e/sandbox.hpp"

namespace quellis::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int KILLS = 200;

constexpr std::string_view CONFIG =
    "mode: observe\n"
    "paths:\n"
    "  allowlist: /etc/quellis/allowlist\n"
    "  rules: /etc/quellis/rules.d\n"
    "collectors:\n"
    "  - type: file\n"
    "    path: /var/log/app/sshd.log\n"
    "    source_type: auth\n"
    "safety:\n"
    "  max_blocks_per_minute: 1000000\n";

// Each attacking address yields an "alert" (invalid user), a "log_only" (first failure) and a
// block "decision" (second failure): three audit records and a blocks.json and escalation.json
// write per address.
constexpr std::string_view BLOCK_RULE =
    "rule_id: ssh_block\npriority: 100\nwhen:\n  events: [auth_fail]\n"
    "match:\n  threshold: 2\n  window: 5m\nthen:\n  action: block\n  ttl: 1h\n";
constexpr std::string_view ALERT_RULE =
    "rule_id: invalid_alert\npriority: 50\nwhen:\n  events: [invalid_user]\n"
    "match:\n  threshold: 1\n  window: 5m\nthen:\n  action: alert\n";
constexpr std::string_view LOG_RULE =
    "rule_id: ssh_log\npriority: 10\nwhen:\n  events: [auth_fail]\n"
    "match:\n  threshold: 1\n  window: 5m\nthen:\n  action: log\n";

// Blocks are not carried across restarts in observe mode, so a small pool of addresses
// suffices and keeps the escalation ledger small.
constexpr int ADDRESSES = 512;

std::string attack_lines(int address) {
  const std::string ip = fmt::format("2001:db8::1:{:x}", address);
  return fmt::format(
      "Mar  1 10:00:00 host sshd[42]: Invalid user admin from {0} port 22\n"
      "Mar  1 10:00:00 host sshd[42]: Failed password for root from {0} port 22 ssh2\n"
      "Mar  1 10:00:01 host sshd[42]: Failed password for root from {0} port 22 ssh2\n",
      ip);
}

/// Appends attack lines to the collector file until stopped, a few addresses at a time, so
/// that the daemon always has records to write.
class AttackStream {
 public:
  explicit AttackStream(std::filesystem::path file) : m_file(std::move(file)) {
    m_thread = std::thread([this] {
      int next = 0;
      while (!m_stop) {
        std::string batch;
        for (int i = 0; i < 5; ++i) {
          batch += attack_lines(next);
          next = (next + 1) % ADDRESSES;
        }
        std::ofstream(m_file, std::ios::app | std::ios::binary) << batch;
        // Pacing of the load, not a wait for a result.
        std::this_thread::sleep_for(15ms);
      }
    });
  }
  ~AttackStream() {
    m_stop = true;
    m_thread.join();
  }

 private:
  std::filesystem::path m_file;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

struct Figures {
  int kills = 0;
  int during_startup = 0;       // killed before start-up had finished
  int meta_behind_log = 0;      // killed between a record's fsync and its metadata
  int meta_write_cut = 0;       // killed inside the metadata's replacement (temp file left)
  int torn = 0;                 // log ended in a torn line after the kill
  int verify_runs = 0;
  int verify_torn = 0;
  int startup_repairs = 0;      // start-ups that found the log ahead and rewrote the metadata
  int rotations = 0;            // kills that landed while `audit --rotate` ran
};

std::optional<std::uint64_t> last_seq_in_log(const std::string& log) {
  std::istringstream in(log);
  std::optional<std::uint64_t> seq;
  for (std::string line; std::getline(in, line);) {
    const json j = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (j.is_object() && j.contains("seq")) seq = j["seq"].get<std::uint64_t>();
  }
  return seq;
}

class CrashSoakE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELLIS_REQUIRE_SANDBOX();
    box.write("/etc/os-release", "ID=debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    box.write("/etc/quellis/config.yaml", CONFIG);
    box.write("/etc/quellis/rules.d/block.yaml", BLOCK_RULE);
    box.write("/etc/quellis/rules.d/alert.yaml", ALERT_RULE);
    box.write("/etc/quellis/rules.d/log.yaml", LOG_RULE);
    box.write("/etc/quellis/allowlist", "192.0.2.10\n");
    box.write("/var/log/app/sshd.log", "");
  }

  /// Every state file the daemon wrote parses as JSON; an empty or half file does not.
  void expect_state_files_parse(int kill) {
    for (const char* name : {"blocks.json", "escalation.json", "audit_meta.json"}) {
      const auto file = box.host(std::string("/var/lib/quellis/") + name);
      if (!std::filesystem::exists(file)) continue;
      const std::string text = box.read(std::string("/var/lib/quellis/") + name);
      EXPECT_FALSE(json::parse(text, nullptr, /*allow_exceptions=*/false).is_discarded())
          << name << " unparsable after kill " << kill << ": \"" << text.substr(0, 200) << "\"";
    }
  }

  /// What the kill interrupted, judged from the files it left; `size_before` is the log's
  /// size when the killed daemon was started (a run that appended nothing interrupted none).
  void classify_kill(Figures& f, std::size_t size_before) {
    const std::string log = box.read("/var/log/quellis/audit.log");
    if (log.size() == size_before) return;
    if (!log.empty() && log.back() != '\n') ++f.torn;
    if (std::filesystem::exists(box.host("/var/lib/quellis/audit_meta.json.tmp"))) ++f.meta_write_cut;
    const json meta =
        json::parse(box.read("/var/lib/quellis/audit_meta.json"), nullptr, /*allow_exceptions=*/false);
    const auto log_seq = last_seq_in_log(log);
    if (log_seq && meta.is_object() && meta.contains("last_seq") && meta["last_seq"].get<std::uint64_t>() < *log_seq) {
      ++f.meta_behind_log;
    }
  }

  void expect_verify_accepts(int kill, Figures& f) {
    const CommandRun run = box.run({"verify"});
    ++f.verify_runs;
    const bool ok = run.exit_code() == 0 && run.out.rfind("[OK] ", 0) == 0;
    const bool torn = run.exit_code() == 1 && run.out.find(": Torn write (incomplete last line) (") != std::string::npos;
    f.verify_torn += torn ? 1 : 0;
    EXPECT_TRUE(ok || torn) << "after kill " << kill << ": " << run.out << run.err;
    EXPECT_EQ(run.out.find("TRUNCATION"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("TAMPERED"), std::string::npos) << run.out;
  }

  Sandbox box;
};

TEST_F(CrashSoakE2E, SigkillAtRandomPointsNeverBreaksTheAuditChainOrTheStateFiles) {
  const auto began = std::chrono::steady_clock::now();
  std::uint32_t seed = std::random_device{}();
  if (const char* s = std::getenv("QUELLIS_SOAK_SEED")) seed = static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<int> startup_delay_us(0, 150'000);
  std::uniform_int_distribution<int> running_delay_us(0, 200'000);

  Figures f;
  {
    AttackStream attacks(box.host("/var/log/app/sshd.log"));
    for (int kill = 1; kill <= KILLS && !HasFailure(); ++kill) {
      const std::size_t size_before = box.read("/var/log/quellis/audit.log").size();
      auto daemon = box.spawn({"start"});
      ASSERT_NE(daemon, nullptr);
      // One kill in five lands anywhere in start-up (verification, torn-tail recovery, the
      // start-up record); the rest land while records stream in.
      if (percent(rng) < 20) {
        ++f.during_startup;
        std::this_thread::sleep_for(std::chrono::microseconds(startup_delay_us(rng)));
      } else {
        ASSERT_TRUE(daemon->wait_for_output("using file collectors only", 30s))
            << "start " << kill << " did not finish:\n" << daemon->output() << daemon->error_output();
        if (percent(rng) < 15) {
          // The operator rotates while records stream in; the kill lands before, during or
          // after the rename and the word to the daemon.
          ++f.rotations;
          std::thread rotate([&] { (void)box.run({"audit", "--rotate"}); });
          std::this_thread::sleep_for(std::chrono::microseconds(running_delay_us(rng) / 8));
          daemon->send(SIGKILL);
          rotate.join();
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(running_delay_us(rng)));
        }
      }
      daemon->send(SIGKILL);
      const auto status = daemon->wait_exit(30s);
      ASSERT_TRUE(status.has_value()) << "kill " << kill << " did not end the daemon";
      ++f.kills;
      // A daemon that ended on its own refused to start (status 2: compromised chain).
      ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL)
          << "before kill " << kill << " the daemon ended with status " << *status << ":\n"
          << daemon->output() << daemon->error_output();
      const std::string out = daemon->output();
      EXPECT_EQ(out.find("AUDIT CHAIN COMPROMISED"), std::string::npos) << out;
      if (out.find("log ahead of meta by") != std::string::npos) ++f.startup_repairs;

      classify_kill(f, size_before);
      expect_state_files_parse(kill);
      // Every other kill, `verify` sees the damage first; otherwise the next start-up does.
      if (kill % 2 == 1) expect_verify_accepts(kill, f);
      if (kill % 10 == 0) {
        const CommandRun all = box.run({"verify", "--all"});
        EXPECT_TRUE(all.exit_code() == 0 || all.out.find("Torn write") != std::string::npos)
            << "after kill " << kill << ": " << all.out << all.err;
      }
    }
  }

  // A last clean run: the chain verifies whole, record for record.
  auto daemon = box.spawn({"start"});
  ASSERT_NE(daemon, nullptr);
  ASSERT_TRUE(daemon->wait_for_output("using file collectors only", 30s)) << daemon->output();
  // A kill right after a rotation leaves no current log: the start-up finds none to check
  // and continues the chain from the rotated file.
  const bool intact = daemon->output().find("Audit chain verified: Chain intact") != std::string::npos ||
                      daemon->output().find("Audit chain verified: No audit log") != std::string::npos;
  EXPECT_TRUE(intact) << daemon->output();
  daemon->send(SIGTERM);
  ASSERT_TRUE(daemon->wait_exit(30s).has_value());
  const std::string log = box.read("/var/log/quellis/audit.log");
  const auto records = static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  const CommandRun final_verify = box.run({"verify"});
  EXPECT_EQ(final_verify.out, fmt::format("[OK] Chain intact ({} entries)\n", records));
  expect_state_files_parse(KILLS + 1);
  const CommandRun whole_set = box.run({"verify", "--all"});
  EXPECT_EQ(whole_set.exit_code(), 0) << whole_set.out;
  EXPECT_TRUE(whole_set.out.starts_with("[OK] Chain intact")) << whole_set.out;
  EXPECT_GT(f.rotations, 0);

  int torn_files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(box.host("/var/log/quellis"))) {
    torn_files += entry.path().filename().string().rfind("audit.log.torn-", 0) == 0 ? 1 : 0;
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const std::string figures = fmt::format(
      "seed {}: {} kills ({} during start-up) in {:.1f} s; {} audit records; {} kills left the metadata "
      "behind the log, {} cut the metadata's replacement, {} left a torn line ({} files moved aside); "
      "{} verify runs ({} torn), {} start-ups rewrote metadata that was behind, {} kills during a rotation",
      seed, f.kills, f.during_startup, seconds, records, f.meta_behind_log, f.meta_write_cut, f.torn,
      torn_files, f.verify_runs, f.verify_torn, f.startup_repairs, f.rotations);
  RecordProperty("figures", figures);
  std::cout << figures << "\n";
  // The soak only proves something if kills really landed between a record and its metadata.
  EXPECT_GT(f.meta_behind_log, 0) << figures;
}

// What a full disk or a power loss leaves, which SIGKILL alone hardly ever does: the last
// record's line cut short.
TEST_F(CrashSoakE2E, TornLastRecordIsReportedThenMovedAsideByTheNextStart) {
  {
    auto daemon = box.spawn({"start"});
    ASSERT_NE(daemon, nullptr);
    ASSERT_TRUE(daemon->wait_for_output("using file collectors only", 30s)) << daemon->output();
    daemon->send(SIGTERM);
    ASSERT_TRUE(daemon->wait_exit(30s).has_value());
  }
  const std::string torn = R"({"type":"decision","ip":"2001:db8::1:7","decision":"blo)";
  box.append("/var/log/quellis/audit.log", torn);

  const CommandRun before = box.run({"verify"});
  EXPECT_EQ(before.exit_code(), 1);
  EXPECT_EQ(before.out, "[FAIL] Line 2: Torn write (incomplete last line) (1 entries)\n");

  auto daemon = box.spawn({"start"});
  ASSERT_NE(daemon, nullptr);
  ASSERT_TRUE(daemon->wait_for_output("using file collectors only", 30s)) << daemon->output();
  daemon->send(SIGTERM);
  ASSERT_TRUE(daemon->wait_exit(30s).has_value());
  const std::vector<std::string> messages = log_messages(daemon->output());
  std::optional<std::string> moved_to;
  for (const std::string& m : messages) {
    const std::string_view prefix =
        "ERROR Audit log /var/log/quellis/audit.log ended in a torn write at line 2: moved its ";
    if (m.rfind(prefix, 0) == 0) {
      const auto at = m.find(" aside to ") + 10;
      moved_to = m.substr(at, m.find(' ', at) - at);
    }
  }
  ASSERT_TRUE(moved_to.has_value()) << daemon->output();
  EXPECT_EQ(moved_to->rfind("/var/log/quellis/audit.log.torn-", 0), 0u) << *moved_to;
  EXPECT_EQ(box.read(*moved_to), torn);
  EXPECT_NE(std::find(messages.begin(), messages.end(), " INFO Audit chain verified: Chain intact (1 entries)"),
            messages.end())
      << daemon->output();

  const CommandRun after = box.run({"verify"});
  EXPECT_EQ(after.out, "[OK] Chain intact (2 entries)\n");
}

}  // namespace
}  // namespace quellis::test
