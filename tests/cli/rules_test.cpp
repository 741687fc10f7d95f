/*
 * Drives the rules command through its reload, list and validate paths against a temporary root
 * whose configuration points the rules directory into that root. Each test writes rule files, pid
 * files or a /proc entry under the root, calls run, and compares the exact text written to out
 * together with the status. A Result without a value stands for a configuration error, which is
 * distinct from a status of 1.
 */
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/handlers.hpp"
#include "common/child_process.hpp"
#include "common/report.hpp"
#include "support/temp_dir.hpp"

namespace quellis::cli {
namespace {

// Banner line that opens and closes the list report, kept as a string so it can be concatenated
// into the expected output.
const std::string SEP(SEPARATOR);

class RulesCommand : public ::testing::Test {
 protected:
  // Points paths.rules at rules.d inside the temporary root, so list reads only the files these
  // tests write there.
  RulesCommand() {
    dir.write("etc/quellis/config.yaml",
              "paths:\n  rules: " + (dir.path() / "rules.d").string() + "\n");
  }

  // Resets out but not err before building the context, so each comparison of out sees only the
  // latest command's output.
  Result<int> run(RulesArgs args) {
    out.str("");
    CommandContext ctx{root, runner, clock, out, err, true};
    return cmd_rules(args, ctx);
  }

  test::TempDir dir;
  Root root{dir.path()};
  RecordingCommandRunner runner;
  SystemClock clock;
  std::ostringstream out, err;
};

// Each case spawns a real sleep process, writes its pid into the new location, the old one, both
// or neither, and gives it a comm entry under the root. A valid pid is a positive decimal that
// fits in 32 bits, may carry surrounding white space and a leading plus, and has nothing after it.
// The new file is tried first, and a broken one falls back to the old. The pid's comm must also
// read quellis.
TEST_F(RulesCommand, ReloadSignalsOnlyAValidPidOfAQuellisProcessFromEitherPidFile) {
  // A stand-in daemon: SIGHUP ends it, which shows that the signal went there. The root's
  // /proc holds its command name as the kernel would show it.
  const std::string NEW = "run/quellis/quellis.pid";
  const std::string OLD = "var/run/quellis.pid";
  struct Case {
    std::string_view name;
    std::optional<std::string> new_file, old_file;  // "{pid}" stands for the stand-in's id
    std::string comm;
    bool want_sent;
  };
  const std::vector<Case> cases = {
      {"plain", "{pid}\n", std::nullopt, "quellis\n", true},
      {"white space and a plus sign", "  +{pid} \n", std::nullopt, "quellis\n", true},
      {"zero", "0", std::nullopt, "quellis\n", false},
      {"negative", "-{pid}", std::nullopt, "quellis\n", false},
      {"not a number", "quellis", std::nullopt, "quellis\n", false},
      {"past 32 bits", "2147483648", std::nullopt, "quellis\n", false},
      {"trailing text", "{pid}abc", std::nullopt, "quellis\n", false},
      {"empty", "", std::nullopt, "quellis\n", false},
      {"only the old location", std::nullopt, "{pid}\n", "quellis\n", true},
      {"a broken new file falls back to the old", "0\n", "{pid}\n", "quellis\n", true},
      {"a reused pid: another program", "{pid}\n", "{pid}\n", "sleep\n", false},
      {"a pid without a process", "{pid}\n", std::nullopt, "", false},
      {"no file at all", std::nullopt, std::nullopt, "quellis\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh child for every case, since a delivered SIGHUP ends the previous one.
    auto child = ChildProcess::spawn({"sleep", "30"});
    ASSERT_TRUE(child.has_value());
    // Replaces only the first {pid}; no case text holds more than one.
    const auto with_pid = [&](std::string text) {
      if (const auto at = text.find("{pid}"); at != std::string::npos) {
        text.replace(at, 5, std::to_string(child->pid()));
      }
      return text;
    };
    // Clears the previous case's comm entry, which belongs to another pid and would otherwise
    // linger; an empty comm then leaves the pid with no process entry at all.
    std::filesystem::remove_all(dir.path() / "proc");
    if (!c.comm.empty()) dir.write(fmt::format("proc/{}/comm", child->pid()), c.comm);
    // Both pid files are removed first, so a case given nullopt really has no file at that
    // location.
    for (const auto& [file, text] : {std::pair{NEW, c.new_file}, std::pair{OLD, c.old_file}}) {
      std::filesystem::remove(dir.path() / file);
      if (text) dir.write(file, with_pid(*text));
    }
    const auto status = run(RulesArgs{std::nullopt, false, true, std::nullopt});
    ASSERT_TRUE(status.has_value());
    if (c.want_sent) {
      EXPECT_EQ(*status, 0);
      EXPECT_EQ(out.str(), fmt::format("[OK] Sent SIGHUP to PID {} - rules reloading\n", child->pid()));
      // sleep installs no SIGHUP handler, so the default action ends it and the wait status
      // reports that signal.
      const int ws = child->wait();
      EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGHUP) << ws;
    } else {
      EXPECT_EQ(*status, 1);
      EXPECT_EQ(out.str(), "[FAIL] No running quellis process found\n");
      // try_wait with no value means the child is still running, so no signal reached it.
      EXPECT_FALSE(child->try_wait().has_value());
    }
  }
}

// Four files: two enabled rules with different priorities, one disabled rule, and a correlation
// rule that lacks stages.
TEST_F(RulesCommand, ListShowsEnabledRulesByPriorityAndErrors) {
  dir.write("rules.d/a_ssh.yaml",
            "rule_id: ssh_bruteforce\npriority: 100\nwhen: {events: [auth_fail, invalid_user]}\n"
            "match: {threshold: 5, window: 5m}\nthen: {action: block, ttl: 1h}\n");
  dir.write("rules.d/b_scan.yaml",
            "rule_id: web_scan\npriority: 10\nwhen: {events: [web_scan]}\nmatch: {threshold: 5}\n"
            "then: {action: alert}\n");
  dir.write("rules.d/c_off.yaml",
            "rule_id: disabled_one\nenabled: false\nwhen: {events: [auth_fail]}\nmatch: {threshold: 1}\n"
            "then: {action: log}\n");
  dir.write("rules.d/d_chain.yaml", "rule_id: chain\ntype: correlation\n");
  // --reload given too: reload wins and nothing is listed.
  dir.write("run/quellis/quellis.pid", "0");
  // Reload and list are both set, and the pid file holds 0, so the reload failure line is the
  // whole output.
  EXPECT_EQ(run(RulesArgs{std::nullopt, true, true, std::nullopt}).value(), 1);
  EXPECT_EQ(out.str(), "[FAIL] No running quellis process found\n");

  const std::string chain = (dir.path() / "rules.d/d_chain.yaml").string();
  EXPECT_EQ(run(RulesArgs{std::nullopt, true, false, std::nullopt}).value(), 0);
  EXPECT_EQ(out.str(), SEP + "\n  Quellis v3.9.8 - Rules\n" + SEP + "\n"
                       "  Total: 3 rules loaded\n\n"
                       "  [ON] ssh_bruteforce (priority=100)\n"
                       "       Events: [\"auth_fail\", \"invalid_user\"]\n"
                       "       Threshold: 5 in 300s -> block for 3600s\n"
                       "  [ON] web_scan (priority=10)\n"
                       "       Events: [\"web_scan\"]\n"
                       "       Threshold: 5 in 60s -> alert for 1800s\n"
                       "  [FAIL] " + chain + ":1: sequence: a correlation rule needs a non-empty list of stages\n"
                       "  [FAIL] " + chain + ": not loaded\n" + SEP + "\n");

  // Files that do not load and durations that do not parse are listed as errors.
  dir.write("rules.d/e_bad.yaml", "rule_id: [\n");
  dir.write("rules.d/f_slow.yaml",
            "rule_id: slow\nwhen: {events: [auth_fail]}\nmatch: {threshold: 1}\nthen: {action: block, ttl: 5 minutes}\n");
  EXPECT_EQ(run(RulesArgs{std::nullopt, true, false, std::nullopt}).value(), 0);
  // Only the path and its colon are checked, because the parser's message text is not pinned here.
  EXPECT_NE(out.str().find("  [FAIL] " + (dir.path() / "rules.d/e_bad.yaml").string() + ":"), std::string::npos);
  EXPECT_NE(out.str().find("  [FAIL] " + (dir.path() / "rules.d/f_slow.yaml").string() +
                           ":4: then.ttl: \"5 minutes\" is not a duration"),
            std::string::npos)
      << out.str();
}

TEST_F(RulesCommand, ValidateJudgesTheNamedFileAndExitsOneOnAnyError) {
  const std::string sound = "rule_id: ssh\nwhen: {events: [auth_fail]}\nmatch: {threshold: 5}\nthen: {action: block}\n";
  const auto good = dir.write("valid.d/ssh.yaml", sound);
  // A file with no faults prints one line and exits 0, naming only the file and not its directory.
  EXPECT_EQ(run(RulesArgs{std::nullopt, false, false, good}).value(), 0);
  EXPECT_EQ(out.str(), "[OK] Rule valid: ssh.yaml\n");

  const auto chain = dir.write("warn.d/chain.yaml", "rule_id: chain\ntype: correlation\nsequence: []\n");
  EXPECT_EQ(run(RulesArgs{std::nullopt, false, false, chain}).value(), 1);
  EXPECT_EQ(out.str(), "[FAIL] Rule invalid: chain.yaml\n  - " + chain.string() +
                           ":3: sequence: a correlation rule needs a non-empty list of stages\n  - " +
                           chain.string() + ": not loaded\n");

  // A file that does not parse is never "valid": its parser message and line are shown.
  // Another file's fault in the same directory does not concern it.
  const auto broken = dir.write("mixed.d/broken.yaml", "rule_id: x\nwhen: {events: [a\n");
  const auto fine = dir.write("mixed.d/fine.yaml", sound);
  const auto slow = dir.write("mixed.d/slow.yaml",
                              "rule_id: slow\nwhen: {events: [auth_fail]}\nmatch: {threshold: 5, window: 10min}\n"
                              "then: {action: block}\n");
  EXPECT_EQ(run(RulesArgs{std::nullopt, false, false, broken}).value(), 1);
  EXPECT_EQ(out.str().rfind("[FAIL] Rule invalid: broken.yaml\n  - " + broken.string() + ":3: ", 0), 0u)
      << out.str();
  const std::string report = out.str();
  // Three newlines mean the header, the parser line and one more line, so slow.yaml's fault in the
  // same directory is not part of this report.
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 3);
  EXPECT_EQ(run(RulesArgs{std::nullopt, false, false, fine}).value(), 0);
  EXPECT_EQ(out.str(), "[OK] Rule valid: fine.yaml\n");
  // 10min is not one of the accepted duration forms, so the file is refused and also reported as
  // not loaded.
  EXPECT_EQ(run(RulesArgs{std::nullopt, false, false, slow}).value(), 1);
  EXPECT_EQ(out.str(), "[FAIL] Rule invalid: slow.yaml\n  - " + slow.string() +
                           ":3: match.window: \"10min\" is not a duration (a whole number of seconds, or with s, "
                           "m, h or d)\n  - " + slow.string() + ": not loaded\n");

  const auto missing = dir.path() / "nope.yaml";
  // A path that does not exist gets a single line and still exits 1.
  EXPECT_EQ(run(RulesArgs{std::nullopt, false, false, missing}).value(), 1);
  EXPECT_EQ(out.str(), "[FAIL] File not found: " + missing.string() + "\n");
}

TEST_F(RulesCommand, UsageAndConfigurationErrors) {
  // With no action chosen, the usage line is printed and the status is 0 rather than a failure.
  EXPECT_EQ(run(RulesArgs{}).value(), 0);
  EXPECT_EQ(out.str(), "Usage: quellis rules --reload|--list|--validate FILE\n");

  // A duplicated key makes the command return an error instead of a status, naming the second line
  // and the first one.
  dir.write("etc/quellis/config.yaml", "mode: a\nmode: b\n");
  const auto status = run(RulesArgs{std::nullopt, true, false, std::nullopt});
  ASSERT_FALSE(status.has_value());
  EXPECT_NE(status.error().message.find(":2: mode: given twice (first at line 1)"), std::string::npos);
}

}  // namespace
}  // namespace quellis::cli
