/*
 * Tests the propagation command, which lists, approves or cancels pending addresses in the circuit
 * breaker state and lets fleet files block an unbanned address again. The fixture writes a
 * serialized BreakerState into the temporary state directory and runs cmd_propagation through a
 * fresh context with the clock fixed at START. It reads the state file back to see whether a run
 * changed it. In ApproveAndCancel the cases share one state file, so each depends on what the
 * earlier ones left.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "circuit_breaker/breaker_state.hpp"
#include "cli/handlers.hpp"
#include "common/fs.hpp"
#include "common/report.hpp"
#include "common/time_text.hpp"
#include "firewall/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quellis::cli {
namespace {

const std::string SEP(SEPARATOR);
const TimePoint START = *parse_rfc3339("2025-03-01T12:00:00Z");
// START as seconds since the epoch, the unit of the time stored in pending entries.
const double START_S = std::chrono::duration<double>(START.time_since_epoch()).count();

class PropagationCommandTest : public ::testing::Test {
 protected:
  Result<int> run(PropagationArgs args) {
    // Clears earlier output so each run's text is compared on its own; err is not cleared.
    out.str("");
    CommandContext ctx{root, runner, clock, out, err, true};
    return cmd_propagation(args, ctx);
  }
  void write_state(const BreakerState& state) {
    dir.write("var/lib/quellis/circuit_breaker.json", serialize_state(state));
  }
  std::string state_text() {
    auto text = read_file(root.state_file("circuit_breaker.json"));
    // A missing file reads as a marker text, so comparisons still notice the file appearing or
    // vanishing.
    return text ? *text : "<missing>";
  }

  test::TempDir dir;
  Root root{dir.path()};
  FakeClock clock{START};
  RecordingCommandRunner runner;
  std::ostringstream out;
  std::ostringstream err;
  test::LogCapture logs;
};

TEST_F(PropagationCommandTest, PendingShowsTheRemainingMinutesInShortestForm) {
  const std::string head = SEP + "\n  Pending Propagation\n" + SEP + "\n";
  // With no state file the listing is the header followed by None.
  ASSERT_EQ(run({true, std::nullopt, std::nullopt}), 0);
  EXPECT_EQ(out.str(), head + "  None.\n");

  BreakerState state;
  // Remaining time is five minutes less the entry's age. 90 s ago leaves 3.5, 60 s ago leaves 4,
  // printed without ".0", and 900 s ago is past the window, so it shows 0 rather than a negative.
  state.pending["192.0.2.1"] = {START_S - 90, 1, {"web-1"}};     // 3.5 left
  state.pending["192.0.2.2"] = {START_S - 60, 1, {"web-1"}};     // 4 left
  state.pending["2001:db8::9"] = {START_S - 900, 2, {"web-1"}};  // overdue: 0
  write_state(state);
  ASSERT_EQ(run({true, std::nullopt, std::nullopt}), 0);
  EXPECT_EQ(out.str(), head +
                           "  192.0.2.1 - 3.5m remaining\n"
                           "  192.0.2.2 - 4m remaining\n"
                           "  2001:db8::9 - 0m remaining\n");
}

TEST_F(PropagationCommandTest, ApproveAndCancel) {
  BreakerState state;
  state.pending["192.0.2.1"] = {START_S, 1, {"web-1"}};
  state.unbanned["203.0.113.9"] = {"2025-03-01T11:00:00+00:00", "web-2"};
  state.pending["198.51.100.7"] = {START_S, 1, {"web-1"}};
  write_state(state);
  const std::string before = state_text();

  struct Case {
    std::string_view name;
    PropagationArgs args;
    std::string want_out;
    bool state_changes;
    int status = 0;
  };
  const Case cases[] = {
      {"no option", {false, std::nullopt, std::nullopt}, "", false, 2},
      {"cancel of an address that is not pending", {false, std::nullopt, "192.0.2.7"},
       "[FAIL] Not found\n", false, 1},
      {"approve of an address that is not pending", {false, "192.0.2.7", std::nullopt}, "[FAIL] Not found\n",
       false, 1},
      {"pending wins over approve", {true, "192.0.2.7", std::nullopt},
       SEP + "\n  Pending Propagation\n" + SEP + "\n  192.0.2.1 - 5m remaining\n  198.51.100.7 - 5m remaining\n",
       false},
      {"cancel", {false, std::nullopt, "192.0.2.1"}, "[OK] Cancelled\n", true},
      {"approve", {false, "198.51.100.7", std::nullopt}, "[OK] Approved\n", true},
      {"reimport of an address not unbanned", {false, std::nullopt, std::nullopt, "198.51.100.8"},
       "[FAIL] Not found\n", false, 1},
      {"reimport", {false, std::nullopt, std::nullopt, "203.0.113.9"},
       "[OK] Fleet files may block 203.0.113.9 again\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prior = state_text();
    // No action gives status 2 and no text. An address the state does not hold gives 1 with
    // "[FAIL] Not found". With the pending flag set, the listing is shown and the approve is
    // ignored.
    ASSERT_EQ(run(c.args), c.status);
    EXPECT_EQ(out.str(), c.want_out);
    EXPECT_EQ(state_text() != prior, c.state_changes);
  }
  const BreakerState after = *parse_state(state_text());
  EXPECT_TRUE(after.pending.empty());
  EXPECT_TRUE(after.unbanned.empty());
  EXPECT_EQ(after.propagated, std::set<std::string>{"198.51.100.7"});
  // before was captured ahead of every case, so the state must differ overall.
  EXPECT_NE(before, state_text());
}

// A state directory that is not one: nothing can be looked up or saved, and nothing may
// claim to be approved.
TEST_F(PropagationCommandTest, AnApprovalThatCannotBeSavedIsNeverOk) {
  // A regular file stands where the state directory should be, so both reading and writing the
  // state fail.
  dir.write("var/lib/quellis", "not a directory");
  const auto r = run({false, "192.0.2.1", std::nullopt});
  // Either an error result or a nonzero status is accepted; only success is ruled out.
  EXPECT_TRUE(!r.has_value() || *r != 0);
  EXPECT_EQ(out.str().find("Approved"), std::string::npos) << out.str();
}

TEST_F(PropagationCommandTest, ApprovePublishesToTheFleetDirectory) {
  const auto fleet = dir.path() / "fleet";
  // Fleet sync is switched on with its directory inside the temporary root.
  dir.write("etc/quellis/circuit_breaker.yaml",
            fmt::format("fleet_sync:\n  enabled: true\n  directory: {}\n", fleet.string()));
  BreakerState state;
  state.pending["2001:db8::1"] = {START_S, 1, {"web-1"}};
  write_state(state);
  // Written as the operator might type it: canonicalised before it is looked up.
  ASSERT_EQ(run({false, "2001:DB8:0::1", std::nullopt}), 0);
  // The published file is named after the canonical address with each colon replaced by an
  // underscore, so "2001:db8::1" becomes "2001_db8__1".
  const auto text = read_file(fleet / "2001_db8__1.json");
  ASSERT_TRUE(text);
  // The published record names admin_override as its rule.
  EXPECT_NE(text->find(R"("rule": "admin_override")"), std::string::npos);
}

}  // namespace
}  // namespace quellis::cli
