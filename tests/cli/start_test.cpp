/*
 * Tests the start command against a temporary root: a missing or malformed configuration, typos in
 * strict files, a start with no rules, and a real start that runs until SIGTERM. Each test goes
 * through run, which builds a CommandContext over the fixture's root, recording runner, clock and
 * streams and clears out first, so every check sees only the latest command's output. The fixture
 * sends log output into log_out so log lines can be searched. Its destructor restores logging and
 * signal handlers, so the next test starts with defaults.
 */
#include <signal.h>

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli/handlers.hpp"
#include "common/log.hpp"
#include "daemon/signals.hpp"
#include "support/temp_dir.hpp"

namespace quellis::cli {
namespace {

using namespace std::chrono_literals;

class StartCommand : public ::testing::Test {
 protected:
  StartCommand() {
    // Any pgrep the command runs gets exit code 1, which is pgrep's answer when no process
    // matches.
    runner.expect({"pgrep"}, RecordingCommandRunner::exit_code(1));
    log::init_logging(&log_out);
  }
  ~StartCommand() override {
    log::init_logging(nullptr);
    // A handler left installed by the daemon test would outlive it, and the stopper thread below
    // relies on SIGTERM starting at SIG_DFL.
    reset_signal_handlers();
  }

  Result<int> run(StartArgs args) {
    out.str("");
    // The final true runs the command as root.
    CommandContext ctx{root, runner, clock, out, err, true};
    return cmd_start(args, ctx);
  }

  test::TempDir dir;
  Root root{dir.path()};
  RecordingCommandRunner runner;
  SystemClock clock;
  std::ostringstream out, err, log_out;
};

TEST_F(StartCommand, RefusesAMissingConfigurationAndReportsAMalformedOne) {
  // No file at the default path is an exit status of 1 with a [FAIL] line, not an error result.
  EXPECT_EQ(run(StartArgs{}).value(), 1);
  EXPECT_EQ(out.str(), "[FAIL] Config not found: " + root.config_file().string() + "\n");

  const auto other = dir.path() / "other.yaml";
  // An explicit path is the one named, and a valid mode does not get past the missing file.
  EXPECT_EQ(run(StartArgs{other, "enforce"}).value(), 1);
  EXPECT_EQ(out.str(), "[FAIL] Config not found: " + other.string() + "\n");

  dir.write("etc/quellis/config.yaml", "mode: observe\nmode: enforce\n");
  const auto malformed = run(StartArgs{});
  ASSERT_FALSE(malformed.has_value());
  EXPECT_NE(malformed.error().message.find(":2: mode: given twice"), std::string::npos);
  EXPECT_EQ(out.str(), "");
}

// A typo never becomes a guess: the mode, the other strict files, and a start with no rule.
TEST_F(StartCommand, RefusesFaultyFilesAndAStartWithoutRules) {
  // Built here and used from the second case on, so the later configurations load.
  const std::string audit = "audit: {path: " + (dir.path() / "audit.log").string() + "}\n";
  dir.write("etc/quellis/config.yaml", "mode: enforcing\n");
  const auto guessed = run(StartArgs{});
  ASSERT_FALSE(guessed.has_value());
  EXPECT_NE(guessed.error().message.find("config.yaml:1: mode: \"enforcing\" is not one of observe, enforce; "
                                         "did you mean enforce?"),
            std::string::npos)
      << guessed.error().message;

  dir.write("etc/quellis/config.yaml", "mode: observe\n" + audit);
  // The override is checked on its own, and its error names the flag rather than a file and line.
  const auto overridden = run(StartArgs{std::nullopt, "enforcing"});
  ASSERT_FALSE(overridden.has_value());
  EXPECT_EQ(overridden.error().message, "--mode: \"enforcing\" is not one of observe, enforce; did you mean enforce?");

  // A misspelt key in egress.yaml gives a [FAIL] line and exit 1, with the closest known key
  // suggested.
  dir.write("etc/quellis/egress.yaml", "deny_egres: [backupd]\n");
  EXPECT_EQ(run(StartArgs{}).value(), 1);
  EXPECT_EQ(out.str(), "[FAIL] " + root.resolve("/etc/quellis/egress.yaml").string() +
                           ":1: deny_egres: unknown key; did you mean deny_egress?\n");
  std::filesystem::remove(root.resolve("/etc/quellis/egress.yaml"));

  // No paths section: no rules directory, so nothing could ever be detected.
  EXPECT_EQ(run(StartArgs{}).value(), 1);
  // The gap between "from" and ":" is the empty rules directory.
  EXPECT_NE(log::strip_ansi(log_out.str()).find(" ERROR No rule loaded from : refusing to start"), std::string::npos)
      << log_out.str();
}

TEST_F(StartCommand, RunsTheDaemonUntilSigtermAndReturnsZero) {
  dir.write("etc/quellis/rules.d/ssh.yaml",
            "rule_id: ssh\nwhen: {events: [auth_fail]}\nmatch: {threshold: 5}\nthen: {action: block}\n");
  dir.write("etc/quellis/config.yaml",
            "mode: observe\naudit: {path: " + (dir.path() / "audit.log").string() + "}\n"
            "paths: {rules: " + (dir.path() / "etc/quellis/rules.d").string() + "}\n"
            "collectors: [{path: " + (dir.path() / "app.log").string() + "}]\n");
  // Once the handlers are in place, a SIGTERM must end the daemon.
  std::thread stopper([] {
    // The deadline stops the thread if handlers never appear, so the join below cannot wait
    // forever.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    struct sigaction current {};
    while (std::chrono::steady_clock::now() < deadline) {
      ::sigaction(SIGTERM, nullptr, &current);
      // SIGTERM is sent only once a handler replaces SIG_DFL, because the default action would end
      // the whole test process.
      if (current.sa_handler != SIG_DFL) {
        ::kill(::getpid(), SIGTERM);
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto status = run(StartArgs{std::nullopt, "enforce"});
  // The thread is joined before any assertion can return early.
  stopper.join();
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(out.str(), "Starting Quellis in enforce mode...\n");
  const std::string log = log::strip_ansi(log_out.str());
  EXPECT_NE(log.find(" INFO Signal handlers registered: SIGHUP=reload, SIGTERM/SIGINT=shutdown"), std::string::npos);
}

}  // namespace
}  // namespace quellis::cli
