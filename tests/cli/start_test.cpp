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
    runner.expect({"pgrep"}, RecordingCommandRunner::exit_code(1));
    log::init_logging(&log_out);
  }
  ~StartCommand() override {
    log::init_logging(nullptr);
    reset_signal_handlers();
  }

  Result<int> run(StartArgs args) {
    out.str("");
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
  EXPECT_EQ(run(StartArgs{}).value(), 1);
  EXPECT_EQ(out.str(), "[FAIL] Config not found: " + root.config_file().string() + "\n");

  const auto other = dir.path() / "other.yaml";
  EXPECT_EQ(run(StartArgs{other, "enforce"}).value(), 1);
  EXPECT_EQ(out.str(), "[FAIL] Config not found: " + other.string() + "\n");

  dir.write("etc/quellis/config.yaml", "mode: observe\nmode: enforce\n");
  const auto malformed = run(StartArgs{});
  ASSERT_FALSE(malformed.has_value());
  EXPECT_NE(malformed.error().message.find("duplicate field `mode`"), std::string::npos);
  EXPECT_EQ(out.str(), "");
}

TEST_F(StartCommand, RunsTheDaemonUntilSigtermAndReturnsZero) {
  dir.write("etc/quellis/config.yaml",
            "mode: observe\naudit: {path: " + (dir.path() / "audit.log").string() + "}\n"
            "collectors: [{path: " + (dir.path() / "app.log").string() + "}]\n");
  // Once the handlers are in place, a SIGTERM must end the daemon.
  std::thread stopper([] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    struct sigaction current {};
    while (std::chrono::steady_clock::now() < deadline) {
      ::sigaction(SIGTERM, nullptr, &current);
      if (current.sa_handler != SIG_DFL) {
        ::kill(::getpid(), SIGTERM);
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto status = run(StartArgs{std::nullopt, "enforce"});
  stopper.join();
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(out.str(), "Starting Quellis in enforce mode...\n");
  const std::string log = log::strip_ansi(log_out.str());
  EXPECT_NE(log.find(" INFO Signal handlers registered: SIGHUP=reload, SIGTERM/SIGINT=shutdown"), std::string::npos);
}

}  // namespace
}  // namespace quellis::cli
