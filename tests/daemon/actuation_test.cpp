#include "daemon/actuation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audit/audit_log.hpp"
#include "common/fs.hpp"
#include "common/time_text.hpp"
#include "engine/decision.hpp"
#include "firewall/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quellis {
namespace {

using json = nlohmann::json;
using R = RecordingCommandRunner;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const TimePoint T0{std::chrono::seconds(1'700'000'000)};
const MonoTime M0{std::chrono::seconds(5000)};
const std::string NFT = "/usr/sbin/nft";

class ApprovingGate final : public PropagationGate {
 public:
  Answer check(const std::string& ip) override {
    asked.push_back(ip);
    return {true, "Multiple hosts (3) detected"};
  }
  std::vector<std::string> asked;
};

// The daemon's enforcement parts on a temp root, a recording runner and a fake clock.
class ActuationTest : public ::testing::Test {
 protected:
  explicit ActuationTest(std::string_view mode = "enforce", std::uint32_t max_per_minute = 100)
      : root(dir.path()),
        clock(T0),
        firewall(runner, "nftables", "filter", "QUELLIS", mode == "enforce" ? DryRun::No : DryRun::Yes),
        escalation(EscalationLedger::load(root)),
        audit(root.resolve("/var/log/quellis/audit.log"), root, clock),
        allowlist(root.allowlist_file()),
        safety{max_per_minute},
        actuator(root, firewall, escalation, audit, allowlist, gate, safety, M0) {
    std::filesystem::create_directories(root.state_dir());
  }

  static Decision block_decision(std::string ip, std::uint32_t ttl = 600, std::string rule = "ssh-brute") {
    return Decision{"block", std::move(ip), std::move(rule), ttl,
                    json{{"count", 3}, {"threshold", 3}, {"window", 300}}};
  }

  std::vector<json> audit_records() {
    std::vector<json> out;
    auto text = read_file(root.resolve("/var/log/quellis/audit.log"));
    if (!text) {
      return out;
    }
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      out.push_back(json::parse(line));
    }
    return out;
  }

  // The producer's members of a record (the chain members removed).
  static json content(json record) {
    for (const char* k : {"timestamp", "host", "seq", "prev_hash", "hash"}) {
      record.erase(k);
    }
    return record;
  }

  json blocks_file() {
    auto text = read_file(root.state_file("blocks.json"));
    return text ? json::parse(*text) : json();
  }

  test::TempDir dir;
  Root root;
  FakeClock clock;
  R runner;
  Firewall firewall;
  EscalationLedger escalation;
  AuditLog audit;
  Allowlist allowlist;
  PropagationDisabled gate;
  SafetyConfig safety;
  Actuator actuator;
};

TEST_F(ActuationTest, ABlockEntersLedgerTableFirewallStateFileAndAudit) {
  test::LogCapture logs;
  actuator.actuate(block_decision("203.0.113.7", 7200), T0, M0);

  EXPECT_THAT(logs.take(), ElementsAre("WARN BLOCKED 203.0.113.7 by ssh-brute for 7200s (30 minutes, #1)"));
  EXPECT_THAT(runner.calls(), ElementsAre(std::vector<std::string>{
                                  NFT, "add", "rule", "inet", "filter", "QUELLIS", "ip", "saddr",
                                  "203.0.113.7", "drop"}));
  EXPECT_EQ(actuator.blocks().expiry("203.0.113.7"), T0 + std::chrono::seconds(7200));
  EXPECT_THAT(escalation.offenses("203.0.113.7"), ElementsAre(1'700'000'000));

  const json state = blocks_file();
  EXPECT_EQ(state["count"], 1);
  EXPECT_EQ(state["updated"], format_rfc3339_utc(T0));
  EXPECT_EQ(state["blocks"], json::array({{{"expires", format_rfc3339_local(T0 + std::chrono::seconds(7200))},
                                           {"ip", "203.0.113.7"}}}));

  const auto records = audit_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(content(records[0]), (json{{"type", "decision"},
                                       {"ip", "203.0.113.7"},
                                       {"decision", "block"},
                                       {"rule", "ssh-brute"},
                                       {"ttl", 7200},
                                       {"offense_number", 1},
                                       {"escalation_level", "30 minutes"},
                                       {"evidence", {{"count", 3}, {"threshold", 3}, {"window", 300}}}}));
}

TEST_F(ActuationTest, LogAndAlertDecisionsOnlyLogAndAudit) {
  test::LogCapture logs({"quellis::quellis"});
  const json evidence = {{"correlation", true}, {"events", 4}};
  actuator.actuate(Decision{"log", "198.51.100.1", "web-scan", 600, evidence}, T0, M0);
  actuator.actuate(Decision{"alert", "198.51.100.2", "sudo-fail", 600, evidence}, T0, M0);
  EXPECT_THAT(logs.take(), ElementsAre("DEBUG LOG: 198.51.100.1 matched web-scan",
                                       "WARN ALERT: 198.51.100.2 matched sudo-fail"));
  EXPECT_THAT(runner.calls(), IsEmpty());
  EXPECT_EQ(actuator.blocks().count(), 0u);
  EXPECT_EQ(escalation.tracked_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(root.state_file("blocks.json")));
  const auto records = audit_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(content(records[0]), (json{{"type", "log_only"}, {"ip", "198.51.100.1"},
                                       {"rule", "web-scan"}, {"evidence", evidence}}));
  EXPECT_EQ(content(records[1]), (json{{"type", "alert"}, {"ip", "198.51.100.2"},
                                       {"rule", "sudo-fail"}, {"evidence", evidence}}));
}

TEST_F(ActuationTest, AnyOtherActionBlocks) {
  test::LogCapture logs;
  actuator.actuate(Decision{"Log", "198.51.100.3", "r", 0, json::object()}, T0, M0);
  EXPECT_TRUE(actuator.blocks().contains("198.51.100.3"));
}

class RateLimitTest : public ActuationTest {
 protected:
  RateLimitTest() : ActuationTest("enforce", 2) {}
};

TEST_F(RateLimitTest, BlocksBeyondThePerMinuteLimitAreDroppedUntilTheWindowRestarts) {
  test::LogCapture logs;
  actuator.actuate(block_decision("192.0.2.1"), T0, M0);
  actuator.actuate(block_decision("192.0.2.2"), T0 + std::chrono::seconds(5), M0 + std::chrono::seconds(5));
  actuator.actuate(block_decision("192.0.2.3"), T0 + std::chrono::seconds(10), M0 + std::chrono::seconds(10));
  EXPECT_THAT(logs.take(), ElementsAre("WARN BLOCKED 192.0.2.1 by ssh-brute for 1800s (30 minutes, #1)",
                                       "WARN BLOCKED 192.0.2.2 by ssh-brute for 1800s (30 minutes, #1)",
                                       "WARN Rate limit hit: 2/min"));
  EXPECT_FALSE(actuator.blocks().contains("192.0.2.3"));
  EXPECT_EQ(escalation.tracked_count(), 2u);
  EXPECT_EQ(audit_records().size(), 2u);
  EXPECT_EQ(runner.calls().size(), 2u);

  // Exactly 60 s after the window started is still the same window.
  actuator.actuate(block_decision("192.0.2.3"), T0 + std::chrono::seconds(60), M0 + std::chrono::seconds(60));
  EXPECT_THAT(logs.take(), ElementsAre("WARN Rate limit hit: 2/min"));
  // Past it the window restarts at this attempt.
  const MonoTime restart = M0 + std::chrono::seconds(61);
  actuator.actuate(block_decision("192.0.2.3"), T0 + std::chrono::seconds(61), restart);
  actuator.actuate(block_decision("192.0.2.4"), T0 + std::chrono::seconds(62), restart + std::chrono::seconds(1));
  actuator.actuate(block_decision("192.0.2.5"), T0 + std::chrono::seconds(63), restart + std::chrono::seconds(60));
  const auto lines = logs.take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "WARN Rate limit hit: 2/min");
  EXPECT_TRUE(actuator.blocks().contains("192.0.2.4"));
  EXPECT_FALSE(actuator.blocks().contains("192.0.2.5"));
}

TEST_F(ActuationTest, TheFourthBlockWithinAWeekIsPermanentAndOfferedToTheGate) {
  // Three earlier offences in the last hours.
  const std::int64_t t = 1'700'000'000;
  ASSERT_TRUE(write_file_atomic(root.state_file("escalation.json"),
                                json{{"203.0.113.7", {t - 3 * 3600, t - 2 * 3600, t - 3600}}}.dump()));
  EscalationLedger ledger = EscalationLedger::load(root);
  Actuator act(root, firewall, ledger, audit, allowlist, gate, safety, M0);

  test::LogCapture logs;
  act.actuate(block_decision("203.0.113.7"), T0, M0);
  EXPECT_THAT(logs.take(), ElementsAre("ERROR PERMANENT BLOCK 203.0.113.7 (offense #4)"));
  EXPECT_EQ(act.blocks().expiry("203.0.113.7"), T0 + std::chrono::seconds(3'153'600'000LL));
  EXPECT_EQ(runner.calls().size(), 1u);
  EXPECT_EQ(blocks_file()["blocks"][0]["expires"],
            format_rfc3339_local(T0 + std::chrono::seconds(3'153'600'000LL)));

  const auto records = audit_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(content(records[0]),
            (json{{"type", "decision"},
                  {"ip", "203.0.113.7"},
                  {"decision", "permanent_block"},
                  {"rule", "ssh-brute"},
                  {"offense_number", 4},
                  {"escalation_level", "permanent"},
                  {"requires_review", true},
                  {"propagation", {{"allowed", false}, {"reason", "Propagation disabled"}}},
                  {"evidence", {{"count", 3}, {"threshold", 3}, {"window", 300}}}}));

  // A gate that allows it is logged as approved.
  ApprovingGate approving;
  Actuator act2(root, firewall, ledger, audit, allowlist, approving, safety, M0);
  act2.actuate(block_decision("203.0.113.7"), T0 + std::chrono::seconds(1), M0);
  EXPECT_THAT(logs.take(), ElementsAre("ERROR PERMANENT BLOCK 203.0.113.7 (offense #5)",
                                       "WARN PROPAGATE APPROVED: 203.0.113.7 (Multiple hosts (3) detected)"));
  EXPECT_THAT(approving.asked, ElementsAre("203.0.113.7"));
  EXPECT_EQ(audit_records().back()["propagation"],
            (json{{"allowed", true}, {"reason", "Multiple hosts (3) detected"}}));
}

class ObserveModeTest : public ActuationTest {
 protected:
  ObserveModeTest() : ActuationTest("observe") {}
};

TEST_F(ObserveModeTest, ABlockIsRecordedEverywhereButTheFirewall) {
  test::LogCapture logs;
  actuator.actuate(block_decision("203.0.113.7"), T0, M0);
  EXPECT_THAT(logs.take(), ElementsAre("INFO [DRY-RUN] Would block 203.0.113.7",
                                       "WARN BLOCKED 203.0.113.7 by ssh-brute for 1800s (30 minutes, #1)"));
  EXPECT_THAT(runner.calls(), IsEmpty());
  EXPECT_TRUE(actuator.blocks().contains("203.0.113.7"));
  EXPECT_EQ(blocks_file()["count"], 1);
  ASSERT_EQ(audit_records().size(), 1u);
  EXPECT_EQ(audit_records()[0]["decision"], "block");
}

TEST_F(ActuationTest, FirewallFailuresDoNotChangeTheFlow) {
  runner.expect({NFT, "add", "rule"}, R::exit_code(1, "Error: No such file or directory"));
  test::LogCapture logs;
  actuator.actuate(block_decision("203.0.113.7"), T0, M0);
  const auto lines = logs.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("ERROR nft block failed: "));
  EXPECT_EQ(lines[1], "WARN BLOCKED 203.0.113.7 by ssh-brute for 1800s (30 minutes, #1)");
  EXPECT_TRUE(actuator.blocks().contains("203.0.113.7"));
  EXPECT_EQ(audit_records().size(), 1u);
}

const std::string FOUR_RULES =
    "table inet filter {\n"
    "\tchain QUELLIS { # handle 1\n"
    "\t\ttype filter hook input priority -100; policy accept;\n"
    "\t\tip saddr 198.51.100.4 drop # handle 2\n"
    "\t\tip saddr 198.51.100.5 drop # handle 3\n"
    "\t\tip saddr 198.51.100.4 drop # handle 4\n"
    "\t\tip6 saddr 2001:db8::9 drop # handle 5\n"
    "\t}\n"
    "}\n";

TEST_F(ActuationTest, StartUpReadoptsTheFirewallsAddressesForADay) {
  runner.expect({NFT, "-a", "list"}, R::ok(FOUR_RULES));
  test::LogCapture logs;
  EXPECT_TRUE(actuator.prepare_firewall(T0));
  EXPECT_THAT(logs.take(), ElementsAre("INFO Firewall: Nftables/QUELLIS",
                                       "INFO Synced 4 existing blocks from firewall"));
  EXPECT_EQ(actuator.blocks().count(), 3u);
  for (const auto& [ip, expiry] : actuator.blocks().entries()) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(expiry, T0 + std::chrono::hours(24));
  }
  EXPECT_EQ(blocks_file()["count"], 3);
  // setup, listing, then the health check in enforce mode.
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[4], (std::vector<std::string>{NFT, "list", "tables"}));
}

TEST_F(ActuationTest, AnEmptyFirewallAdoptsNothingAndWritesNothing) {
  test::LogCapture logs;
  EXPECT_EQ(actuator.adopt_existing_blocks(T0), 0u);
  EXPECT_THAT(logs.take(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(root.state_file("blocks.json")));
}

TEST_F(ActuationTest, ABrokenFirewallInEnforceModeStopsStartUp) {
  runner.expect({NFT, "list", "tables"}, R::not_found());
  test::LogCapture logs;
  const auto r = actuator.prepare_firewall(T0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "nft health check failed to execute: No such file or directory (os error 2) "
            "(cmd=/usr/sbin/nft [\"list\", \"tables\"])");
  const auto lines = logs.take();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "ERROR Firewall health check failed: " + r.error().message);
  EXPECT_EQ(lines.back(), "ERROR Cannot run in enforce mode with broken firewall. Exiting.");
}

TEST_F(ObserveModeTest, ObserveModeSkipsTheHealthCheck) {
  runner.expect({NFT, "list", "tables"}, R::not_found());
  test::LogCapture logs;
  EXPECT_TRUE(actuator.prepare_firewall(T0));
  for (const auto& call : runner.calls()) {
    EXPECT_NE(call, (std::vector<std::string>{NFT, "list", "tables"}));
  }
}

TEST_F(ActuationTest, TheBlockGateLiftsAnExpiredBlockAtOnce) {
  actuator.blocks().insert("192.0.2.1", T0 + std::chrono::minutes(1));
  actuator.blocks().insert("192.0.2.2", T0 - std::chrono::seconds(1));
  test::LogCapture logs;
  EXPECT_TRUE(actuator.is_blocked("192.0.2.1", T0));
  EXPECT_FALSE(actuator.is_blocked("192.0.2.3", T0));
  EXPECT_THAT(runner.calls(), IsEmpty());
  EXPECT_FALSE(actuator.is_blocked("192.0.2.2", T0));
  EXPECT_FALSE(actuator.blocks().contains("192.0.2.2"));
  EXPECT_THAT(runner.calls(), ElementsAre(std::vector<std::string>{
                                  NFT, "-a", "list", "chain", "inet", "filter", "QUELLIS"}));
  // Neither saved nor logged here.
  EXPECT_THAT(logs.take(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(root.state_file("blocks.json")));
}

TEST_F(ActuationTest, TheTickExpiresDueBlocksUnblocksAndSaves) {
  runner.expect({NFT, "-a", "list"}, R::ok("\t\tip saddr 192.0.2.1 drop # handle 9\n"));
  actuator.blocks().insert("192.0.2.1", T0);
  actuator.blocks().insert("192.0.2.2", T0 + std::chrono::seconds(1));
  test::LogCapture logs;
  EXPECT_THAT(actuator.expire_blocks(T0), ElementsAre("192.0.2.1"));
  EXPECT_THAT(logs.take(), ElementsAre("INFO UNBLOCKED 192.0.2.1 (expired)"));
  EXPECT_EQ(runner.calls().back(),
            (std::vector<std::string>{NFT, "delete", "rule", "inet", "filter", "QUELLIS", "handle", "9"}));
  EXPECT_EQ(blocks_file()["count"], 1);
  EXPECT_EQ(blocks_file()["blocks"][0]["ip"], "192.0.2.2");

  // Nothing due: nothing run, nothing written.
  std::filesystem::remove(root.state_file("blocks.json"));
  runner.clear();
  EXPECT_THAT(actuator.expire_blocks(T0), IsEmpty());
  EXPECT_THAT(runner.calls(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(root.state_file("blocks.json")));
}

TEST_F(ObserveModeTest, SwitchingToEnforceRunsSetupAndArmsTheFirewall) {
  test::LogCapture logs;
  actuator.switch_mode("enforce");
  EXPECT_FALSE(firewall.dry_run);
  EXPECT_EQ(runner.calls().size(), 3u);  // add table, add chain, verify
  runner.clear();
  actuator.switch_mode("observe");
  EXPECT_TRUE(firewall.dry_run);
  actuator.switch_mode("Enforce");
  EXPECT_TRUE(firewall.dry_run);
  EXPECT_THAT(runner.calls(), IsEmpty());
}

TEST_F(ActuationTest, TheAllowlistGateFollowsTheFile) {
  const auto path = root.allowlist_file();
  std::filesystem::create_directories(path.parent_path());
  EXPECT_FALSE(actuator.is_allowed("192.0.2.1"));
  ASSERT_TRUE(write_file_atomic(path, "192.0.2.0/24\n"));
  EXPECT_TRUE(actuator.reload_allowlist_if_changed());
  EXPECT_TRUE(actuator.is_allowed("192.0.2.1"));
  EXPECT_FALSE(actuator.reload_allowlist_if_changed());
}

}  // namespace
}  // namespace quellis
