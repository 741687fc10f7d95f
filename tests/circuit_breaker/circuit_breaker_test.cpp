/*
 * Drives CircuitBreaker over a temporary root holding its YAML config, its JSON state file and a
 * fleet directory, under a fake clock. check is the daemon's path for a locally blocked address
 * and saves every change. A new breaker on the same root, as make() builds, therefore models a
 * restart or a second process such as an operator command. approve, cancel, record_unban and
 * reimport come from such a process and must survive the daemon's later saves. A fleet pass is
 * import_candidates, then finish_import with the records blocked and refused; the tests trace what
 * passes leave in imported, imported_at, imported_hosts, unbanned and pending.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "circuit_breaker/circuit_breaker.hpp"
#include "common/fs.hpp"
#include "common/time_text.hpp"
#include "firewall/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quellis {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Every expected timestamp and minute count below is measured from this instant.
const TimePoint START = *parse_rfc3339("2025-03-01T12:00:00Z");

class BreakerTest : public ::testing::Test {
 protected:
  void configure(std::string_view yaml) { dir.write("etc/quellis/circuit_breaker.yaml", yaml); }
  // The host name is the one the breaker puts in pending hosts and published files; the expected
  // texts assume "web-1".
  CircuitBreaker make(std::string host = "web-1") { return CircuitBreaker(root, clock, std::move(host)); }
  fs::path state_file() const { return dir.path() / "var/lib/quellis/circuit_breaker.json"; }
  std::string state_text() const {
    auto text = read_file(state_file());
    // "<missing>" keeps an absent file apart from an empty one in the comparisons.
    return text ? *text : "<missing>";
  }
  fs::path fleet_dir() const { return dir.path() / "fleet"; }
  std::string fleet_config() const {
    return "propagation_enabled: true\nfleet_sync:\n  enabled: true\n  directory: " +
           fleet_dir().string() + "\n";
  }
  nlohmann::json fleet_file(std::string_view name) const {
    auto text = read_file(fleet_dir() / name);
    // A missing file gives a null document, so the field checks fail instead of the parse
    // throwing.
    return text ? nlohmann::json::parse(*text) : nlohmann::json();
  }

  test::TempDir dir;
  Root root{dir.path()};
  FakeClock clock{START};
  // Captures only the breaker's logger; tests call take() to clear what earlier steps logged
  // before comparing.
  test::LogCapture logs{{"quellis::circuit_breaker"}};
};

TEST_F(BreakerTest, CheckReasonsHostTestBeforeTimeTest) {
  struct Step {
    seconds advance;
    PropagationDecision want;
  };
  struct Case {
    std::string_view name, yaml;
    std::vector<Step> steps;
  };
  // With the default five-minute period, two minutes in leaves 3.0m and six minutes in approves
  // with 6.0m elapsed. "ends exactly" shows 119 s still waiting, since the 1 s left rounds to
  // 0.0m, and 120 s approving, so a period counts as elapsed once reached. The first check only
  // ever starts the period, even when zero hosts would suffice. When both tests pass, the host
  // rule gives the reason.
  const Case cases[] = {
      {"disabled by default", "",
       {{seconds(0), {false, "Propagation disabled"}}, {seconds(600), {false, "Propagation disabled"}}}},
      {"cooling period with the defaults", "propagation_enabled: true\n",
       {{seconds(0), {false, "Cooling period started (5m)"}},
        {seconds(120), {false, "Waiting: 3.0m remaining"}},
        {seconds(240), {true, "Cooling period elapsed (6.0m)"}},
        {seconds(1), {false, "Already propagated"}}}},
      {"cooling period ends exactly", "propagation_enabled: true\ncooling_period_minutes: 2\n",
       {{seconds(0), {false, "Cooling period started (2m)"}},
        {seconds(119), {false, "Waiting: 0.0m remaining"}},
        {seconds(1), {true, "Cooling period elapsed (2.0m)"}}}},
      {"one host suffices", "propagation_enabled: true\nmin_detections: 1\n",
       {{seconds(0), {false, "Cooling period started (5m)"}},
        {seconds(1), {true, "Multiple hosts (1) detected"}}}},
      {"zero hosts suffice, still never the first block", "propagation_enabled: true\nmin_detections: 0\n",
       {{seconds(0), {false, "Cooling period started (5m)"}},
        {seconds(0), {true, "Multiple hosts (1) detected"}}}},
      {"no cooling period", "propagation_enabled: true\ncooling_period_minutes: 0\n",
       {{seconds(0), {false, "Cooling period started (0m)"}},
        {seconds(30), {true, "Cooling period elapsed (0.5m)"}}}},
      {"host test wins over an elapsed period",
       "propagation_enabled: true\ncooling_period_minutes: 0\nmin_detections: 1\n",
       {{seconds(0), {false, "Cooling period started (0m)"}},
        {seconds(600), {true, "Multiple hosts (1) detected"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing var clears the state file the previous case saved, since every case builds its
    // breaker on the same root.
    fs::remove_all(dir.path() / "var");
    configure(c.yaml);
    clock.set(START);
    CircuitBreaker breaker = make();
    for (const Step& step : c.steps) {
      clock.advance(step.advance);
      EXPECT_EQ(breaker.check("198.51.100.7"), step.want);
    }
    // With propagation off, check must not create a state file at all.
    if (c.steps.front().want.reason == "Propagation disabled") {
      EXPECT_EQ(state_text(), "<missing>");
    }
  }
}

TEST_F(BreakerTest, FirstBlockStartsAPendingEntryAndApprovalMovesIt) {
  configure("propagation_enabled: true\n");
  CircuitBreaker breaker = make();
  breaker.check("198.51.100.7");
  BreakerState state = breaker.snapshot();
  ASSERT_EQ(state.pending.size(), 1u);
  // first_seen is the clock as fractional seconds since the epoch, with one detection and the own
  // host as the only host.
  EXPECT_EQ(state.pending.at("198.51.100.7"),
            (PendingEntry{std::chrono::duration<double>(START.time_since_epoch()).count(), 1, {"web-1"}}));
  // The file is written at once and holds exactly the serialized snapshot.
  EXPECT_EQ(state_text(), serialize_state(state));

  clock.advance(seconds(60));
  breaker.check("198.51.100.7");
  // A repeat from the same host counts again but does not add the host twice.
  EXPECT_EQ(breaker.snapshot().pending.at("198.51.100.7").detections, 2u);
  EXPECT_EQ(breaker.snapshot().pending.at("198.51.100.7").hosts, std::vector<std::string>{"web-1"});

  // 360 s after the first block, past the default five minutes: the entry moves from pending to
  // propagated.
  clock.advance(seconds(300));
  breaker.check("198.51.100.7");
  state = breaker.snapshot();
  EXPECT_TRUE(state.pending.empty());
  EXPECT_EQ(state.propagated, std::set<std::string>{"198.51.100.7"});
  // A fresh process sees the same state.
  EXPECT_EQ(make().snapshot(), state);
}

TEST_F(BreakerTest, ApprovalsArePublishedWithTheirReason) {
  // min_detections 1 lets the second check approve by the host rule, and the fleet config makes an
  // approval publish a file.
  configure(fleet_config() + "min_detections: 1\n");
  CircuitBreaker breaker = make();
  logs.take();
  breaker.check("2001:db8::7");
  // The first block never approves, so nothing is published yet; the file name is the address with
  // each ':' replaced by '_'.
  EXPECT_FALSE(fs::exists(fleet_dir() / "2001_db8__7.json"));
  clock.advance(seconds(1));
  breaker.check("2001:db8::7");
  nlohmann::json file = fleet_file("2001_db8__7.json");
  EXPECT_EQ(file["rule"], "multi_host");
  EXPECT_EQ(file["ip"], "2001:db8::7");
  EXPECT_EQ(file["host"], "web-1");
  // The published timestamp is the approval time, one second after the start, in +00:00 form.
  EXPECT_EQ(file["timestamp"], "2025-03-01T12:00:01+00:00");

  ASSERT_TRUE(breaker.approve("2001:db8::7"));
  // approve republishes the same file with the operator's rule and logs a warning.
  EXPECT_EQ(fleet_file("2001_db8__7.json")["rule"], "admin_override");
  EXPECT_THAT(logs.take(), ::testing::Contains("WARN FORCE PROPAGATE: 2001:db8::7 (admin override)"));
}

TEST_F(BreakerTest, ApproveAndCancelAsTheOperatorUsesThem) {
  // approve ignores the master switch and does not need a pending address.
  CircuitBreaker breaker = make();
  logs.take();
  // No config is written here, so propagation is off, yet approve still marks the address
  // propagated.
  ASSERT_TRUE(breaker.approve("192.0.2.1"));
  EXPECT_EQ(breaker.snapshot().propagated, std::set<std::string>{"192.0.2.1"});
  EXPECT_EQ(logs.take(), std::vector<std::string>{"WARN FORCE PROPAGATE: 192.0.2.1 (admin override)"});

  // Removing the file lets the next lines show that a cancel with nothing to cancel writes
  // nothing.
  fs::remove(state_file());
  auto cancelled = breaker.cancel("192.0.2.2");
  ASSERT_TRUE(cancelled);
  // The outer optional is set and holds false: the call worked but the address was not pending,
  // and nothing is logged.
  EXPECT_FALSE(*cancelled);
  EXPECT_EQ(state_text(), "<missing>");
  EXPECT_EQ(logs.take(), std::vector<std::string>{});

  configure("propagation_enabled: true\n");
  CircuitBreaker enabled = make();
  enabled.check("192.0.2.2");
  cancelled = enabled.cancel("192.0.2.2");
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(*cancelled);
  EXPECT_EQ(logs.take(), std::vector<std::string>{"INFO CANCELLED propagation: 192.0.2.2"});
  // The cancel was saved: a new breaker finds no pending entry.
  EXPECT_TRUE(make().snapshot().pending.empty());
  // Still eligible: the next permanent block starts a new cooling period.
  clock.advance(seconds(3600));
  // An hour later the same address starts over rather than being approved from its old first
  // sighting.
  EXPECT_EQ(enabled.check("192.0.2.2").reason, "Cooling period started (5m)");
}

TEST_F(BreakerTest, AnOperatorChangeIsNotOverwrittenByTheDaemon) {
  configure("propagation_enabled: true\n");
  CircuitBreaker daemon = make();
  daemon.check("192.0.2.1");
  daemon.check("192.0.2.2");

  // While the daemon runs, the operator approves one address and cancels the other.
  {
    CircuitBreaker op = make();
    // The operator's breaker saves over the file the daemon wrote; the daemon must pick these
    // changes up before its own next save.
    ASSERT_TRUE(op.approve("192.0.2.1"));
    ASSERT_TRUE(op.cancel("192.0.2.2"));
  }
  clock.advance(seconds(10));
  EXPECT_EQ(daemon.check("192.0.2.1"), (PropagationDecision{false, "Already propagated"}));
  daemon.check("192.0.2.3");
  const BreakerState on_disk = *parse_state(state_text());
  EXPECT_EQ(on_disk.propagated, std::set<std::string>{"192.0.2.1"});
  std::vector<std::string> pending;
  for (const auto& [ip, entry] : on_disk.pending) {
    pending.push_back(ip);
  }
  EXPECT_EQ(pending, std::vector<std::string>{"192.0.2.3"});
}

TEST_F(BreakerTest, ADamagedFileAppearingLaterDoesNotEraseTheDaemonsState) {
  configure("propagation_enabled: true\n");
  CircuitBreaker daemon = make();
  daemon.check("192.0.2.1");
  // Truncated JSON appears under the running daemon.
  dir.write("var/lib/quellis/circuit_breaker.json", "{\"pending\": ");
  daemon.check("192.0.2.2");
  // The daemon's save still holds both blocks, so an unreadable file does not replace what it
  // knew.
  EXPECT_EQ(parse_state(state_text())->pending.size(), 2u);
}

TEST_F(BreakerTest, TheStateFileIsReplacedWholeWithoutLeftovers) {
  configure("propagation_enabled: true\n");
  CircuitBreaker breaker = make();
  for (int i = 1; i <= 3; ++i) {
    breaker.check("192.0.2." + std::to_string(i));
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(state_file().parent_path())) {
    names.push_back(e.path().filename().string());
  }
  // No temporary file is left beside the state file after three saves.
  EXPECT_EQ(names, std::vector<std::string>{"circuit_breaker.json"});
  // The whole state is one compact line.
  EXPECT_EQ(state_text().find('\n'), std::string::npos);
}

TEST_F(BreakerTest, PendingListTimesEveryAddress) {
  configure("propagation_enabled: true\ncooling_period_minutes: 10\n");
  CircuitBreaker breaker = make();
  // Starts 250 ms after the start instant; the offset carries into the second address's first_seen
  // as .250.
  clock.set(START + std::chrono::milliseconds(250));
  breaker.check("192.0.2.1");
  clock.advance(seconds(12 * 60));
  breaker.check("192.0.2.1");
  breaker.check("192.0.2.2");
  clock.advance(seconds(207));  // 3.45 minutes after the second
  const auto list = breaker.pending_list();
  ASSERT_EQ(list.size(), 1u);  // the first one was approved by its second block
  // 207 s is 3.45 minutes, shown as 3.5 elapsed, and 10 - 3.45 = 6.55 remaining is shown as 6.6:
  // both are rounded to one decimal.
  EXPECT_EQ(list[0].to_json(), nlohmann::json::parse(R"({"ip":"192.0.2.2",
      "first_seen":"2025-03-01T12:12:00.250+00:00","detections":1,"hosts":["web-1"],
      "elapsed_minutes":3.5,"remaining_minutes":6.6})"));

  clock.advance(seconds(3600));
  // An hour on, remaining stops at 0.0 instead of going negative.
  EXPECT_EQ(breaker.pending_list()[0].remaining_minutes, 0.0);
}

// --- fleet import -----------------------------------------------------------------------

FleetImport found(std::vector<FleetRecord> records, bool complete = true) {
  FleetImport out;
  out.records = std::move(records);
  // complete false models a read that stopped early, after which nothing may be taken as gone.
  out.complete = complete;
  return out;
}

// One pass as the daemon runs it when every candidate is blocked: the candidates taken.
std::vector<std::string> import_all(CircuitBreaker& breaker, const FleetImport& f) {
  const auto candidates = breaker.import_candidates(f);
  // Every candidate is reported blocked and none refused.
  breaker.finish_import(f, candidates.records, {});
  std::vector<std::string> out;
  for (const FleetRecord& r : candidates.records) out.push_back(r.ip);
  return out;
}

using Ips = std::vector<std::string>;

TEST_F(BreakerTest, ImportMarksEachFileOnceRetriesWhatWasNotDoneAndSavesOncePerPass) {
  configure("propagation_enabled: true\n");
  CircuitBreaker breaker = make();
  const FleetRecord first{"203.0.113.9", "web-2", "multi_host", "2025-03-01T11:00:00+00:00"};
  const FleetRecord later{"203.0.113.10", "web-3", "multi_host", "2025-03-01T11:00:00+00:00"};
  const FleetRecord refused{"127.0.0.53", "web-3", "multi_host", "2025-03-01T11:00:00+00:00"};
  const FleetImport all = found({first, later, refused});

  // The pass blocked `first`, refused `refused` and had no budget left for `later`.
  ASSERT_EQ(breaker.import_candidates(all).records.size(), 3u);
  // saves() counts state-file writes, so the writes of one pass can be counted exactly.
  const std::uint64_t saves = breaker.saves();
  // first was blocked and refused was turned down; later is neither, so it is left for a later
  // pass.
  breaker.finish_import(all, {first}, {refused});
  EXPECT_EQ(breaker.saves(), saves + 1) << "one write for the whole pass";
  BreakerState state = breaker.snapshot();
  EXPECT_EQ(state.imported, std::set<std::string>{"203.0.113.9"});
  EXPECT_EQ(state.imported_hosts.at("203.0.113.9"), "web-2");
  EXPECT_EQ(state.pending.at("203.0.113.9").hosts, std::vector<std::string>{"web-2"});
  // A fleet-made entry counts no local detection, and its host list holds the reporting host.
  EXPECT_EQ(state.pending.at("203.0.113.9").detections, 0u);
  EXPECT_FALSE(state.pending.contains("127.0.0.53")) << "a refused address is not reported on";

  // Only the deferred one comes back, in this process and after a restart.
  const auto next = breaker.import_candidates(all).records;
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0], later);
  // The handled marks are saved, so a new breaker offers the same single record.
  EXPECT_EQ(make().import_candidates(all).records, next);

  // A pass that changes nothing writes nothing.
  breaker.finish_import(all, {}, {});
  EXPECT_EQ(breaker.saves(), saves + 1);

  // Republished (a new timestamp): taken again, the host list does not grow twice.
  FleetRecord again = first;
  again.timestamp = "2025-03-01T11:30:00+00:00";
  // A changed timestamp makes first new again, while refused keeps its mark and later still waits.
  EXPECT_EQ(import_all(breaker, found({again, later, refused})), (Ips{"203.0.113.9", "203.0.113.10"}));
  // web-2 is already listed, so the host list stays at one.
  EXPECT_EQ(breaker.snapshot().pending.at("203.0.113.9").hosts, std::vector<std::string>{"web-2"});
}

TEST_F(BreakerTest, ALocalUnbanHoldsUntilTheOperatorAllowsAReimport) {
  configure("propagation_enabled: true\n");
  CircuitBreaker breaker = make();
  const FleetRecord file{"203.0.113.9", "web-2", "multi_host", "2025-03-01T11:00:00+00:00"};
  ASSERT_EQ(import_all(breaker, found({file})), Ips{"203.0.113.9"});

  // The `unban` command runs its own breaker on the same files.
  {
    CircuitBreaker cli = make();
    // The result is an optional holding an optional. The outer one says the call worked; the inner
    // one holds the imported file's timestamp and host when the address was imported.
    const auto held = cli.record_unban("203.0.113.9");
    ASSERT_TRUE(held.has_value());
    ASSERT_TRUE(held->has_value());
    EXPECT_EQ(**held, (UnbanEntry{"2025-03-01T11:00:00+00:00", "web-2"}));
    const auto none = cli.record_unban("198.51.100.1");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value()) << "only an imported address is held";
  }
  const auto doc = nlohmann::json::parse(state_text());
  // The hold reaches the state file, keyed by address.
  EXPECT_EQ(doc["unbanned"], nlohmann::json::parse(
                                 R"({"203.0.113.9":{"host":"web-2","timestamp":"2025-03-01T11:00:00+00:00"}})"));

  FleetRecord bumped = file;
  bumped.timestamp = "2025-03-01T11:45:00+00:00";
  struct Case {
    std::string_view name;
    FleetImport pass;
  };
  // The hold is lifted by none of these: an unchanged file, its brief absence in a complete read,
  // a new timestamp or another host's file.
  const Case cases[] = {
      {"the same file", found({file})},
      {"the file gone for a moment (complete read)", found({})},
      {"the same file back again", found({file})},
      {"its timestamp bumped", found({bumped})},
      {"another host's file", found({{"203.0.113.9", "web-7", "multi_host", "2025-03-01T11:50:00+00:00"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto candidates = breaker.import_candidates(c.pass);
    EXPECT_TRUE(candidates.records.empty());
    // Each held record is counted in unbanned rather than returned, which gives zero for the empty
    // pass.
    EXPECT_EQ(candidates.unbanned, c.pass.records.size());
    breaker.finish_import(c.pass, candidates.records, {});
    EXPECT_TRUE(make().import_candidates(c.pass).records.empty()) << "after a restart too";
  }

  // `propagation --reimport`: the same, unchanged file is taken again.
  EXPECT_EQ(make().reimport("203.0.113.9"), true);
  // The first reimport lifted the hold and saved it, so this second call has nothing to lift.
  EXPECT_EQ(make().reimport("203.0.113.9"), false);
  // The daemon's breaker then takes the same file it held back before.
  EXPECT_EQ(import_all(breaker, found({file})), Ips{"203.0.113.9"});
}

TEST_F(BreakerTest, ARemoteReportConfirmsALocalBlockButNeverAnImportAlone) {
  configure(fleet_config());
  CircuitBreaker breaker = make();
  // Only other hosts reported 203.0.113.9: it is blocked but not propagated from here.
  import_all(breaker, found({{"203.0.113.9", "web-2", "multi_host", "2025-03-01T11:00:00+00:00"}}));
  import_all(breaker, found({{"203.0.113.9", "web-3", "multi_host", "2025-03-01T11:00:01+00:00"}}));
  EXPECT_TRUE(breaker.snapshot().propagated.empty());
  EXPECT_FALSE(fs::exists(fleet_dir() / "203.0.113.9.json"));

  // 198.51.100.7 was blocked here and is cooling; a second host confirms it.
  breaker.check("198.51.100.7");
  // An incomplete read with a cooling_elapsed record from web-2 is enough: a remote report
  // together with the local block approves the address.
  import_all(breaker, found({{"198.51.100.7", "web-2", "cooling_elapsed", "2025-03-01T11:00:00+00:00"}}, false));
  EXPECT_EQ(breaker.snapshot().propagated, std::set<std::string>{"198.51.100.7"});
  // The published rule is this host's own, not the rule of the remote file.
  EXPECT_EQ(fleet_file("198.51.100.7.json")["rule"], "multi_host");

  // A local block of an address other hosts reported is confirmed at once.
  EXPECT_EQ(breaker.check("203.0.113.9"), (PropagationDecision{true, "Multiple hosts (3) detected"}));
}

TEST_F(BreakerTest, AddressesWhoseFilesAreGoneAreForgottenOnlyAfterACompleteRead) {
  // min_detections 3 keeps anything from being approved, so every entry stays pending.
  configure("propagation_enabled: true\nmin_detections: 3\n");
  CircuitBreaker breaker = make();
  breaker.check("198.51.100.7");  // a local pending entry is never forgotten this way
  import_all(breaker, found({{"203.0.113.9", "web-2", "multi_host", "2025-03-01T11:00:00+00:00"},
                             {"198.51.100.7", "web-2", "multi_host", "2025-03-01T11:00:00+00:00"}}));
  // An incomplete read with no records forgets nothing.
  import_all(breaker, found({}, false));
  EXPECT_EQ(breaker.snapshot().imported.size(), 2u);
  // A complete read with no files drops every mark and the fleet-only pending entry of
  // 203.0.113.9.
  import_all(breaker, found({}));
  const BreakerState state = breaker.snapshot();
  EXPECT_TRUE(state.imported_at.empty());
  // What the fleet made this host block is still known, for an unban to hold against.
  EXPECT_EQ(state.imported.size(), 2u);
  EXPECT_EQ(state.imported_hosts.size(), 2u);
  EXPECT_EQ(state.pending.size(), 1u);
  EXPECT_TRUE(state.pending.contains("198.51.100.7"));
}

// A pass matches the records against the tracked addresses in address order, while a read
// gives them in file-name order: for an IPv6 network and an address of it the two differ
// ("2001_db8__1.json" sorts before "2001_db8___32.json", "2001:db8::/32" before "2001:db8::1").
TEST_F(BreakerTest, RecordsInFileNameOrderAreMatchedWhateverTheirAddressOrder) {
  configure(fleet_config());
  CircuitBreaker breaker = make();
  const auto rec = [](std::string ip) {
    return FleetRecord{std::move(ip), "web-2", "multi_host", "2025-03-01T11:30:00+00:00"};
  };
  const FleetImport all = found({rec("192.0.2.1"), rec("2001:db8::1"), rec("2001:db8::/32")});
  EXPECT_EQ(import_all(breaker, all), (Ips{"192.0.2.1", "2001:db8::1", "2001:db8::/32"}));
  const std::uint64_t saves = breaker.saves();
  EXPECT_EQ(import_all(breaker, all), Ips{}) << "every file is marked as handled";
  EXPECT_EQ(breaker.saves(), saves) << "an unchanged pass writes nothing";

  // Holding the network makes its record count as unbanned instead of being offered.
  ASSERT_TRUE(breaker.record_unban("2001:db8::/32"));
  const auto candidates = breaker.import_candidates(all);
  EXPECT_EQ(candidates.unbanned, 1u);
  EXPECT_TRUE(candidates.records.empty());

  import_all(breaker, found({rec("192.0.2.1"), rec("2001:db8::/32")}));
  const BreakerState state = breaker.snapshot();
  EXPECT_EQ(state.imported_at, (std::map<std::string, std::string>{{"192.0.2.1", "2025-03-01T11:30:00+00:00"}}));
  EXPECT_TRUE(state.pending.contains("192.0.2.1"));
  EXPECT_TRUE(state.pending.contains("2001:db8::/32"));
  EXPECT_FALSE(state.pending.contains("2001:db8::1")) << "its file is gone";
}

TEST_F(BreakerTest, TrackedImportsAreCappedByRecencyAndPrunedByAgeWithoutACompleteRead) {
  // Passes are driven directly here, so disabled sync does not stop them. The tracked sets are
  // capped at three addresses.
  configure("propagation_enabled: true\nfleet_sync:\n  enabled: false\n  max_age_hours: 2\n"
            "  max_tracked_imports: 3\n");
  CircuitBreaker breaker = make();
  const auto rec = [](std::string ip, std::string ts = "2025-03-01T11:30:00+00:00") {
    return FleetRecord{std::move(ip), "web-2", "multi_host", std::move(ts)};
  };
  // Incomplete reads only (a directory past its entry limit): nothing is "gone".
  import_all(breaker, found({rec("192.0.2.1"), rec("192.0.2.2")}, false));
  import_all(breaker, found({rec("192.0.2.3")}, false));
  // 192.0.2.1 is seen again, so 192.0.2.2 is the least recently seen.
  import_all(breaker, found({rec("192.0.2.1"), rec("192.0.2.4")}, false));
  BreakerState state = breaker.snapshot();
  EXPECT_EQ(state.imported, (std::set<std::string>{"192.0.2.1", "192.0.2.3", "192.0.2.4"}));
  EXPECT_EQ(state.imported_at.size(), 3u);
  EXPECT_EQ(state.imported_hosts.size(), 3u);
  EXPECT_EQ(state.pending.size(), 3u);
  EXPECT_FALSE(state.pending.contains("192.0.2.2"));

  // A local pending entry outlasts fleet-only ones under the cap.
  breaker.check("198.51.100.7");
  import_all(breaker, found({rec("192.0.2.5")}, false));
  state = breaker.snapshot();
  EXPECT_TRUE(state.pending.contains("198.51.100.7"));
  EXPECT_LE(state.pending.size(), 3u);

  // Past max_age_hours the files would be refused as too old: their marks go, even though
  // no read was ever complete. The local entry stays; the record of what was imported
  // keeps to the cap, least recently seen out first.
  clock.advance(std::chrono::hours(3));
  import_all(breaker, found({rec("192.0.2.9", "2025-03-01T14:30:00+00:00")}, false));
  state = breaker.snapshot();
  EXPECT_EQ(state.imported_at, (std::map<std::string, std::string>{{"192.0.2.9", "2025-03-01T14:30:00+00:00"}}));
  EXPECT_EQ(state.imported, (std::set<std::string>{"192.0.2.4", "192.0.2.5", "192.0.2.9"}));
  EXPECT_EQ(state.pending.size(), 2u);
  // Pending keeps the local entry and .9; the aged fleet entries are gone.
  EXPECT_TRUE(state.pending.contains("198.51.100.7"));
}

TEST_F(BreakerTest, ReadFleetUsesTheConfiguredDirectoryAndOwnHost) {
  configure(fleet_config() + "  max_age_hours: 2\n");
  CircuitBreaker breaker = make();
  const auto write = [&](std::string_view ip, std::string_view host, std::string_view ts) {
    dir.write("fleet/" + fleet_file_name(ip),
              nlohmann::json({{"host", host}, {"ip", ip}, {"permanent", true}, {"rule", "multi_host"},
                              {"timestamp", ts}, {"ttl", -1}})
                  .dump(2));
  };
  write("192.0.2.1", "web-2", "2025-03-01T11:00:00+00:00");
  write("192.0.2.2", "web-1", "2025-03-01T11:00:00+00:00");
  // Stamped three hours before the start, past the two-hour maximum.
  write("192.0.2.3", "web-2", "2025-03-01T09:00:00+00:00");
  const FleetImport got = breaker.read_fleet();
  ASSERT_EQ(got.records.size(), 1u);
  EXPECT_EQ(got.records[0].ip, "192.0.2.1");
  // The summary lists reasons in a fixed order rather than by file, while skipped_files names each
  // file with its reason in name order.
  EXPECT_EQ(got.skip_summary(), "too_old=1, own_host=1");
  EXPECT_EQ(got.skipped_files, (std::vector<SkippedFile>{{"192.0.2.2.json", SkipReason::OwnHost},
                                                          {"192.0.2.3.json", SkipReason::TooOld}}));

  // A file of an address this host propagated is its own: skipped unread, even when
  // someone damaged it, so no warning ever names it.
  ASSERT_TRUE(breaker.approve("192.0.2.7"));
  dir.write("fleet/192.0.2.7.json", "{ damaged");
  const FleetImport again = breaker.read_fleet();
  // The damaged file of an own approval adds no skip and no record.
  EXPECT_EQ(again.skip_summary(), "too_old=1, own_host=1");
  EXPECT_EQ(again.records.size(), 1u);

  // A quoted "true" is a string, not a boolean, so the config is refused and read_fleet reports an
  // error.
  configure("fleet_sync:\n  enabled: \"true\"\n");
  EXPECT_TRUE(make().read_fleet().error);
}

}  // namespace
}  // namespace quellis
