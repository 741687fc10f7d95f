/*
 * Drives the egress command over a fake `/proc` tree. `connections()` installs TCP and UDP socket
 * tables plus three processes that own those sockets, and the baseline JSON lives under the fake
 * root. The tests cover which option wins when several are given, check violations against the
 * baseline and against an allow-list config, and learning with `--learn`. Learning writes a sorted
 * JSON snapshot, and a later status run reads it back. The last test shows that a failed save is
 * reported, exits with 1 and leaves no temporary file behind.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli/handlers.hpp"
#include "common/fs.hpp"
#include "common/report.hpp"
#include "egress/fake_proc.hpp"

namespace quellis::cli {
namespace {

using test::FakeProc;
using test::table_line;

// One separator line with its newline, used to build the expected screens.
const std::string SEP = std::string(SEPARATOR) + "\n";

class EgressCommandTest : public ::testing::Test {
 protected:
  Result<int> run(EgressArgs args) {
    out.str("");
    // The context's root is the fake tree, so every path the command reads or writes resolves
    // inside it.
    CommandContext ctx{fake.root(), runner, clock, out, err, true};
    return cmd_egress(args, ctx);
  }
  std::string baseline() {
    // A missing or unreadable baseline shows as "<missing>", so a test can tell absence apart from
    // empty content.
    auto t = read_file(fake.root().resolve("/var/lib/quellis/egress_baseline.json"));
    return t ? *t : "<missing>";
  }
  // nginx -> 1.1.1.1:443, backupd -> 8.8.8.8:53 over UDP, curl -> 9.9.9.9:80.
  void connections() {
    // The last field of each row is the socket inode; the `FakeProc::socket` entries below with
    // the same number tie each connection to its process.
    fake.table("tcp", {table_line("0200000A:9000", "01010101:01BB", "01", "11"),
                       table_line("0200000A:9002", "09090909:0050", "01", "13")});
    fake.table("udp", {table_line("0200000A:9001", "08080808:0035", "01", "12")});
    fake.process({"10", "nginx\n", {FakeProc::socket("11")}, {}, {}});
    fake.process({"20", "backupd\n", {FakeProc::socket("12")}, {}, {}});
    fake.process({"30", "curl\n", {FakeProc::socket("13")}, {}, {}});
  }

  FakeProc fake;
  FakeClock clock;
  RecordingCommandRunner runner;
  std::ostringstream out;
  std::ostringstream err;
};

TEST_F(EgressCommandTest, Screens) {
  connections();
  fake.write("var/lib/quellis/egress_baseline.json", R"({"backupd": ["1.1.1.1"], "cron": ["1.1.1.1"]})");
  struct Case {
    std::string_view name;
    EgressArgs args;
    std::string want;
  };
  const std::string status = SEP + "  Egress Monitor Status\n" + SEP + "  Deny: 16 | Allow: 18\n" +
                             "  Baseline: 2 processes, 2 IPs\n" + SEP;
  // The fields are status, alerts, check, learn. With no option the usage line goes to `out` and
  // the status is still 0. Status beats alerts, which beats check.
  const Case cases[] = {
      {"usage", {}, "Usage: quellis egress --status|--alerts|--check|--learn MINUTES\n"},
      {"status", {true, false, false, {}}, status},
      {"status wins over check", {true, true, true, {}}, status},
      {"alerts of a fresh monitor", {false, true, false, {}},
       SEP + "  Egress Alerts\n" + SEP + "  No alerts.\n" + SEP},
      {"alerts win over check", {false, true, true, {}},
       SEP + "  Egress Alerts\n" + SEP + "  No alerts.\n" + SEP},
      {"check", {false, false, true, {}},
       "[FAIL] 2 violation(s):\n  * nginx -> 1.1.1.1\n  * backupd -> 8.8.8.8\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run(c.args), 0);
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST_F(EgressCommandTest, CheckWithoutViolations) {
  // A fresh fixture has no connections and no baseline, so there is nothing to report.
  ASSERT_EQ(run({false, false, true, {}}), 0);
  EXPECT_EQ(out.str(), "[OK] No violations\n");
  // With nginx allowed and UDP monitoring off, the same connections as in `Screens` give no
  // violations.
  fake.write("etc/quellis/egress.yaml", "allow_egress: [nginx]\nudp_monitoring: false\n");
  connections();
  ASSERT_EQ(run({false, false, true, {}}), 0);
  EXPECT_EQ(out.str(), "[OK] No violations\n");
}

TEST_F(EgressCommandTest, LearnSavesTheSnapshot) {
  connections();
  // Zero minutes is accepted, and the snapshot is saved at once.
  ASSERT_EQ(run({false, false, false, 0u}), 0);
  EXPECT_EQ(out.str(), "[OK] Learning baseline for 0 minutes...\n");
  // The snapshot has keys sorted by process name and two-space indentation; curl has no entry in
  // it.
  EXPECT_EQ(baseline(), "{\n  \"backupd\": [\n    \"8.8.8.8\"\n  ],\n  \"nginx\": [\n    \"1.1.1.1\"\n  ]\n}\n");
  // Learning wins over every other option; the status then counts what was learned.
  ASSERT_EQ(run({true, true, true, 4294967295u}), 0);
  EXPECT_EQ(out.str(), "[OK] Learning baseline for 4294967295 minutes...\n");
  ASSERT_EQ(run({true, false, false, {}}), 0);
  EXPECT_NE(out.str().find("  Baseline: 2 processes, 2 IPs\n"), std::string::npos);
}

TEST_F(EgressCommandTest, LearnThatCannotSaveFails) {
  connections();
  fake.write("var/lib/quellis/egress_baseline.json", R"({"cron": ["1.1.1.1"]})");
  // The baseline path is taken by a directory: the replacement cannot be renamed over it.
  std::filesystem::remove(fake.root().resolve("/var/lib/quellis/egress_baseline.json"));
  // A directory now sits at the baseline path, with a child so that it is not empty.
  std::filesystem::create_directories(fake.root().resolve("/var/lib/quellis/egress_baseline.json/x"));
  ASSERT_EQ(run({false, false, false, 30u}), 1);
  const std::string path = fake.root().resolve("/var/lib/quellis/egress_baseline.json").string();
  // The failure goes to `out` with the resolved path and the OS error text, and the exit status is
  // 1.
  EXPECT_EQ(out.str(), "[FAIL] Could not write " + path + ": Is a directory (os error 21)\n");
  // The temporary file written before the rename must have been removed.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

}  // namespace
}  // namespace quellis::cli
