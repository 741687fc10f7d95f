/*
 * Runs the escalation command over a temporary root and checks the ledger JSON file at
 * `var/lib/quellis/escalation.json`. Status prints only the number of tracked addresses. Resetting
 * one address rewrites the ledger, but only when the address is in it. Reset-all always writes an
 * empty object. Without an option the command prints usage and exits with 2, and a save that fails
 * comes back as an error value, not as a status.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cli/handlers.hpp"
#include "common/fs.hpp"
#include "common/report.hpp"
#include "firewall/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quellis::cli {
namespace {

const std::string SEP(SEPARATOR);

class EscalationCommandTest : public ::testing::Test {
 protected:
  Result<int> run(EscalationArgs args) {
    out.str("");
    CommandContext ctx{root, runner, clock, out, err, true};
    return cmd_escalation(args, ctx);
  }

  // The path written here is the one `root.state_file("escalation.json")` reads back in
  // `ledger()`.
  void write_ledger(std::string_view text) { dir.write("var/lib/quellis/escalation.json", text); }
  std::string ledger() {
    auto text = read_file(root.state_file("escalation.json"));
    return text ? *text : "<missing>";
  }

  test::TempDir dir;
  Root root{dir.path()};
  FakeClock clock;
  RecordingCommandRunner runner;
  std::ostringstream out;
  std::ostringstream err;
  test::LogCapture logs;
};

TEST_F(EscalationCommandTest, StatusShowsOnlyTheCount) {
  // The version is written literally, so this expected banner must change with each release.
  const std::string head = SEP + "\n  Quellis v3.9.8 - Escalation Status\n" + SEP + "\n";
  // The fields are status, the address to reset, and reset-all.
  ASSERT_EQ(run({true, std::nullopt, false}), 0);
  EXPECT_EQ(out.str(), head + "  No escalation history.\n" + SEP + "\n");
  write_ledger(R"({"203.0.113.7":[1,2],"2001:db8::1":[3]})");
  ASSERT_EQ(run({true, std::nullopt, false}), 0);
  // The count is the number of top-level keys; the lengths of the arrays do not matter.
  EXPECT_EQ(out.str(), head + "  Tracked IPs: 2\n" + SEP + "\n");
}

TEST_F(EscalationCommandTest, ResetOneAddress) {
  write_ledger(R"({"203.0.113.7":[1,2], "2001:db8::1":[3]})");
  // Nothing to reset is not a success.
  ASSERT_EQ(run({false, "192.0.2.1", false}), 1);
  EXPECT_EQ(out.str(), "[WARN] IP 192.0.2.1 not in escalation history\n");
  EXPECT_EQ(ledger(), R"({"203.0.113.7":[1,2], "2001:db8::1":[3]})");  // not rewritten
  ASSERT_EQ(run({false, "203.0.113.7", false}), 0);
  EXPECT_EQ(out.str(), "[OK] Reset escalation for 203.0.113.7\n");
  // The rewritten ledger is compact JSON: the space after the comma in the input is gone.
  EXPECT_EQ(ledger(), R"({"2001:db8::1":[3]})");
}

TEST_F(EscalationCommandTest, ResetAll) {
  ASSERT_EQ(run({false, std::nullopt, true}), 0);
  EXPECT_EQ(out.str(), "[OK] Reset all escalation history (0 IPs cleared)\n");
  // Even with no ledger file, reset-all creates one holding `{}` and reports 0 cleared.
  EXPECT_EQ(ledger(), "{}");
  write_ledger(R"({"203.0.113.7":[1,2],"2001:db8::1":[3]})");
  ASSERT_EQ(run({false, std::nullopt, true}), 0);
  EXPECT_EQ(out.str(), "[OK] Reset all escalation history (2 IPs cleared)\n");
  EXPECT_EQ(ledger(), "{}");
}

TEST_F(EscalationCommandTest, WithoutAnOptionPrintsUsage) {
  // Exit status 2 with usage on the error stream, and no ledger file is created.
  ASSERT_EQ(run({false, std::nullopt, false}), 2);
  EXPECT_EQ(err.str(), "Usage: quellis escalation --status|--reset IP|--reset-all\n");
  EXPECT_EQ(ledger(), "<missing>");
}

TEST_F(EscalationCommandTest, AResetThatCannotBeSavedIsAnErrorNotOk) {
  // A plain file where the state directory should be makes the save fail with "Not a directory".
  dir.write("var/lib/quellis", "not a directory");
  const auto r = run({false, std::nullopt, true});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message, ::testing::HasSubstr("Not a directory"));
  // An unsaved reset prints no "[OK]" line; the error value is the only report.
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace quellis::cli
