/*
 * Runs the verify command against a temporary root and checks the single line it prints and the
 * status it returns. The fixture writes a config whose audit path points at a log inside the temp
 * directory, and appends records to it through AuditLog with a fixed clock. Each case then edits
 * the log or the metadata file before calling run. The status shows whether the command itself
 * succeeded. The printed line and the returned number report what the check found.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>

#include "audit/audit_log.hpp"
#include "cli/handlers.hpp"
#include "common/command_runner.hpp"
#include "common/fs.hpp"
#include "common/time_text.hpp"
#include "support/temp_dir.hpp"

namespace quellis::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class VerifyCommandTest : public ::testing::Test {
 public:
  // Only the default config is written here, outside var, so wiping var between cases keeps the
  // config.
  VerifyCommandTest() {
    dir.write("etc/quellis/config.yaml", "audit:\n  path: " + log_path.string() + "\n");
  }

  Result<int> run(const VerifyArgs& args = {}) {
    // Clears earlier output so each call's expected line is compared alone.
    out.str("");
    CommandContext ctx{root, runner, clock, out, err};
    return cmd_verify(args, ctx);
  }

  void append(int n) {
    // Each call opens a fresh AuditLog, so records appended across calls continue one chain and
    // update the metadata file that the AuditLog writes.
    AuditLog log(log_path, root, clock);
    for (int i = 0; i < n; ++i) {
      log.append({{"type", "decision"}, {"decision", "block"}, {"ip", "203.0.113.9"}});
    }
  }

  test::TempDir dir;
  Root root{dir.path()};
  FakeClock clock{*parse_rfc3339("2025-03-01T14:00:00Z")};
  RecordingCommandRunner runner;
  std::ostringstream out;
  std::ostringstream err;
  fs::path log_path = dir.path() / "var/log/quellis/audit.log";
  fs::path meta_path() const { return dir.path() / "var/lib/quellis/audit_meta.json"; }
};

TEST_F(VerifyCommandTest, PrintsOneLineAndExitsByTheOutcome) {
  struct Case {
    std::string_view name;
    std::function<void(VerifyCommandTest&)> setup;
    std::string_view want_out;
    int want_status;
  };
  const Case cases[] = {
      {"no log", [](auto&) {}, "[OK] No audit log (0 entries)\n", 0},
      {"new log with one record", [](auto& t) { t.append(1); }, "[OK] Chain intact (1 entries)\n", 0},
      {"tampered second record",
       [](auto& t) {
         t.append(3);
         std::string text = *read_file(t.log_path);
         // Searching from the start of the second line makes the edit land in record 2, not record
         // 1, which holds the same IP text.
         const auto second = text.find('\n') + 1;
         // Eleven characters is the length of the IP text, so only its last digit changes and the
         // line keeps its length.
         text.replace(text.find("203.0.113.9", second), 11, "203.0.113.8");
         t.dir.write("var/log/quellis/audit.log", text);
       },
       "[FAIL] Line 2: Hash mismatch (TAMPERED) (1 entries)\n", 1},
      {"metadata ahead of the log",
       [](auto& t) {
         t.append(12);
         json meta = json::parse(*read_file(t.dir.path() / "var/lib/quellis/audit_meta.json"));
         // The log holds 12 records but the metadata now claims 15, so the expected line reports
         // 15 - 12 = 3 missing.
         meta["last_seq"] = 15;
         t.dir.write("var/lib/quellis/audit_meta.json", meta.dump());
       },
       "[FAIL] TRUNCATION DETECTED: 3 entries missing (expected seq 15, found 12) (12 entries)\n", 1},
      {"log one record ahead of its metadata (crash between the two writes)",
       [](auto& t) {
         // Meta is saved after 2 records and put back after a third, so it trails the log by
         // exactly 1, as after a crash between the log write and the meta write.
         t.append(2);
         const std::string meta = *read_file(t.meta_path());
         t.append(1);
         t.dir.write("var/lib/quellis/audit_meta.json", meta);
       },
       "[OK] Chain intact (log ahead of meta by 1 entries; meta updated) (3 entries)\n", 0},
      {"torn last line",
       [](auto& t) {
         t.append(3);
         t.dir.write("var/log/quellis/audit.log", *read_file(t.log_path) + R"({"type":"decision","ip":"203.0.)");
       },
       "[FAIL] Line 4: Torn write (incomplete last line) (3 entries)\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing var deletes both the log and the metadata, so no case sees what the one before it
    // wrote.
    fs::remove_all(dir.path() / "var");
    c.setup(*this);
    const auto status = run();
    ASSERT_TRUE(status.has_value()) << status.error().message;
    EXPECT_EQ(*status, c.want_status);
    EXPECT_EQ(out.str(), c.want_out);
  }
}

TEST_F(VerifyCommandTest, UsesTheGivenConfigurationFile) {
  append(2);
  const fs::path other_log = dir.path() / "elsewhere/audit.log";
  const fs::path other_config = dir.write("other.yaml", "audit:\n  path: " + other_log.string() + "\n");
  // The other config names a file that doesn't exist, so the two records in the default log are
  // ignored and the result is 'no log'.
  const auto status = run(VerifyArgs{other_config});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(out.str(), "[OK] No audit log (0 entries)\n");
}

TEST_F(VerifyCommandTest, MalformedConfigurationIsTheCommandsError) {
  // The unclosed flow sequence makes the YAML unparsable. The test expects an error result, not a
  // status, and no output.
  dir.write("etc/quellis/config.yaml", "audit: [unclosed\n");
  const auto status = run();
  ASSERT_FALSE(status.has_value());
  EXPECT_FALSE(status.error().message.empty());
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace quellis::cli
