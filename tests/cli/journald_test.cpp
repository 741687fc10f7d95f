/*
 * Tests the journald status command against a temporary root, where its output depends on three
 * things: whether the systemd runtime directory exists, whether a position file exists and what
 * the configuration lists. No external command may run. Each case builds a fresh TempDir, a Root
 * over it, a recording runner, a fake clock and two string streams, then calls cmd_journald with
 * default arguments. The first test compares the whole banner through a template with
 * placeholders. The second splits the output into lines and checks only the services, matches and
 * verdict lines.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

#include "cli/handlers.hpp"
#include "common/command_runner.hpp"
#include "support/temp_dir.hpp"

namespace quellis::cli {
namespace {

// Four cases cover systemd present or absent crossed with a position file present or absent. The
// Available line and the verdict follow systemd alone, and the Cursor line follows the file alone.
TEST(JournaldCommandTest, ReportsSystemdAndThePositionFileWithoutRunningJournalctl) {
  const std::string sep(60, '=');
  // Template of the expected banner: {avail}, {cursor} and {verdict} are filled per case below,
  // and everything else must match byte for byte.
  const std::string head = sep + "\n  Quellis v3.9.8 - Journald Collector\n" + sep +
                           "\n  Available:      {avail}\n  Services:       sshd, sshd-session, sudo\n"
                           "  Matches:        _UID=0 _COMM=sshd + _UID=0 _COMM=sshd-session + _UID=0 _COMM=sudo\n"
                           "  Cursor file:    {cursor}\n" +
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
      // The presence of this directory under the root is what the command takes as systemd
      // running.
      std::filesystem::create_directories(dir.path() / "run/systemd/system");
    }
    // The journal's cursor is kept with the files' positions.
    const auto cursor = dir.path() / "var/lib/quellis/positions.json";
    if (c.cursor_file) {
      dir.write("var/lib/quellis/positions.json", "{}");
    }
    // The expected cursor line is the full path inside the temporary directory, so the command
    // resolves its fixed paths under this Root.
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
    // The lengths 7, 8 and 9 are those of "{avail}", "{cursor}" and "{verdict}", so each replace
    // swaps exactly its placeholder and nothing around it.
    want.replace(want.find("{avail}"), 7, c.avail);
    want.replace(want.find("{cursor}"), 8, c.cursor_exists ? cursor.string() + " (exists)" : "Not yet created");
    want.replace(want.find("{verdict}"), 9, c.verdict);
    EXPECT_EQ(out.str(), want);
    EXPECT_EQ(err.str(), "");
    // The report comes from the filesystem alone, so journalctl and every other command stay unrun
    // through the recording runner.
    EXPECT_TRUE(runner.calls().empty());
  }
}

// Systemd is present in every case, so only the configuration varies. Services and matches fall
// back to the defaults when there is no file, no collector list, journald disabled, or a file that
// fails to load.
TEST(JournaldCommandTest, ServicesAndVerdictFollowTheConfiguration) {
  const std::string sep(60, '=');
  struct Case {
    std::string_view name;
    std::optional<std::string> config;  // config.yaml content; nullopt: no file
    std::string services;
    std::vector<std::string> verdict;
    // Default match line, printed whenever the configuration yields no services; only the
    // enabled-collectors case overrides it.
    std::string matches = "_UID=0 _COMM=sshd + _UID=0 _COMM=sshd-session + _UID=0 _COMM=sudo";
  };
  const std::string ready = "[OK] Journald ready for collection";
  // In the collectors case, services are gathered in order across enabled collectors of either
  // type. The repeated sudo appears once and the disabled collector's mysql is left out, and each
  // service becomes one "_UID=0 _COMM=" term joined by " + ".
  const Case cases[] = {
      {"no configuration file", std::nullopt, "sshd, sshd-session, sudo", {ready}},
      {"no collectors listed", "mode: observe\n", "sshd, sshd-session, sudo", {ready}},
      {"services of the enabled collectors",
       "collectors:\n"
       "  - {type: journald, services: [sshd-session, sudo]}\n"
       "  - {type: file, path: /var/log/nginx/access.log, source_type: web, services: [nginx, sudo]}\n"
       "  - {type: file, path: /var/log/x.log, services: [mysql], enabled: false}\n",
       "sshd-session, sudo, nginx", {ready}, "_UID=0 _COMM=sshd-session + _UID=0 _COMM=sudo + _UID=0 _COMM=nginx"},
      {"journald turned off",
       "collectors:\n  - {type: journald, services: [sshd], enabled: false}\n", "sshd, sshd-session, sudo",
       {"[WARN] Journald disabled in config - using file collectors"}},
      {"configuration that does not load", "collectors: 7\n", "sshd, sshd-session, sudo",
       {"[WARN] Configuration not loaded: ", ready}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::filesystem::create_directories(dir.path() / "run/systemd/system");
    if (c.config) {
      dir.write("etc/quellis/config.yaml", *c.config);
    }
    const Root root(dir.path());
    RecordingCommandRunner runner;
    FakeClock clock;
    std::ostringstream out;
    std::ostringstream err;
    CommandContext ctx{root, runner, clock, out, err};

    ASSERT_EQ(cmd_journald(JournaldArgs{}, ctx).value_or(-1), 0);

    std::istringstream lines(out.str());
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    // Layout: 0 separator, 1 title, 2 separator, 3 Available, 4 Services, 5 Matches, 6 Cursor, 7
    // separator, then verdict lines and a closing separator. Nine lines would leave no verdict,
    // which the size check below then rejects.
    ASSERT_GE(got.size(), 9u);
    EXPECT_EQ(got[4], "  Services:       " + c.services);
    EXPECT_EQ(got[5], "  Matches:        " + c.matches);
    EXPECT_EQ(got[7], sep);
    // Everything between the separator after the cursor line and the final separator counts as
    // verdict, so a load warning adds a line here.
    const std::vector<std::string> verdict(got.begin() + 8, got.end() - 1);
    ASSERT_EQ(verdict.size(), c.verdict.size());
    for (std::size_t i = 0; i < verdict.size(); ++i) {
      // rfind from position 0 is a prefix test: the load warning is followed by an error text the
      // test does not pin down, so only its start is compared.
      EXPECT_EQ(verdict[i].rfind("  " + c.verdict[i], 0), 0u) << verdict[i];
    }
    EXPECT_EQ(got.back(), sep);
    EXPECT_TRUE(runner.calls().empty());
  }
}

}  // namespace
}  // namespace quellis::cli
