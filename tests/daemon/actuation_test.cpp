/*
 * Exercises Actuator, which carries decisions out across the firewall, its table of blocks,
 * blocks.json, the escalation ledger and the audit log. It also covers start-up, periodic ticks,
 * mode switches and fleet imports. The fixture builds the real parts on a temporary root around a
 * BatchRecorder, whose runner records each nft argv and each batch file's text, plus a FakeClock
 * for the audit log. Later parts hold references to earlier ones. Tests that need seeded state,
 * another gate or another runner build their own ledger, pipeline and actuator.
 */
#include "daemon/actuation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audit/audit_log.hpp"
#include "common/fs.hpp"
#include "common/time_text.hpp"
#include "engine/decision.hpp"
#include "firewall/batch_recorder.hpp"
#include "firewall/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quellis {
namespace {

using json = nlohmann::json;
using R = RecordingCommandRunner;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Argv = std::vector<std::string>;

// T0 is the wall-clock time of most decisions; M0 is the monotonic time passed beside it, advanced
// together with T0 in the rate-limit tests.
const TimePoint T0{std::chrono::seconds(1'700'000'000)};
const MonoTime M0{std::chrono::seconds(5000)};
const std::string NFT = "/usr/sbin/nft";

// Expected argv of a single-element block in one nft call. The bare element is added and deleted
// first, so the final add, which carries any timeout, starts from a fresh element whether or not
// one was there.
Argv nft_block(const std::string& set, const std::string& a, const std::string& element) {
  return Argv{NFT, "add", "element", "inet", "filter", set, "{ " + a + " }", ";",
              "delete", "element", "inet", "filter", set, "{ " + a + " }", ";",
              "add", "element", "inet", "filter", set, "{ " + element + " }"};
}

// The chain once set-up is complete.
const std::string SET_LAYOUT =
    "\t\tip saddr @QUELLIS_v4 drop # handle 4\n\t\tip saddr @QUELLIS_v4net drop # handle 5\n"
    "\t\tip6 saddr @QUELLIS_v6 drop # handle 6\n\t\tip6 saddr @QUELLIS_v6net drop # handle 7\n";
// A chain listing that holds QUELLIS, which the reset check treats as intact; a listing without
// that chain counts as a reset firewall.
const std::string CHAINS = "table inet filter {\n\tchain QUELLIS {\n\t}\n}\n";

// Always approves with a fixed reason, and keeps each address it was asked about so tests can
// check whether the gate was consulted.
class ApprovingGate final : public PropagationGate {
 public:
  Answer check(const std::string& ip) override {
    asked.push_back(ip);
    return {true, "Multiple hosts (3) detected"};
  }
  std::vector<std::string> asked;
};

// Records the batches like test::BatchRecorder, and makes nft refuse every batch that holds
// `refused` as the kernel refuses an overlapping interval.
class RefusingRunner final : public CommandRunner {
 public:
  RefusingRunner(std::filesystem::path batch_dir, std::string refused)
      : m_dir(std::move(batch_dir)), m_refused(std::move(refused)) {}
  tl::expected<CommandOutput, SpawnError> run(const std::vector<std::string>& argv,
                                              std::optional<std::chrono::milliseconds>) override {
    bool refuse = false;
    if (argv.size() == 3 && argv[1] == "-f") {
      const auto text = read_file(argv[2]);
      batches.push_back(text ? *text : "");
      refuse = batches.back().find(m_refused) != std::string::npos;
    }
    // The chain listing is the reset check; while intact is false the answer is empty, so every
    // tick sees a missing layout.
    if (argv.size() > 2 && argv[1] == "list" && argv[2] == "chains") {
      return R::ok(intact ? CHAINS : "");
    }
    // Every other call succeeds, as does any batch without the refused string.
    return refuse ? R::exit_code(1, "Error: interval overlaps with an existing one") : R::ok();
  }
  std::vector<std::string> batches;
  bool intact = false;

 private:
  std::filesystem::path m_dir;
  std::string m_refused;
};

// The daemon's enforcement parts on a temp root, a recording runner and a fake clock.
class ActuationTest : public ::testing::Test {
 protected:
  // Mode "enforce" arms the firewall, and any other text makes it a dry run. max_per_minute
  // becomes the local rate limit. runner is the recorder's inner runner, on which tests set
  // answers and read calls.
  explicit ActuationTest(std::string_view mode = "enforce", std::uint32_t max_per_minute = 100)
      : root(dir.path()),
        clock(T0),
        recorder(dir.path() / "batches"),
        runner(recorder.inner),
        firewall(recorder, "nftables", "filter", "QUELLIS", mode == "enforce" ? DryRun::No : DryRun::Yes),
        escalation(EscalationLedger::load(root)),
        audit(root.resolve("/var/log/quellis/audit.log"), root, clock),
        allowlist(root.allowlist_file()),
        safety{max_per_minute},
        history(escalation),
        pipeline(allowlist, history, safety),
        actuator(root, firewall, audit, allowlist, pipeline, gate) {
    // The state directory must exist before any state file is written. batch_dir points the
    // firewall's batch files at the directory the recorder reads.
    std::filesystem::create_directories(root.state_dir());
    std::filesystem::create_directories(dir.path() / "batches");
    firewall.batch_dir = dir.path() / "batches";
  }

  // The ttl here is the rule's, and the duration actually logged can differ: with the default 600
  // the tests expect 1800s for a first offence, and with 7200 they expect 7200s.
  static Decision block_decision(std::string ip, std::uint32_t ttl = 600, std::string rule = "ssh-brute") {
    return Decision{"block", std::move(ip), std::move(rule), ttl,
                    json{{"count", 3}, {"threshold", 3}, {"window", 300}}};
  }

  // Parses one JSON object per line; an absent log gives no records.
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

  // Null JSON when blocks.json does not exist.
  json blocks_file() {
    auto text = read_file(root.state_file("blocks.json"));
    return text ? json::parse(*text) : json();
  }

  // Declaration order is construction order. root is built from dir, the audit log from root and
  // clock, and history, pipeline and actuator take the parts above them, so these members must not
  // be reordered.
  test::TempDir dir;
  Root root;
  FakeClock clock;
  test::BatchRecorder recorder;
  R& runner;
  Firewall firewall;
  EscalationLedger escalation;
  AuditLog audit;
  Allowlist allowlist;
  PropagationDisabled gate;
  SafetyConfig safety;
  LedgerHistory history;
  EventPipeline pipeline;
  Actuator actuator;
};

// A single 7200 s decision should give one nft call whose final element carries the same timeout,
// and a table expiry of T0 plus 7200 s. It should also record offence #1 in the ledger, write
// blocks.json with the block and the save time, and add one decision audit record.
TEST_F(ActuationTest, ABlockEntersLedgerTableFirewallStateFileAndAudit) {
  test::LogCapture logs;
  actuator.actuate(block_decision("203.0.113.7", 7200), T0, M0);

  EXPECT_THAT(logs.take(), ElementsAre("WARN BLOCKED 203.0.113.7 by ssh-brute for 7200s (30 minutes, #1)"));
  // The kernel ends the block by itself at the same time.
  EXPECT_THAT(runner.calls(),
              ElementsAre(nft_block("QUELLIS_v4", "203.0.113.7", "203.0.113.7 timeout 7200s")));
  EXPECT_EQ(actuator.blocks().expiry("203.0.113.7"), T0 + std::chrono::seconds(7200));
  // The ledger keeps offences as whole seconds, here T0's 1,700,000,000.
  EXPECT_THAT(escalation.offenses("203.0.113.7"), ElementsAre(1'700'000'000));

  const json state = blocks_file();
  EXPECT_EQ(state["count"], 1);
  EXPECT_EQ(state["updated"], format_rfc3339_utc(T0));
  // The save time is written in UTC, each expiry in local time.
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

// log and alert touch neither the firewall, the table, the ledger nor blocks.json. Each gives one
// audit record, typed log_only and alert respectively, with the decision's evidence.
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

// Actions are compared exactly: "Log" is neither log nor alert, so it is handled as a block, here
// with a ttl of 0.
TEST_F(ActuationTest, AnyOtherActionBlocks) {
  test::LogCapture logs;
  actuator.actuate(Decision{"Log", "198.51.100.3", "r", 0, json::object()}, T0, M0);
  EXPECT_TRUE(actuator.blocks().contains("198.51.100.3"));
}

class RateLimitTest : public ActuationTest {
 protected:
  RateLimitTest() : ActuationTest("enforce", 2) {}
};

// With a limit of 2, the window opens at the first block. The third block inside it is dropped
// with a warning and leaves no ledger entry, audit record or nft call.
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
  // 61 s is past the window, so it restarts here. This block and the one a second later fill it;
  // the one 60 s after the restart is still inside and is dropped.
  actuator.actuate(block_decision("192.0.2.3"), T0 + std::chrono::seconds(61), restart);
  actuator.actuate(block_decision("192.0.2.4"), T0 + std::chrono::seconds(62), restart + std::chrono::seconds(1));
  actuator.actuate(block_decision("192.0.2.5"), T0 + std::chrono::seconds(63), restart + std::chrono::seconds(60));
  const auto lines = logs.take();
  // Two BLOCKED lines and the rate-limit warning.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "WARN Rate limit hit: 2/min");
  EXPECT_TRUE(actuator.blocks().contains("192.0.2.4"));
  EXPECT_FALSE(actuator.blocks().contains("192.0.2.5"));
}

// Three offences seeded at 3, 2 and 1 hours before T0 make this decision the fourth. It is
// expected to be permanent with no kernel timeout and audited for review with the gate's answer. A
// second actuator with ApprovingGate then logs the next offence as an approved propagation.
TEST_F(ActuationTest, TheFourthBlockWithinAWeekIsPermanentAndOfferedToTheGate) {
  // Three earlier offences in the last hours.
  const std::int64_t t = 1'700'000'000;
  ASSERT_TRUE(write_file_atomic(root.state_file("escalation.json"),
                                json{{"203.0.113.7", {t - 3 * 3600, t - 2 * 3600, t - 3600}}}.dump()));
  // The fixture's ledger was loaded before escalation.json was written, so a fresh ledger,
  // history, pipeline and actuator are built that see the seeded offences.
  EscalationLedger ledger = EscalationLedger::load(root);
  LedgerHistory act_history(ledger);
  EventPipeline act_pipeline(allowlist, act_history, safety);
  Actuator act(root, firewall, audit, allowlist, act_pipeline, gate);

  test::LogCapture logs;
  act.actuate(block_decision("203.0.113.7"), T0, M0);
  EXPECT_THAT(logs.take(), ElementsAre("ERROR PERMANENT BLOCK 203.0.113.7 (offense #4)"));
  EXPECT_EQ(act.blocks().expiry("203.0.113.7"), T0 + std::chrono::seconds(3'153'600'000LL));
  // No kernel timeout for a permanent block.
  EXPECT_THAT(runner.calls(), ElementsAre(nft_block("QUELLIS_v4", "203.0.113.7", "203.0.113.7")));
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
  LedgerHistory act2_history(ledger);
  EventPipeline act2_pipeline(allowlist, act2_history, safety);
  Actuator act2(root, firewall, audit, allowlist, act2_pipeline, approving);
  // One second later on the same ledger, which now holds four offences, so this is #5 and the
  // approving gate is asked once.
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

// A block the firewall refuses is not a block: no table entry, no offence, no BLOCKED line,
// but an audit record saying why; the next decision for the address is carried out anew.
TEST_F(ActuationTest, ARefusedBlockLeavesNoTraceButItsAuditRecord) {
  const std::string refusal = "Error: Could not process rule: No such file or directory";
  struct Case {
    std::string_view name;
    std::string offenses;  // escalation.json before
    std::string decision;
    std::string level;
  };
  const std::int64_t t = 1'700'000'000;
  // Each case seeds escalation.json ("{}" for the temporary one, three recent offences for the
  // permanent one), so the ledger file can be compared byte for byte afterwards.
  const Case cases[] = {
      {"temporary", "{}", "block", "30 minutes"},
      {"permanent",
       json{{"203.0.113.7", {t - 3 * 3600, t - 2 * 3600, t - 3600}}}.dump(), "permanent_block",
       "permanent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir d;
    const Root r(d.path());
    std::filesystem::create_directories(r.state_dir());
    ASSERT_TRUE(write_file_atomic(r.state_file("escalation.json"), c.offenses));
    EscalationLedger ledger = EscalationLedger::load(r);
    ApprovingGate approving;
    AuditLog log(r.resolve("/var/log/quellis/audit.log"), r, clock);
    LedgerHistory act_history(ledger);
    EventPipeline act_pipeline(allowlist, act_history, safety);
    Actuator act(r, firewall, log, allowlist, act_pipeline, approving);
    runner.clear();
    // Any nft call starting with add element fails with the refusal. The later actuate in the same
    // case is expected to succeed, so this answer is taken by the first matching call.
    runner.expect({NFT, "add", "element"}, R::exit_code(1, refusal));

    test::LogCapture logs;
    act.actuate(block_decision("203.0.113.7"), T0, M0);
    const auto lines = logs.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], ::testing::StartsWith("ERROR nft block failed: exit=exit status: 1, stderr='" + refusal));
    EXPECT_THAT(lines[1], ::testing::StartsWith("ERROR Block of 203.0.113.7 by ssh-brute failed, "
                                                "nothing recorded: nft block failed: "));
    EXPECT_FALSE(act.blocks().contains("203.0.113.7"));
    EXPECT_FALSE(act_pipeline.is_blocked("203.0.113.7", T0, act));
    // The file is unchanged, so the refused attempt did not count as an offence.
    EXPECT_EQ(read_file(r.state_file("escalation.json")).value(), c.offenses);
    EXPECT_FALSE(std::filesystem::exists(r.state_file("blocks.json")));
    // The gate is not asked either, although it would approve.
    EXPECT_THAT(approving.asked, IsEmpty());
    auto text = read_file(r.resolve("/var/log/quellis/audit.log"));
    ASSERT_TRUE(text);
    // Only the first line is read: the record of the refused attempt.
    const json record = json::parse(text->substr(0, text->find('\n')));
    EXPECT_EQ(record["decision"], c.decision);
    EXPECT_EQ(record["escalation_level"], c.level);
    EXPECT_THAT(record["firewall_error"].get<std::string>(),
                ::testing::StartsWith("nft block failed: exit=exit status: 1, stderr='" + refusal));
    if (c.decision == "permanent_block") {
      // A permanent block that failed is recorded as not propagated, whatever the gate would say.
      EXPECT_EQ(record["propagation"]["allowed"], false);
    }

    // The firewall works again: the next decision blocks, as the first offence it is.
    act.actuate(block_decision("203.0.113.7"), T0 + std::chrono::seconds(5), M0);
    EXPECT_TRUE(act.blocks().contains("203.0.113.7"));
    // One offence for the temporary case, and four for the permanent case (three seeded plus this
    // one): the refused attempt left no count.
    EXPECT_EQ(ledger.offenses("203.0.113.7").size(), c.decision == "block" ? 1u : 4u);
  }
}

// After a restart the table takes each address's expiry from blocks.json; an address it
// does not know gets the kernel's remaining timeout, or 24 hours when the element has none.
TEST_F(ActuationTest, StartUpReadoptsTheKernelsElementsWithTheirRecordedExpiries) {
  const TimePoint recorded = T0 + std::chrono::hours(24 * 6);
  ASSERT_TRUE(write_file_atomic(
      root.state_file("blocks.json"),
      json{{"blocks", {{{"ip", "198.51.100.4"}, {"expires", format_rfc3339_local(recorded)}},
                       {{"ip", "198.51.100.9"}, {"expires", "garbled"}},
                       {{"ip", "203.0.113.1"}, {"expires", format_rfc3339_local(T0)}}}}}
          .dump()));
  runner.expect({NFT, "-a", "list"}, R::ok(SET_LAYOUT));
  // In the v4 listing, .4 and .9 are plain strings. .5 is an object, and its expires, 600, becomes
  // the remaining time rather than its timeout, 900.
  runner.expect({NFT, "-j", "list", "set", "inet", "filter", "QUELLIS_v4"},
                R::ok(R"({"nftables": [{"set": {"name": "QUELLIS_v4", "elem": ["198.51.100.4",)"
                      R"( {"elem": {"val": "198.51.100.5", "timeout": 900, "expires": 600}},)"
                      R"( "198.51.100.9"]}}]})"));
  runner.expect({NFT, "-j", "list", "set", "inet", "filter", "QUELLIS_v6"},
                R::ok(R"({"nftables": [{"set": {"name": "QUELLIS_v6", "elem": ["2001:db8::9"]}}]})"));
  runner.expect({NFT, "list", "chains"}, R::ok(CHAINS));
  test::LogCapture logs;
  EXPECT_TRUE(actuator.prepare_firewall(T0));
  EXPECT_THAT(logs.take(), ElementsAre("INFO Firewall: Nftables/QUELLIS",
                                       "INFO Synced 4 existing blocks from firewall"));
  // The table must hold exactly these four: each kernel element takes its expiry from blocks.json
  // when readable there, and from the kernel or the 24-hour default otherwise.
  const std::map<std::string, TimePoint, std::less<>> want = {
      {"198.51.100.4", recorded},                           // known to blocks.json
      {"198.51.100.5", T0 + std::chrono::seconds(600)},     // the kernel's timeout
      {"198.51.100.9", T0 + std::chrono::hours(24)},        // unreadable expiry
      {"2001:db8::9", T0 + std::chrono::hours(24)}};        // neither knows
  EXPECT_EQ(actuator.blocks().entries(), want);
  // Known to blocks.json but gone from the kernel: not adopted.
  EXPECT_FALSE(actuator.blocks().contains("203.0.113.1"));
  // blocks.json is rewritten with the four adopted entries only.
  EXPECT_EQ(blocks_file()["count"], 4);
  // setup, the four set listings, then the health check in enforce mode.
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 7u);
  // The health check comes last, after adoption.
  EXPECT_EQ(calls[6], (Argv{NFT, "list", "chains", "inet"}));
}

// With nothing in the kernel, zero entries are adopted, nothing is logged, and blocks.json is not
// created.
TEST_F(ActuationTest, AnEmptyFirewallAdoptsNothingAndWritesNothing) {
  test::LogCapture logs;
  EXPECT_EQ(actuator.adopt_existing_blocks(T0), 0u);
  EXPECT_THAT(logs.take(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(root.state_file("blocks.json")));
}

// In enforce mode, a health check that cannot run is an error whose message names the command. The
// last two log lines report it and the refusal to start.
TEST_F(ActuationTest, ABrokenFirewallInEnforceModeStopsStartUp) {
  runner.expect({NFT, "list", "chains"}, R::not_found());
  test::LogCapture logs;
  const auto r = actuator.prepare_firewall(T0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "nft health check failed to execute: No such file or directory (os error 2) "
            "(cmd=/usr/sbin/nft [\"list\", \"chains\", \"inet\"])");
  const auto lines = logs.take();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "ERROR Firewall health check failed: " + r.error().message);
  EXPECT_EQ(lines.back(), "ERROR Cannot run in enforce mode with broken firewall. Exiting.");
}

// The batch succeeds but listing the chain fails, so the error comes from verifying the chain
// rather than from the health check.
TEST_F(ActuationTest, AChainThatCannotBePreparedInEnforceModeStopsStartUp) {
  runner.expect({NFT, "-f"}, R::ok());
  runner.expect({NFT, "-a", "list"}, R::exit_code(1, "Error: No such file or directory"));
  test::LogCapture logs;
  const auto r = actuator.prepare_firewall(T0);
  ASSERT_FALSE(r);
  const auto lines = logs.take();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "ERROR Firewall health check failed: " + r.error().message);
  EXPECT_THAT(r.error().message, ::testing::StartsWith("nft verify chain failed: "));
}

// In observe mode, prepare_firewall succeeds despite the failing chain listing, and no call lists
// the chains of inet.
TEST_F(ObserveModeTest, ObserveModeSkipsTheHealthCheck) {
  runner.expect({NFT, "list", "chains"}, R::not_found());
  test::LogCapture logs;
  EXPECT_TRUE(actuator.prepare_firewall(T0));
  for (const auto& call : runner.calls()) {
    EXPECT_NE(call, (std::vector<std::string>{NFT, "list", "chains", "inet"}));
  }
}

// The table is consulted first: a live block gives true and an unknown address false, without any
// nft call. An expired one gives false and is lifted in the kernel at once by a single
// add-then-delete call.
TEST_F(ActuationTest, TheBlockGateLiftsAnExpiredBlockAtOnce) {
  actuator.blocks().insert("192.0.2.1", T0 + std::chrono::minutes(1));
  actuator.blocks().insert("192.0.2.2", T0 - std::chrono::seconds(1));
  test::LogCapture logs;
  EXPECT_TRUE(pipeline.is_blocked("192.0.2.1", T0, actuator));
  EXPECT_FALSE(pipeline.is_blocked("192.0.2.3", T0, actuator));
  EXPECT_THAT(runner.calls(), IsEmpty());
  EXPECT_FALSE(pipeline.is_blocked("192.0.2.2", T0, actuator));
  EXPECT_FALSE(actuator.blocks().contains("192.0.2.2"));
  EXPECT_THAT(runner.calls(), ElementsAre(Argv{NFT, "add", "element", "inet", "filter", "QUELLIS_v4", "{ 192.0.2.2 }", ";", "delete", "element", "inet", "filter", "QUELLIS_v4", "{ 192.0.2.2 }"}));
  // Neither saved nor logged here.
  EXPECT_THAT(logs.take(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(root.state_file("blocks.json")));
}

TEST_F(ActuationTest, TheTickExpiresDueBlocksInOneBatchUnblocksAndSaves) {
  actuator.blocks().insert("192.0.2.1", T0);
  actuator.blocks().insert("2001:db8::1", T0 - std::chrono::hours(1));
  actuator.blocks().insert("192.0.2.3", T0 - std::chrono::seconds(5));
  actuator.blocks().insert("192.0.2.2", T0 + std::chrono::seconds(1));
  test::LogCapture logs;
  EXPECT_THAT(actuator.expire_blocks(T0), ElementsAre("192.0.2.1", "192.0.2.3", "2001:db8::1"));
  EXPECT_THAT(logs.take(), ElementsAre("INFO UNBLOCKED 192.0.2.1 (expired)",
                                       "INFO UNBLOCKED 192.0.2.3 (expired)",
                                       "INFO UNBLOCKED 2001:db8::1 (expired)"));
  EXPECT_THAT(runner.calls(), ElementsAre(Argv{NFT, "-f", "<batch>"}));
  // Adding before deleting keeps the delete from failing for an element the kernel has already let
  // go.
  EXPECT_THAT(recorder.batches,
              ElementsAre("add element inet filter QUELLIS_v4 { 192.0.2.1, 192.0.2.3 }\n"
                          "delete element inet filter QUELLIS_v4 { 192.0.2.1, 192.0.2.3 }\n"
                          "add element inet filter QUELLIS_v6 { 2001:db8::1 }\n"
                          "delete element inet filter QUELLIS_v6 { 2001:db8::1 }\n"));
  EXPECT_EQ(blocks_file()["count"], 1);
  EXPECT_EQ(blocks_file()["blocks"][0]["ip"], "192.0.2.2");

  // A failing batch still leaves them out of the table.
  actuator.blocks().insert("192.0.2.9", T0);
  // The batch fails, yet the entry is still returned and taken out of the table.
  runner.expect({NFT, "-f"}, R::exit_code(1, "Error: interrupted"));
  EXPECT_THAT(actuator.expire_blocks(T0), ElementsAre("192.0.2.9"));
  EXPECT_FALSE(actuator.blocks().contains("192.0.2.9"));

  // Nothing due: nothing run, nothing written.
  std::filesystem::remove(root.state_file("blocks.json"));
  runner.clear();
  // With nothing due there is no nft call and no save.
  EXPECT_THAT(actuator.expire_blocks(T0), IsEmpty());
  EXPECT_THAT(runner.calls(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(root.state_file("blocks.json")));
}

// Switching to enforce clears dry_run and runs three set-up calls. Mode names are compared
// exactly, so "Enforce" after observe leaves dry_run set and runs nothing.
TEST_F(ObserveModeTest, SwitchingToEnforceRunsSetupAndArmsTheFirewall) {
  test::LogCapture logs;
  actuator.switch_mode("enforce", T0);
  EXPECT_FALSE(firewall.dry_run);
  EXPECT_EQ(runner.calls().size(), 3u);  // create, verify, add the match rules
  runner.clear();
  actuator.switch_mode("observe", T0);
  EXPECT_TRUE(firewall.dry_run);
  actuator.switch_mode("Enforce", T0);
  EXPECT_TRUE(firewall.dry_run);
  EXPECT_THAT(runner.calls(), IsEmpty());
}

// reload_allowlist_if_changed reports true only when the file changed since its last read, so the
// second call sees no change.
TEST_F(ActuationTest, TheAllowlistGateFollowsTheFile) {
  const auto path = root.allowlist_file();
  std::filesystem::create_directories(path.parent_path());
  EXPECT_FALSE(pipeline.is_allowed("192.0.2.1"));
  ASSERT_TRUE(write_file_atomic(path, "192.0.2.0/24\n"));
  EXPECT_TRUE(actuator.reload_allowlist_if_changed());
  EXPECT_TRUE(pipeline.is_allowed("192.0.2.1"));
  EXPECT_FALSE(actuator.reload_allowlist_if_changed());
}

// `unban` rewrites blocks.json under the running daemon; the daemon must let the address's
// next events through instead of dropping them until the old expiry.
TEST_F(ActuationTest, ABlocksFileRewrittenByAnotherProcessDropsTheAddressesItNoLongerLists) {
  // Two blocks make two saves of blocks.json by the actuator itself, which the first reload must
  // not count as changes.
  actuator.actuate(block_decision("203.0.113.7"), T0, M0);
  actuator.actuate(block_decision("203.0.113.8"), T0, M0);
  // Its own saves are not changes.
  EXPECT_THAT(actuator.reload_blocks_if_changed(T0), IsEmpty());
  runner.clear();

  // What `unban 203.0.113.7` leaves: the other entry with its expiry, written by rename.
  json state = blocks_file();
  // Removes the first listed entry, which the expectation below shows is 203.0.113.7.
  state["blocks"].erase(0);
  state["count"] = 1;
  ASSERT_TRUE(write_file_atomic(root.state_file("blocks.json"), state.dump(2)));
  test::LogCapture logs;
  // The address missing from the rewritten file is returned, logged, lifted in the kernel and no
  // longer blocked; the one still listed stays blocked.
  EXPECT_THAT(actuator.reload_blocks_if_changed(T0), ElementsAre("203.0.113.7"));
  EXPECT_THAT(logs.take(), ElementsAre("INFO UNBLOCKED 203.0.113.7 (removed from blocks.json)"));
  EXPECT_FALSE(pipeline.is_blocked("203.0.113.7", T0, actuator));
  EXPECT_TRUE(pipeline.is_blocked("203.0.113.8", T0, actuator));
  EXPECT_THAT(runner.calls(), ElementsAre(Argv{NFT, "add", "element", "inet", "filter", "QUELLIS_v4", "{ 203.0.113.7 }", ";", "delete", "element", "inet", "filter", "QUELLIS_v4", "{ 203.0.113.7 }"}));
  // Reading the same file again finds no change.
  EXPECT_THAT(actuator.reload_blocks_if_changed(T0), IsEmpty());

  // A damaged file says nothing about what is blocked.
  ASSERT_TRUE(write_file_atomic(root.state_file("blocks.json"), "{\"blocks\": [{\"ip\""));
  // A file that does not parse changes nothing: the remaining block holds.
  EXPECT_THAT(actuator.reload_blocks_if_changed(T0), IsEmpty());
  EXPECT_TRUE(pipeline.is_blocked("203.0.113.8", T0, actuator));
  // No temporary file of any writer is left.
  for (const auto& e : std::filesystem::directory_iterator(root.state_dir())) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::HasSubstr(".tmp")));
  }
}

// The host's firewall was reloaded: the tick rebuilds the layout and re-applies every
// entry with the time it has left (none for a permanent one), and says how many.
TEST_F(ActuationTest, AResetFirewallIsRebuiltWithEveryEntryAndItsRemainingTime) {
  // Seeds one block 1800 s out, one permanent network and one entry already due.
  actuator.blocks().insert("192.0.2.1", T0 + std::chrono::seconds(1800));
  actuator.blocks().insert("2001:db8::/64", T0 + std::chrono::seconds(3'153'600'000LL));
  actuator.blocks().insert("192.0.2.2", T0 - std::chrono::seconds(1));  // due: left to expiry

  // Intact: one cheap check, nothing else.
  runner.expect({NFT, "list", "chains"}, R::ok(CHAINS));
  test::LogCapture logs;
  // With the layout intact, only the chain listing runs and 0 comes back.
  EXPECT_EQ(actuator.restore_firewall_if_reset(T0), 0u);
  EXPECT_THAT(runner.calls(), ElementsAre(Argv{NFT, "list", "chains", "inet"}));
  EXPECT_THAT(logs.take(), IsEmpty());

  runner.clear();
  recorder.batches.clear();
  runner.expect({NFT, "list", "chains"}, R::ok("table inet filter {\n\tchain INPUT {\n\t}\n}\n"));
  const TimePoint later = T0 + std::chrono::seconds(300);
  EXPECT_EQ(actuator.restore_firewall_if_reset(later), 2u);
  EXPECT_EQ(runner.calls().back(), (Argv{NFT, "-f", "<batch>"}));
  EXPECT_EQ(recorder.batches.back(),
            "add element inet filter QUELLIS_v4 { 192.0.2.1 timeout 1500s }\n"
            "add element inet filter QUELLIS_v6net { 2001:db8::/64 }\n");
  const auto lines = logs.take();
  EXPECT_THAT(lines, ::testing::Contains(
                         "WARN Firewall rules were missing; re-created them and re-applied 2 blocks"));

  // Observe mode never touches the firewall for this.
  firewall.dry_run = true;
  runner.clear();
  EXPECT_EQ(actuator.restore_firewall_if_reset(later), 0u);
  EXPECT_THAT(runner.calls(), IsEmpty());
}

// The IPv6 prefix went from 64 to 48: the /48 key of a new offender covers /64 networks
// (and an address) stored before. The kernel takes the /48 in place of them in one
// transaction after making sure they exist, and the table and blocks.json follow; the /48
// lasts as long as the longest of them, here a permanent one.
TEST_F(ActuationTest, AWiderNetworkReplacesTheNarrowerBlocksItCovers) {
  // Three entries fall inside 2001:db8:1::/48 and one outside it.
  const auto permanent = T0 + PERMANENT_BLOCK_SECONDS;
  actuator.blocks().insert("2001:db8:1:2::/64", T0 + std::chrono::seconds(1800));
  actuator.blocks().insert("2001:db8:1:3::/64", permanent);
  actuator.blocks().insert("2001:db8:1:4::9", T0 + std::chrono::seconds(60));
  actuator.blocks().insert("2001:db8:2:1::/64", T0 + std::chrono::seconds(60));  // outside
  // The /48 key is not blocked beforehand: narrower entries inside it do not cover the wider key.
  EXPECT_FALSE(pipeline.is_blocked("2001:db8:1::/48", T0, actuator));

  actuator.actuate(block_decision("2001:db8:1::/48", 600), T0, M0);
  // The first batch enters the covered elements so the deletes in the second cannot fail. The
  // second swaps them for the /48, with no timeout because one covered entry was permanent.
  EXPECT_THAT(runner.calls(), ElementsAre(Argv{NFT, "-f", "<batch>"}, Argv{NFT, "-f", "<batch>"}));
  EXPECT_THAT(recorder.batches,
              ElementsAre("add element inet filter QUELLIS_v6 { 2001:db8:1:4::9 timeout 60s }\n"
                          "add element inet filter QUELLIS_v6net { 2001:db8:1:2::/64 timeout 60s, "
                          "2001:db8:1:3::/64 timeout 60s }\n",
                          "delete element inet filter QUELLIS_v6 { 2001:db8:1:4::9 }\n"
                          "delete element inet filter QUELLIS_v6net { 2001:db8:1:2::/64, 2001:db8:1:3::/64 }\n"
                          "add element inet filter QUELLIS_v6net { 2001:db8:1::/48 }\n"));
  // The /48 and the outside /64 remain, and the /48 takes the permanent expiry.
  EXPECT_EQ(actuator.blocks().count(), 2u);
  EXPECT_EQ(actuator.blocks().expiry("2001:db8:1::/48"), permanent);
  std::vector<std::string> listed;
  const json state = blocks_file();
  for (const auto& b : state["blocks"]) listed.push_back(b["ip"]);
  EXPECT_THAT(listed, ElementsAre("2001:db8:1::/48", "2001:db8:2:1::/64"));

  // A temporary /64 only: the /48 gets the longer of the two lifetimes, in the kernel too.
  runner.clear();
  recorder.batches.clear();
  // 5000 s is longer than the 1800 s a first offence gets in the other tests, so the /48 takes
  // 5000 s both in the table and as its kernel timeout.
  actuator.blocks().insert("2001:db8:5:1::/64", T0 + std::chrono::seconds(5000));
  actuator.actuate(block_decision("2001:db8:5::/48", 600), T0, M0);
  ASSERT_EQ(recorder.batches.size(), 2u);
  EXPECT_EQ(recorder.batches[1],
            "delete element inet filter QUELLIS_v6net { 2001:db8:5:1::/64 }\n"
            "add element inet filter QUELLIS_v6net { 2001:db8:5::/48 timeout 5000s }\n");
  EXPECT_EQ(actuator.blocks().expiry("2001:db8:5::/48"), T0 + std::chrono::seconds(5000));
  EXPECT_FALSE(actuator.blocks().contains("2001:db8:5:1::/64"));
}

// The IPv6 prefix went from 48 to 64: a source inside a stored /48 is already blocked, by
// its /64 key as by its address, and nothing is run. Once the /48 expired it is lifted and
// the source is free to be judged again.
TEST_F(ActuationTest, ASourceInsideAStoredWiderNetworkIsAlreadyBlocked) {
  // The /48 expires at T0 plus 60 s.
  actuator.blocks().insert("2001:db8:1::/48", T0 + std::chrono::seconds(60));
  // Both the /64 key and a single address inside the stored /48 count as blocked, and no nft call
  // is made.
  EXPECT_TRUE(pipeline.is_blocked("2001:db8:1:2::/64", T0, actuator));
  EXPECT_TRUE(pipeline.is_blocked("2001:db8:1:2::5", T0, actuator));
  EXPECT_FALSE(pipeline.is_blocked("2001:db8:2:2::/64", T0, actuator));
  EXPECT_THAT(runner.calls(), IsEmpty());

  const TimePoint later = T0 + std::chrono::seconds(61);
  // At 61 s the /48 is past its expiry, so the check lifts it with one kernel call and the /64 is
  // free.
  EXPECT_FALSE(pipeline.is_blocked("2001:db8:1:2::/64", later, actuator));
  EXPECT_FALSE(actuator.blocks().contains("2001:db8:1::/48"));
  ASSERT_EQ(runner.calls().size(), 1u);
  EXPECT_THAT(runner.calls()[0], ::testing::Contains("{ 2001:db8:1::/48 }"));
}

// After a reset, one element the kernel refuses must not keep the others out: the batch is
// split until the refusal stands alone, the refusal is named, the refused entry leaves the
// table, and an entry inside a stored wider network is not entered twice.
TEST_F(ActuationTest, AResetReappliesAroundARefusedElementAndNamesIt) {
  RefusingRunner refusing(dir.path() / "batches", "203.0.113.9");
  Firewall fw(refusing, "nftables", "filter", "QUELLIS", DryRun::No);
  fw.batch_dir = dir.path() / "batches";
  LedgerHistory act_history(escalation);
  EventPipeline act_pipeline(allowlist, act_history, safety);
  Actuator act(root, fw, audit, allowlist, act_pipeline, gate);
  for (const std::string ip : {"192.0.2.1", "192.0.2.2", "203.0.113.9", "198.51.100.4",
                               "2001:db8:1::/48", "2001:db8:1:2::/64"}) {
    act.blocks().insert(ip, T0 + std::chrono::seconds(600));
  }
  test::LogCapture logs;
  // Six entries, less the refused one and the /64 inside the stored /48, leave four re-applied.
  // The table keeps five: everything but the refused entry.
  EXPECT_EQ(act.restore_firewall_if_reset(T0), 4u);
  const auto lines = logs.take();
  EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith(
                         "ERROR Block of 203.0.113.9 refused: ")));
  EXPECT_THAT(lines, ::testing::Contains(
                         "WARN Firewall rules were missing; re-created them and re-applied 4 blocks"));
  EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith(
                         "ERROR UNBLOCKED 203.0.113.9 (the firewall refused to re-apply it")));
  EXPECT_FALSE(act.blocks().contains("203.0.113.9"));
  EXPECT_EQ(act.blocks().count(), 5u);
  // Collects only the batches without the refused address, which are the ones that went through.
  std::string entered;
  for (const auto& b : refusing.batches) {
    if (b.find("203.0.113.9") == std::string::npos) entered += b;
  }
  for (const std::string ip : {"192.0.2.1", "192.0.2.2", "198.51.100.4", "2001:db8:1::/48"}) {
    EXPECT_NE(entered.find(ip + " timeout"), std::string::npos) << ip;
  }
  // The /64 covered by the /48 is never entered.
  EXPECT_EQ(entered.find("2001:db8:1:2::/64"), std::string::npos);
  // The layout is whole again: the next tick has nothing to do.
  refusing.intact = true;
  EXPECT_EQ(act.restore_firewall_if_reset(T0), 0u);
}

// A tool that takes nothing at all is not the elements' fault: every entry stays, and the
// next tick tries again even though the layout now looks whole.
TEST_F(ActuationTest, AResetReapplyThatEntersNothingIsRetriedAndForgetsNothing) {
  // Every entry here has 600 s left and so carries a timeout, which makes each batch refused and
  // lets nothing enter the kernel.
  RefusingRunner refusing(dir.path() / "batches", "timeout");
  Firewall fw(refusing, "nftables", "filter", "QUELLIS", DryRun::No);
  fw.batch_dir = dir.path() / "batches";
  LedgerHistory act_history(escalation);
  EventPipeline act_pipeline(allowlist, act_history, safety);
  Actuator act(root, fw, audit, allowlist, act_pipeline, gate);
  act.blocks().insert("192.0.2.1", T0 + std::chrono::seconds(600));
  act.blocks().insert("192.0.2.2", T0 + std::chrono::seconds(600));
  test::LogCapture logs;
  // Zero re-applied and both entries kept: no element is dropped when nothing at all was taken.
  EXPECT_EQ(act.restore_firewall_if_reset(T0), 0u);
  EXPECT_EQ(act.blocks().count(), 2u);
  // The chain listing now finds the layout; the batch count below shows the tick still re-enters
  // the entries.
  refusing.intact = true;
  const std::size_t runs = refusing.batches.size();
  EXPECT_EQ(act.restore_firewall_if_reset(T0), 0u);
  EXPECT_GT(refusing.batches.size(), runs);  // tried again
  EXPECT_EQ(act.blocks().count(), 2u);
}

}  // namespace
}  // namespace quellis

namespace quellis {
namespace {

// Calls recorded through the fixture's recorder show this text in place of a batch file's path.
const std::string BATCH = "<batch>";

TEST_F(ActuationTest, NoLocalBlockCoversTheHostItselfAndARefusedSourceIsNamedOncePerHour) {
  test::LogCapture logs;
  actuator.set_interface_source([] { return std::vector<std::string>{"192.0.2.50", "2001:db8:5::1"}; });
  actuator.actuate(block_decision("127.0.0.53"), T0, M0);
  actuator.actuate(block_decision("192.0.2.50"), T0, M0);
  actuator.actuate(block_decision("192.0.2.50"), T0 + std::chrono::minutes(30), M0 + std::chrono::minutes(30));
  // The refusal at 30 minutes is not logged but the one at 61 minutes is: a refused source is
  // named again only once an hour has passed.
  actuator.actuate(block_decision("192.0.2.50"), T0 + std::chrono::minutes(61), M0 + std::chrono::minutes(61));
  EXPECT_THAT(logs.take(), ElementsAre("WARN Block of 127.0.0.53 by ssh-brute refused: loopback",
                                       "WARN Block of 192.0.2.50 by ssh-brute refused: local_interface",
                                       "WARN Block of 192.0.2.50 by ssh-brute refused: local_interface"));
  EXPECT_THAT(runner.calls(), IsEmpty());
  EXPECT_EQ(actuator.blocks().count(), 0u);
  EXPECT_EQ(escalation.tracked_count(), 0u);
  EXPECT_EQ(actuator.blocks_in_window(), 0u) << "a refusal takes no slot from real blocks";

  // A prefix key holding one of our addresses falls back to the single address.
  EXPECT_EQ(pipeline.block_key("2001:db8:5::9", "2001:db8:5::/64"), "2001:db8:5::9");
  EXPECT_EQ(pipeline.block_key("2001:db8:6::9", "2001:db8:6::/64"), "2001:db8:6::/64");
  // The addresses are read again when asked: a new one is protected from then on.
  actuator.set_interface_source([] { return std::vector<std::string>{"203.0.113.77"}; });
  EXPECT_EQ(actuator.refusal("203.0.113.77", BlockOrigin::Local), BlockRefusal::LocalInterface);
  EXPECT_EQ(actuator.refusal("192.0.2.50", BlockOrigin::Local), std::nullopt);
}

class FleetActuationTest : public ActuationTest {
 protected:
  // Sets a local limit of 2 a minute, one allowlisted address and one interface address, which the
  // import refusals rely on.
  FleetActuationTest() : ActuationTest("enforce", 2) {
    std::filesystem::create_directories(root.allowlist_file().parent_path());
    EXPECT_TRUE(write_file_atomic(root.allowlist_file(), "198.51.100.200\n"));
    allowlist.load_allowlist();
    actuator.set_interface_source([] { return std::vector<std::string>{"192.0.2.50"}; });
  }
  // Every record comes from host web-2 with the same reason and time text; only the address
  // varies.
  static FleetRecord rec(std::string ip) {
    return FleetRecord{std::move(ip), "web-2", "multi_host", "2025-03-01T11:00:00+00:00"};
  }
  static std::vector<std::string> ips(const std::vector<FleetRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.ip);
    return out;
  }
};

TEST_F(FleetActuationTest, ImportsHaveTheirOwnBudgetGoInOneBatchAndMakeATemporaryBlockPermanent) {
  test::LogCapture logs({"quellis::quellis"});
  // A local temporary block, and the local limit (2 a minute) half spent.
  actuator.actuate(block_decision("203.0.113.5"), T0, M0);
  ASSERT_EQ(actuator.blocks().expiry("203.0.113.5"), T0 + std::chrono::seconds(1800));
  runner.clear();
  logs.take();

  const FleetImportResult r = actuator.block_imported(
      {rec("203.0.113.5"), rec("127.0.0.53"), rec("192.0.2.50"), rec("198.51.100.200"),
       rec("198.51.100.1"), rec("198.51.100.2"), rec("198.51.100.3"), rec("198.51.100.4")},
      3, T0);
  // The upgrade re-enters the element without a timeout; the new ones go in one batch.
  EXPECT_THAT(runner.calls(), ElementsAre(nft_block("QUELLIS_v4", "203.0.113.5", "203.0.113.5"),
                                          Argv{NFT, "-f", BATCH}));
  ASSERT_EQ(recorder.batches.size(), 1u);
  // The new blocks share one batch, with no timeouts.
  EXPECT_EQ(recorder.batches[0], "add element inet filter QUELLIS_v4 { 198.51.100.1, 198.51.100.2 }\n");
  EXPECT_EQ(ips(r.applied), (std::vector<std::string>{"203.0.113.5", "198.51.100.1", "198.51.100.2"}));
  EXPECT_EQ(ips(r.deferred), (std::vector<std::string>{"198.51.100.3", "198.51.100.4"}));
  ASSERT_EQ(r.refused.size(), 3u);
  EXPECT_EQ(r.refused[0].second, BlockRefusal::Loopback);
  EXPECT_EQ(r.refused[1].second, BlockRefusal::LocalInterface);
  EXPECT_EQ(r.refused[2].second, BlockRefusal::Allowlisted);
  EXPECT_EQ(r.blocked, 2u);
  EXPECT_EQ(r.upgraded, 1u);

  // Table and blocks.json hold all three for good.
  for (const char* ip : {"203.0.113.5", "198.51.100.1", "198.51.100.2"}) {
    // The upgrade and the new blocks all expire at T0 plus PERMANENT_BLOCK_SECONDS.
    EXPECT_EQ(actuator.blocks().expiry(ip), T0 + PERMANENT_BLOCK_SECONDS) << ip;
  }
  const json stored = blocks_file();  // a range over a member of a temporary outlives it
  for (const json& entry : stored["blocks"]) {
    EXPECT_EQ(entry["expires"], format_rfc3339_local(T0 + PERMANENT_BLOCK_SECONDS)) << entry;
  }
  EXPECT_THAT(logs.take(), ElementsAre("ERROR PERMANENT BLOCK 203.0.113.5 (fleet import from web-2, was temporary)",
                                       "ERROR PERMANENT BLOCK 198.51.100.1 (fleet import from web-2)",
                                       "ERROR PERMANENT BLOCK 198.51.100.2 (fleet import from web-2)"));
  // One audit record for the pass.
  const auto records = audit_records();
  // The first record is the local block. The pass adds one fleet_import record that lists blocked,
  // upgraded and refused addresses by reason, and gives only the count of deferred ones.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["type"], "fleet_import");
  EXPECT_EQ(records[1]["blocked"].size(), 2u);
  EXPECT_EQ(records[1]["upgraded"][0]["ip"], "203.0.113.5");
  EXPECT_EQ(records[1]["refused"]["loopback"][0]["ip"], "127.0.0.53");
  EXPECT_EQ(records[1]["deferred"], 2);

  // Local detections keep their own limit: one slot was left, and it is still there.
  EXPECT_EQ(actuator.blocks_in_window(), 1u);
  actuator.actuate(block_decision("203.0.113.6"), T0, M0);
  EXPECT_TRUE(actuator.blocks().contains("203.0.113.6"));

  // Already blocked for good: nothing to do, no budget spent.
  runner.clear();
  // An address already permanent is counted in already and listed as applied, with no nft call,
  // even with a budget of 0.
  const FleetImportResult again = actuator.block_imported({rec("198.51.100.1")}, 0, T0);
  EXPECT_EQ(again.already, 1u);
  EXPECT_EQ(ips(again.applied), std::vector<std::string>{"198.51.100.1"});
  EXPECT_THAT(runner.calls(), IsEmpty());

  // Elements the firewall refuses, the batch and then each on its own, are deferred and
  // nothing is recorded for them.
  for (int run = 0; run < 3; ++run) {
    runner.expect({NFT, "-f"}, R::exit_code(1, "Error: Could not process rule"));
  }
  const FleetImportResult failed = actuator.block_imported({rec("198.51.100.3"), rec("198.51.100.4")}, 10, T0);
  EXPECT_TRUE(failed.firewall_failed);
  EXPECT_EQ(ips(failed.deferred), (std::vector<std::string>{"198.51.100.3", "198.51.100.4"}));
  EXPECT_TRUE(failed.applied.empty());
  EXPECT_FALSE(actuator.blocks().contains("198.51.100.3"));

  // An upgrade the firewall refuses waits for the next pass; the batch beside it stands.
  actuator.actuate(block_decision("203.0.113.16"), T0 + std::chrono::minutes(2), M0 + std::chrono::minutes(2));
  ASSERT_EQ(actuator.blocks().expiry("203.0.113.16"), T0 + std::chrono::minutes(2) + std::chrono::seconds(1800));
  runner.clear();
  // Only calls starting with add fail, which is the single-element upgrade form; the new block
  // goes through a batch file and succeeds.
  runner.expect({NFT, "add"}, R::exit_code(1, "Error: busy"));
  const std::size_t audited = audit_records().size();
  const FleetImportResult mixed = actuator.block_imported({rec("203.0.113.16"), rec("198.51.100.3")}, 10, T0);
  EXPECT_EQ(ips(mixed.deferred), std::vector<std::string>{"203.0.113.16"});
  EXPECT_EQ(ips(mixed.applied), std::vector<std::string>{"198.51.100.3"});
  // The local block made earlier in this test keeps its 1800 s, untouched by the import.
  EXPECT_EQ(actuator.blocks().expiry("203.0.113.6"), T0 + std::chrono::seconds(1800));
  const auto after = audit_records();
  ASSERT_EQ(after.size(), audited + 1);
  // The audit record lists only the block that went in.
  EXPECT_EQ(after.back()["blocked"], json::parse(R"([{"host":"web-2","ip":"198.51.100.3"}])"));
}

TEST_F(ObserveModeTest, SwitchingToEnforcePutsTheCheckedObservedBlocksIntoTheKernelInOneBatch) {
  test::LogCapture logs({"quellis::quellis"});
  actuator.actuate(block_decision("203.0.113.7"), T0, M0);  // 30 minutes
  actuator.blocks().insert("203.0.113.8", T0 + PERMANENT_BLOCK_SECONDS);
  actuator.blocks().insert("203.0.113.9", T0 - std::chrono::seconds(1));  // expired
  // Decided while observing, allowlisted since; and an address the host now owns.
  actuator.blocks().insert("198.51.100.9", T0 + std::chrono::hours(1));
  actuator.blocks().insert("192.0.2.50", T0 + std::chrono::hours(1));
  std::filesystem::create_directories(root.allowlist_file().parent_path());
  ASSERT_TRUE(write_file_atomic(root.allowlist_file(), "198.51.100.9\n"));
  allowlist.load_allowlist();
  actuator.set_interface_source([] { return std::vector<std::string>{"192.0.2.50"}; });
  logs.take();
  runner.clear();

  // 100 s after T0.
  actuator.switch_mode("enforce", T0 + std::chrono::seconds(100));
  ASSERT_EQ(runner.calls().size(), 4u);  // the set-up's three, then one batch
  EXPECT_EQ(runner.calls()[3], (Argv{NFT, "-f", BATCH}));
  ASSERT_FALSE(recorder.batches.empty());
  EXPECT_EQ(recorder.batches.back(),
            "add element inet filter QUELLIS_v4 { 203.0.113.7 timeout 1700s, 203.0.113.8 }\n");
  EXPECT_THAT(logs.take(), ElementsAre("INFO Firewall: Nftables/QUELLIS",
                                       "WARN Switch to enforce: block of 192.0.2.50 dropped (local_interface)",
                                       "WARN Switch to enforce: block of 198.51.100.9 dropped (allowlisted)",
                                       "INFO Switch to enforce: applied 2 blocks to the firewall"));
  EXPECT_FALSE(actuator.blocks().contains("198.51.100.9"));
  EXPECT_FALSE(actuator.blocks().contains("192.0.2.50"));
  EXPECT_EQ(blocks_file()["count"], 3);  // the expired one waits for the tick

  // Back to observe: the kernel is left alone; enforce again with nothing new re-applies.
  runner.clear();
  actuator.switch_mode("observe", T0);
  // Switching back to observe runs nothing.
  EXPECT_THAT(runner.calls(), IsEmpty());
}

}  // namespace
}  // namespace quellis
