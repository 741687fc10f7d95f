/*
 * Tests the `baseline` CLI command against a temporary root, a fake clock and a recording command
 * runner. The fixture's `run` builds a fresh `CommandContext` for each call, invokes
 * `cmd_baseline`, and returns whatever went to stdout. `save_state` writes a serialized state file
 * first, so status, export and import can be compared with known figures. After import, reset and
 * recompute, the on-disk state is checked to confirm it is left untouched. A final test runs the
 * real binary to confirm a non-UTF-8 path argument is passed through byte for byte.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "baseline/baseline_file.hpp"
#include "cli/handlers.hpp"
#include "common/child_process.hpp"
#include "common/fs.hpp"
#include "common/report.hpp"
#include "support/temp_dir.hpp"

namespace quellis::cli {
namespace {

using ::testing::HasSubstr;

const std::string SEP(SEPARATOR);
// Banner that every status report starts with, framed by the separator line.
const std::string HEAD = SEP + "\n  Quellis v3.9.8 - Baseline Status\n" + SEP + "\n";
const TimePoint T0{std::chrono::seconds(1740787200)};  // 2025-03-01T00:00:00Z

// The positional `BaselineArgs` fields are: status flag, export path, import path, reset flag and
// recompute flag. Each helper sets exactly one of them.
BaselineArgs status() { return {true, std::nullopt, std::nullopt, false, false}; }
BaselineArgs export_to(std::filesystem::path p) { return {false, std::move(p), std::nullopt, false, false}; }
BaselineArgs import_from(std::filesystem::path p) { return {false, std::nullopt, std::move(p), false, false}; }
BaselineArgs reset() { return {false, std::nullopt, std::nullopt, true, false}; }
BaselineArgs recompute() { return {false, std::nullopt, std::nullopt, false, true}; }

class BaselineCommandTest : public ::testing::Test {
 protected:
  std::string run(const BaselineArgs& args) {
    // Only stdout is cleared between runs; err keeps accumulating.
    out.str("");
    CommandContext ctx{root, runner, clock, out, err, true};
    const Result<int> r = cmd_baseline(args, ctx);
    // Even reported failures such as "[FAIL] Export failed" must come back as a successful result
    // with exit code 0, because this helper asserts both.
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(r.value_or(-1), 0);
    return out.str();
  }

  // 1..24 per hour: the figures show rounding both ways.
  void save_state() {
    // Field order is count, mean, stddev, min, max, then three percentiles and a time, as the
    // status output shows: the last two printed percentiles are P90 and P99. In the second metric,
    // a mean of 0.125 prints as 0.12, and range ends of 0.5 and 2.5 print as 0 and 2.
    BaselineStats s{24, 12.5, 6.922186, 1, 24, 13, 22, 24, T0};
    BaselineStats t{30, 0.125, 0, 0.5, 2.5, 1, 2, 2.5, T0};
    state_text = serialize_baseline_state({{"auth_fail_per_hour", s}, {"auth_fail_from_203.0.113.9", t}}, T0);
    dir.write("var/lib/quellis/baseline_state.json", state_text);
  }
  // The "<missing>" fallback makes a deleted state file fail the equality checks visibly instead
  // of comparing empty text.
  std::string state() { return read_file(root.state_file("baseline_state.json")).value_or("<missing>"); }

  test::TempDir dir;
  Root root{dir.path()};
  // One hour after T0, so timestamps the command writes (such as exported_at) can be told apart
  // from T0 stored in the state.
  FakeClock clock{T0 + std::chrono::hours(1)};
  RecordingCommandRunner runner;
  std::ostringstream out;
  std::ostringstream err;
  std::string state_text;
};

TEST_F(BaselineCommandTest, StatusWithoutStatistics) {
  EXPECT_EQ(run(status()), HEAD +
                               "  Status: No baselines computed yet\n"
                               "  Quellis collects data automatically during operation.\n" +
                               SEP + "\n");
}

TEST_F(BaselineCommandTest, StatusShowsTheSavedStatistics) {
  save_state();
  // Metrics are listed by name, not in insertion order: "auth_fail_from_..." sorts before
  // "auth_fail_per_hour".
  EXPECT_EQ(run(status()), HEAD +
                               "  Metrics: 2\n"
                               "\n"
                               "  auth_fail_from_203.0.113.9:\n"
                               "    Mean: 0.12 | StdDev: 0.00\n"
                               "    Range: 0 - 2\n"
                               "    P90: 2.00 | P99: 2.50\n"
                               "    Samples: 30\n"
                               "\n"
                               "  auth_fail_per_hour:\n"
                               "    Mean: 12.50 | StdDev: 6.92\n"
                               "    Range: 1 - 24\n"
                               "    P90: 22.00 | P99: 24.00\n"
                               "    Samples: 24\n" +
                               SEP + "\n");
}

TEST_F(BaselineCommandTest, TheFirstOptionGivenWins) {
  save_state();
  const auto file = dir.write("in.json", R"({"baselines": {}})");
  struct Case {
    std::string_view name;
    BaselineArgs args;
    std::string_view starts;
  };
  // Each case sets every later option too, so the precedence status > export > import > reset >
  // recompute is shown by which message begins the output.
  const std::vector<Case> cases = {
      {"status before export", {true, dir.path() / "x.json", file, true, true}, "===="},
      {"export before import", {false, dir.path() / "x.json", file, true, true}, "[OK] Baselines exported to "},
      {"import before reset", {false, std::nullopt, file, true, true}, "[OK] Imported 0 baselines from "},
      {"reset before recompute", {false, std::nullopt, std::nullopt, true, true}, "[OK] All baselines reset\n"},
      {"none: usage", {false, std::nullopt, std::nullopt, false, false},
       "Usage: quellis baseline --status|--export FILE|--import FILE|--reset|--recompute\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(run(c.args), ::testing::StartsWith(std::string(c.starts)));
  }
  // None of the five runs, including reset and the import, changed the stored state.
  EXPECT_EQ(state(), state_text);
}

TEST_F(BaselineCommandTest, ExportWritesTheNamedFileEvenWhenItIsNotUtf8) {
  save_state();
  // Byte 0xE9 makes the file name invalid UTF-8. The command must use it as raw bytes and echo it
  // through `native()` unchanged.
  const std::filesystem::path target = dir.path() / "base\xe9lines.json";  // Latin-1, not UTF-8
  EXPECT_EQ(run(export_to(target)), "[OK] Baselines exported to " + target.native() + "\n");
  const auto written = read_file(target);
  ASSERT_TRUE(written);
  // The exported file must be readable by the import parser and contain both saved metrics.
  const auto parsed = parse_baselines(*written, T0);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 2u);
  EXPECT_THAT(*written, HasSubstr(R"("exported_at": "2025-03-01T01:00:00+00:00")"));
  // Guards against the invalid byte being dropped, which would produce this name instead.
  EXPECT_FALSE(std::filesystem::exists("baselines.json"));

  // Writing into a directory that does not exist still ends with exit code 0. The OS error text is
  // reported on stdout.
  const std::string failed = run(export_to(dir.path() / "missing" / "out.json"));
  EXPECT_THAT(failed, ::testing::StartsWith("[FAIL] Export failed: "));
  EXPECT_THAT(failed, HasSubstr("No such file or directory"));
}

TEST_F(BaselineCommandTest, Import) {
  save_state();
  const auto no_baselines = dir.write("a.json", R"({"stats": {}})");
  const auto not_json = dir.write("b.json", "{");
  // "bad" lacks most statistics fields, so only the other two entries are counted as imported.
  const auto good = dir.write("c.json", R"({"baselines": {
      "auth_fail_per_hour": {"count": 1, "mean": 9, "stddev": 0, "min": 9, "max": 9, "p50": 9, "p90": 9, "p99": 9},
      "new_per_hour": {"count": 2, "mean": 1, "stddev": 0, "min": 1, "max": 1, "p50": 1, "p90": 1, "p99": 1},
      "bad": {"count": 1}}})");
  const auto missing = dir.path() / "none.json";
  EXPECT_EQ(run(import_from(missing)), "[FAIL] File not found: " + missing.native() + "\n");
  EXPECT_EQ(run(import_from(no_baselines)), "[FAIL] Import failed: No baselines\n");
  // The JSON parser's exception message is passed through verbatim after the prefix.
  EXPECT_THAT(run(import_from(not_json)), ::testing::StartsWith("[FAIL] Import failed: [json.exception.parse_error"));
  EXPECT_EQ(run(import_from(good)), "[OK] Imported 2 baselines from " + good.native() + "\n");
  // The import lived only in the command's own engine.
  EXPECT_EQ(state(), state_text);
  // Status reads the saved state again, so it still shows the two metrics from `save_state`.
  EXPECT_THAT(run(status()), HasSubstr("  Metrics: 2\n"));
}

TEST_F(BaselineCommandTest, ResetAndRecomputeEndWithTheCommand) {
  save_state();
  // Reset clears only the command's in-memory baselines; the state file and the next status are
  // unchanged.
  EXPECT_EQ(run(reset()), "[OK] All baselines reset\n");
  EXPECT_EQ(state(), state_text);
  EXPECT_THAT(run(status()), HasSubstr("  Metrics: 2\n"));
  // A fresh process has no observations: recompute keeps what was loaded.
  EXPECT_EQ(run(recompute()), "[OK] Baselines recomputed: 2 metrics\n");
  EXPECT_EQ(state(), state_text);
}

TEST(BaselineCommandBinary, ExportTakesANonUtf8ArgumentAsGiven) {
  const test::TempDir dir;
  const std::filesystem::path target = dir.path() / "out-\xff.json";
  SystemCommandRunner runner;
  // Runs the built executable rather than the handler, so argument decoding in `main` is covered.
  // The 20-second limit keeps a hung process from stalling the suite.
  const auto result = runner.run({QUELLIS_BINARY, "baseline", "--export", target.string()},
                                 std::chrono::seconds(20));
  ASSERT_TRUE(result) << result.error().describe();
  EXPECT_EQ(describe_wait_status(result->wait_status), "exit status: 0");
  // The 0xFF byte must survive into both the message and the created file name.
  EXPECT_EQ(result->stdout_text, "[OK] Baselines exported to " + target.string() + "\n");
  EXPECT_TRUE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace quellis::cli
