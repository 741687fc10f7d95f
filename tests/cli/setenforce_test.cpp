#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/grammar.hpp"
#include "cli/handlers.hpp"
#include "common/fs.hpp"
#include "support/temp_dir.hpp"

namespace quellis::cli {
namespace {

using R = RecordingCommandRunner;

constexpr std::string_view OBSERVE_FILE =
    "# comments survive the edit\n"
    "paths:\n"
    "  rules: /etc/quellis/rules.d\n"
    "mode: observe\n"
    "collectors:\n"
    "  - path: /var/log/auth.log\n"
    "    source_type: auth\n"
    "safety: {max_blocks_per_minute: 5}\n";

class Setenforce : public ::testing::Test {
 protected:
  int run(std::optional<std::string> mode, std::optional<std::filesystem::path> config = std::nullopt) {
    out.str("");
    CommandContext ctx{root, runner, clock, out, err, true};
    const auto status = cmd_setenforce(SetenforceArgs{std::move(config), std::move(mode)}, ctx);
    EXPECT_TRUE(status.has_value()) << status.error().message;
    return status.value_or(-1);
  }
  std::string config_text() const { return read_file(root.config_file()).value_or("<missing>"); }

  test::TempDir dir;
  Root root{dir.path()};
  R runner;
  SystemClock clock;
  std::ostringstream out, err;
};

TEST_F(Setenforce, ChangesOnlyTheModeLineKeepingCommentsAndLayout) {
  struct Case {
    std::string_view name;
    std::string_view file;
    std::string arg;
    std::string want_out;  // "{path}" stands for the configuration path
    std::string_view want_file;  // "" when the file must stay byte for byte
  };
  const std::vector<Case> cases = {
      {"1 enforces, mode keeps its place", OBSERVE_FILE, "1",
       "[OK] Mode changed: observe -> enforce\n  Config: {path}\n",
       "# comments survive the edit\npaths:\n  rules: /etc/quellis/rules.d\nmode: enforce\ncollectors:\n  - path: /var/log/auth.log\n"
       "    source_type: auth\nsafety: {max_blocks_per_minute: 5}\n"},
      {"the word enforce enforces", "mode: observe\n", "enforce",
       "[OK] Mode changed: observe -> enforce\n  Config: {path}\n", "mode: enforce\n"},
      {"the word observe observes", "mode: enforce\n", "observe",
       "[OK] Mode changed: enforce -> observe\n  Config: {path}\n", "mode: observe\n"},
      {"0 observes", "mode: enforce\naudit: {path: /tmp/a.log}\n", "0",
       "[OK] Mode changed: enforce -> observe\n  Config: {path}\n", "mode: observe\naudit: {path: /tmp/a.log}\n"},
      {"already enforcing", "mode: enforce\n# kept\n", "1", "Mode already set to enforce\n", ""},
      {"no mode key counts as observe", "paths:\n  rules: /r\n", "0", "Mode already set to observe\n", ""},
      {"a missing mode key is added last", "paths:\n  rules: /r\n", "1",
       "[OK] Mode changed: observe -> enforce\n  Config: {path}\n", "paths:\n  rules: /r\nmode: enforce\n"},
      {"a non-text mode counts as observe", "mode: [enforce, x]\n", "1",
       "[OK] Mode changed: observe -> enforce\n  Config: {path}\n", "mode: enforce\n"},
      {"a comment after the value stays", "# top\nmode: observe   # was observe\n\n# end\n", "1",
       "[OK] Mode changed: observe -> enforce\n  Config: {path}\n", "# top\nmode: enforce   # was observe\n\n# end\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write("etc/quellis/config.yaml", c.file);
    EXPECT_EQ(run(c.arg), 0);
    std::string want_out = c.want_out;
    if (const auto at = want_out.find("{path}"); at != std::string::npos) {
      want_out.replace(at, 6, path.string());
      // No runtime state on this root: no daemon to tell.
      want_out += "[WARN] Daemon not running; the mode applies at its next start\n";
    }
    EXPECT_EQ(out.str(), want_out);
    EXPECT_EQ(config_text(), c.want_file.empty() ? std::string(c.file) : std::string(c.want_file));
  }
  EXPECT_TRUE(runner.calls().empty());  // the daemon is told by a signal, not through systemctl
}

TEST_F(Setenforce, UsageMissingFileAndErrors) {
  EXPECT_EQ(run("1"), 1);
  EXPECT_EQ(out.str(), "[FAIL] Config not found: " + root.config_file().string() + "\n");

  dir.write("etc/quellis/config.yaml", "mode: observe\n");
  EXPECT_EQ(run(std::nullopt), 0);
  EXPECT_EQ(out.str(), "Usage: quellis setenforce <0|1>\n  0 = observe (permissive)\n  1 = enforce (enforcing)\n");

  const auto other = dir.write("other.yaml", "mode: [observe\n");
  CommandContext ctx{root, runner, clock, out, err, true};
  const auto malformed = cmd_setenforce(SetenforceArgs{other, "1"}, ctx);
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(read_file(other).value(), "mode: [observe\n");

  // An alias inside its own anchor is refused before anything walks it.
  const auto cyclic = dir.write("cyclic.yaml", "paths: &p\n  rules: *p\n");
  const auto refused = cmd_setenforce(SetenforceArgs{cyclic, "1"}, ctx);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "config.yaml:2: alias refers to an enclosing anchor (a cycle)");
  EXPECT_EQ(read_file(cyclic).value(), "paths: &p\n  rules: *p\n");
}

TEST_F(Setenforce, RefusesAnyOtherModeAsAUsageErrorAndLeavesTheFileAlone) {
  // Each of these once switched the daemon to enforce.
  const std::string_view args[] = {"2", "yes", "Enforce", "OBSERVE", "observe ", " 1", "01", "", "permissive"};
  for (const bool config_exists : {true, false}) {
    if (config_exists) {
      dir.write("etc/quellis/config.yaml", "mode: observe\n");
    }
    for (const std::string_view arg : args) {
      SCOPED_TRACE(fmt::format("'{}', config exists: {}", arg, config_exists));
      err.str("");
      EXPECT_EQ(run(std::string(arg)), EXIT_USAGE);
      EXPECT_EQ(out.str(), "");
      EXPECT_EQ(err.str(), fmt::format("error: invalid mode '{}': expected 0, observe, 1 or enforce\n\n"
                                       "Usage: quellis setenforce <0|1>\n  0 = observe (permissive)\n"
                                       "  1 = enforce (enforcing)\n",
                                       arg));
      EXPECT_EQ(config_text(), config_exists ? "mode: observe\n" : "<missing>");
    }
    std::filesystem::remove(root.config_file());
  }
  EXPECT_TRUE(runner.calls().empty());
}

TEST_F(Setenforce, KeepsPermissionsAndWritesThroughASymlink) {
  const auto real = dir.write("srv/quellis.yaml", "mode: observe\n");
  ::chmod(real.c_str(), 0600);
  std::filesystem::create_directories(dir.path() / "etc/quellis");
  std::filesystem::create_symlink(real, root.config_file());
  EXPECT_EQ(run("1"), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(root.config_file()));
  EXPECT_EQ(read_file(real).value(), "mode: enforce\n");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The daemon is found through its runtime state and told by SIGHUP; a stale state (the pid
// now belongs to another process start) gets no signal.
TEST_F(Setenforce, TellsTheRunningDaemonBySighup) {
  struct Case {
    std::string_view name;
    std::string_view state_ticks;  // start ticks the state file records; "" for an unreadable file
    std::string want_tail;
    int want_status;
    bool signalled;
  };
  const Case cases[] = {
      {"running daemon", "555", "[OK] Sent SIGHUP to the daemon (PID {pid}): it now reloads the mode\n", 0, true},
      {"pid reused by another process", "556", "[WARN] Daemon not running; the mode applies at its next start\n", 0,
       false},
      {"unreadable state", "", "[FAIL] Daemon not told: ", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A stand-in for the daemon: a child that SIGHUP ends.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::pause();
      ::_exit(0);
    }
    const std::string pid = std::to_string(child);
    dir.write("proc/" + pid + "/stat", pid + " (quellis) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 555 0\n");
    dir.write("run/quellis/state.json",
              c.state_ticks.empty()
                  ? std::string("{")
                  : fmt::format(R"({{"pid": {}, "start_ticks": {}, "started_at": "", "mode": "observe",
                     "mode_source": "config", "config_path": "", "rules_loaded": 0, "collectors": [],
                     "updated_at": "", "counters": {{"lines_read": {{}}, "events": {{}}, "decisions": {{}},
                     "blocks_applied": 0, "blocks_failed": 0, "blocks_rate_limited": 0, "lines_dropped": 0}}}})",
                                pid, c.state_ticks));
    const auto path = dir.write("etc/quellis/config.yaml", "mode: observe\n");
    EXPECT_EQ(run("1"), c.want_status);
    std::string tail = c.want_tail;
    if (const auto at = tail.find("{pid}"); at != std::string::npos) tail.replace(at, 5, pid);
    const std::string head = "[OK] Mode changed: observe -> enforce\n  Config: " + path.string() + "\n";
    EXPECT_EQ(out.str().substr(0, head.size() + tail.size()), head + tail);
    if (!c.signalled) ::kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), c.signalled ? SIGHUP : SIGTERM);
  }
}

}  // namespace
}  // namespace quellis::cli
