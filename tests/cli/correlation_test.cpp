/*
 * Runs the correlation command against a temporary root whose config points the rules path at a
 * `rules.d` directory inside it. Each case rebuilds that directory from scratch and compares the
 * whole printed report, banner included. One test covers the fallbacks: a rule with no action
 * shows `alert`, and `then.action` is used when the top-level action is missing. A second test
 * checks that a config that fails to parse comes back as an error value.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "cli/handlers.hpp"
#include "common/report.hpp"
#include "support/temp_dir.hpp"

namespace quellis::cli {
namespace {

// The banner printed before every report; it is built from `SEPARATOR` and `VERSION`, so the
// expected text follows those constants.
const std::string HEAD = std::string(SEPARATOR) + "\n  Quellis v" + std::string(VERSION) +
                         " - Correlation Engine\n" + std::string(SEPARATOR) + "\n";

class CorrelationCommand : public ::testing::Test {
 protected:
  CorrelationCommand() {
    // The config names only the rules path, so the rules directory stays inside the temporary
    // tree.
    dir.write("etc/quellis/config.yaml", "paths:\n  rules: " + (dir.path() / "rules.d").string() + "\n");
  }

  Result<int> run(CorrelationArgs args = {}) {
    // The stream is cleared before each call so that `out` holds only this run's report.
    out.str("");
    CommandContext ctx{root, runner, clock, out, err, true};
    return cmd_correlation(args, ctx);
  }

  test::TempDir dir;
  Root root{dir.path()};
  RecordingCommandRunner runner;
  SystemClock clock;
  std::ostringstream out, err;
};

TEST_F(CorrelationCommand, ListsTheEnabledCorrelationRules) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string want;
  };
  // The same three lines appear when no file qualifies, whether the directory is missing or has no
  // enabled rule with a non-empty sequence.
  const std::string none =
      "  Rules loaded: 0\n  No correlation rules found.\n"
      "  To add correlation rules, create YAML files with type: correlation\n";
  // The third case writes the files out of name order. The report lists them as 10-scan, 20-brute,
  // 30-then, so files are read in name order. The fallbacks are shown by 10-scan, which has no
  // action and shows `alert`, and by 30-then, whose action comes from `then`.
  const std::vector<Case> cases = {
      {"no rules directory", {}, none},
      {"regular, disabled and sequence-less rules only",
       {{"a.yaml", "rule_id: regular\nwhen: {events: [auth_fail]}\n"},
        {"b.yaml", "rule_id: off\ntype: correlation\nenabled: false\nsequence: [{event: auth_fail}]\n"},
        {"c.yaml", "rule_id: empty\ntype: correlation\nsequence: []\n"}},
       none},
      {"in file order, with the action's fallbacks",
       {{"20-brute.yaml",
         "rule_id: brute_then_login\ntype: correlation\naction: block\nttl: 24h\nsequence:\n"
         "  - {event: auth_fail, count: 5, capture: {attacker: $source_ip}}\n"
         "  - {event: auth_success, within: 10m, from: $attacker}\n"},
        {"10-scan.yaml", "rule_id: scan_then_sqli\ntype: correlation\nsequence: [{event: web_scan}, {event: sql_injection}, {event: xss_attempt}]\n"},
        {"30-then.yaml", "rule_id: via_then\ntype: correlation\nthen: {action: log}\nsequence: [{event: sudo_fail}]\n"},
        {"40-off.yaml", "rule_id: off\ntype: correlation\nenabled: false\nsequence: [{event: auth_fail}]\n"}},
       "  Rules loaded: 3\n"
       "  [scan_then_sqli]\n    Stages: 3\n    Action: alert\n"
       "  [brute_then_login]\n    Stages: 2\n    Action: block\n"
       "  [via_then]\n    Stages: 1\n    Action: log\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is removed before each case so earlier files cannot leak in; the first case
    // then runs with no directory at all.
    std::filesystem::remove_all(dir.path() / "rules.d");
    for (const auto& [name, text] : c.files) dir.write("rules.d/" + name, text);
    const Result<int> status = run();
    ASSERT_TRUE(status.has_value()) << status.error().message;
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(out.str(), HEAD + c.want);
  }
}

TEST_F(CorrelationCommand, ConfigurationErrorIsTheCommandsError) {
  // `dir.write` returns the written path, which becomes the explicit config argument.
  const Result<int> status = run(CorrelationArgs{dir.write("broken.yaml", "paths: [unclosed\n")});
  ASSERT_FALSE(status.has_value());
  EXPECT_FALSE(status.error().message.empty());
  // The failure is reported only through the error value; nothing reaches `out`.
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace quellis::cli
