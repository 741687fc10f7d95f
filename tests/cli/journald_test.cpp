#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "cli/handlers.hpp"
#include "common/command_runner.hpp"
#include "support/temp_dir.hpp"

namespace quellis::cli {
namespace {

TEST(JournaldCommandTest, ReportsSystemdAndThePositionFileWithoutRunningJournalctl) {
  const std::string sep(60, '=');
  const std::string head = sep + "\n  Quellis v3.9.8 - Journald Collector\n" + sep +
                           "\n  Available:      {avail}\n  Services:       sshd, sudo\n  Cursor file:    {cursor}\n" +
                           sep + "\n  {verdict}\n" + sep + "\n";
  struct Case {
    std::string_view name;
    bool systemd;
    bool cursor_file;
    std::string avail;
    bool cursor_exists;
    std::string verdict;
  };
  const Case cases[] = {
      {"systemd with position file", true, true, "Yes", true, "[OK] Journald ready for collection"},
      {"systemd without position file", true, false, "Yes", false, "[OK] Journald ready for collection"},
      {"no systemd, position file present", false, true, "No (systemd not running)", true,
       "[WARN] Journald not available - using file collectors"},
      {"no systemd, no position file", false, false, "No (systemd not running)", false,
       "[WARN] Journald not available - using file collectors"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    if (c.systemd) {
      std::filesystem::create_directories(dir.path() / "run/systemd/system");
    }
    const auto cursor = dir.path() / "var/lib/quellis/journald_cursor.json";
    if (c.cursor_file) {
      dir.write("var/lib/quellis/journald_cursor.json", "{}");
    }
    const Root root(dir.path());
    RecordingCommandRunner runner;
    FakeClock clock;
    std::ostringstream out;
    std::ostringstream err;
    CommandContext ctx{root, runner, clock, out, err};

    const auto status = cmd_journald(JournaldArgs{}, ctx);

    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    std::string want = head;
    want.replace(want.find("{avail}"), 7, c.avail);
    want.replace(want.find("{cursor}"), 8, c.cursor_exists ? cursor.string() + " (exists)" : "Not yet created");
    want.replace(want.find("{verdict}"), 9, c.verdict);
    EXPECT_EQ(out.str(), want);
    EXPECT_EQ(err.str(), "");
    EXPECT_TRUE(runner.calls().empty());
  }
}

}  // namespace
}  // namespace quellis::cli
