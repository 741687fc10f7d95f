/*
 * Exercises the command runners through real child processes and through a scripted fake. A table
 * of real programs checks how run_command turns each outcome (success, non-zero exit, death by
 * signal, failure to start) into either a result with the captured stdout or one error message.
 * That message holds the label, the wait status, the trimmed stderr and the argv. Direct
 * SystemCommandRunner::run calls check large output on both streams, that a timeout kills and
 * reaps the child, and that a long timeout leaves a fast command alone. RecordingCommandRunner is
 * checked for argv and timeout recording and for replies chosen by the argv a call begins with.
 */
#include "common/command_runner.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "process_test_support.hpp"

namespace quellis {
namespace {

using namespace std::chrono_literals;

TEST(RunCommand, OutcomesOfRealProcesses) {
  // One real run: program and args go to run_command under the label "probe"; error holds the
  // exact expected message, and stdout_text is the expected capture when the run succeeds.
  struct Case {
    std::string_view name;
    std::string program;
    std::vector<std::string> args;
    // Empty: success expected.
    std::string_view error;
    std::string_view stdout_text;
  };
  // The expected messages show the format: the program is printed bare, the remaining argv as a
  // bracketed list of double-quoted strings with each backslash doubled. A program that cannot
  // start reads "failed to execute" with the OS error text and code instead of an exit status,
  // whether it was given as a path or looked up on PATH.
  const Case cases[] = {
      {"true succeeds", "/bin/true", {}, "", ""},
      {"output is captured", "/bin/echo", {"hello", "world"}, "", "hello world\n"},
      {"false fails with its code", "/bin/false", {}, "probe failed: exit=exit status: 1, stderr='' (cmd=/bin/false [])", ""},
      {"stderr is trimmed of white space", "/bin/sh", {"-c", "printf '  \\t bad thing \\n\\n' >&2; exit 3"},
       "probe failed: exit=exit status: 3, stderr='bad thing' (cmd=/bin/sh [\"-c\", \"printf '  \\\\t bad thing \\\\n\\\\n' >&2; exit 3\"])", ""},
      {"invalid UTF-8 in stderr is replaced", "/bin/sh", {"-c", "printf 'bad \\377' >&2; exit 1"},
       "probe failed: exit=exit status: 1, stderr='bad \xEF\xBF\xBD' (cmd=/bin/sh [\"-c\", \"printf 'bad \\\\377' >&2; exit 1\"])", ""},
      {"killed by a signal", "/bin/sh", {"-c", "kill -TERM $$"},
       "probe failed: exit=signal: 15 (SIGTERM), stderr='' (cmd=/bin/sh [\"-c\", \"kill -TERM $$\"])", ""},
      {"missing program", "/nonexistent/nft", {"list", "tables"},
       "probe failed to execute: No such file or directory (os error 2) (cmd=/nonexistent/nft [\"list\", \"tables\"])", ""},
      {"missing program on PATH", "quellis-no-such-tool", {},
       "probe failed to execute: No such file or directory (os error 2) (cmd=quellis-no-such-tool [])", ""},
  };
  SystemCommandRunner runner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No timeout argument is passed; the recording test below shows run_command then hands the
    // runner a nullopt timeout.
    const auto result = run_command(runner, c.program, c.args, "probe");
    if (c.error.empty()) {
      // If the run fails unexpectedly, the streamed message shows which error came back.
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->stdout_text, c.stdout_text);
      EXPECT_FALSE(result->timed_out);
    } else {
      // ASSERT ends this case on a success value, so error() is only read on a failure.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.error);
    }
  }
}

TEST(SystemCommandRunner, LargeOutputOnBothStreamsIsCapturedInFull) {
  SystemCommandRunner runner;
  // More than a pipe buffer on each stream: a runner that drained one stream at a time
  // would deadlock here.
  const auto result = runner.run(
      {"sh", "-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; head -c 300000 /dev/zero"},
      30s);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->timed_out);
  // Stdout gets the two 300000-byte writes, 300000 + 300000 = 600000 bytes; stderr gets the 200000
  // in between.
  EXPECT_EQ(result->stdout_text.size(), 600000u);
  EXPECT_EQ(result->stderr_text.size(), 200000u);
  EXPECT_TRUE(wait_status_success(result->wait_status));
}

TEST(SystemCommandRunner, TimeoutKillsAndReapsTheChild) {
  SystemCommandRunner runner;
  // The shell prints its pid and becomes `sleep`, so the pid is the one to be killed.
  const auto result = runner.run({"sh", "-c", "echo $$; exec sleep 30"}, 200ms);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->timed_out);
  // After a timeout the wait status is the SIGKILL death, not an exit of the command's own.
  EXPECT_EQ(describe_wait_status(result->wait_status), "signal: 9 (SIGKILL)");
  // Output written before the kill is still returned with the timed-out result.
  const pid_t pid = test::leading_pid(result->stdout_text);
  ASSERT_GT(pid, 0) << result->stdout_text;
  // pid_gone holds only once even the zombie is gone, so this shows run waited for the child it
  // killed.
  EXPECT_TRUE(test::pid_gone(pid));
}

TEST(SystemCommandRunner, ATimeoutDoesNotCutAFastCommandShort) {
  SystemCommandRunner runner;
  const auto result = runner.run({"sh", "-c", "echo done"}, 30s);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->timed_out);
  EXPECT_EQ(result->stdout_text, "done\n");
  EXPECT_TRUE(wait_status_success(result->wait_status));
}

TEST(RunCommand, TimedOutCommandIsReportedAsKilled) {
  SystemCommandRunner runner;
  // A 100ms timeout against a 30-second sleep; the error message does not mention the timeout and
  // reads like any death by SIGKILL.
  const auto result = run_command(runner, "sleep", {"30"}, "slow", 100ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "slow failed: exit=signal: 9 (SIGKILL), stderr='' (cmd=sleep [\"30\"])");
}

TEST(RecordingCommandRunner, RecordsArgvAndAnswersFromScriptedReplies) {
  RecordingCommandRunner runner;
  // The add call below does not begin with "/usr/sbin/nft list", so it gets the empty-prefix reply
  // instead; the list call gets this one.
  runner.expect({"/usr/sbin/nft", "list"}, RecordingCommandRunner::exit_code(1, "Error: No such file or directory\n"));
  // An empty argv prefix matches any call.
  runner.expect({}, RecordingCommandRunner::ok("anything\n"));

  const auto added = run_command(runner, "/usr/sbin/nft", {"add", "table", "inet", "quellis"}, "nft add table");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->stdout_text, "anything\n");

  const auto listed = run_command(runner, "/usr/sbin/nft", {"list", "tables"}, "nft health check");
  ASSERT_FALSE(listed);
  // The scripted stderr loses its trailing newline in the message, as the stderr of real processes
  // does.
  EXPECT_EQ(listed.error().message,
            "nft health check failed: exit=exit status: 1, stderr='Error: No such file or directory' "
            "(cmd=/usr/sbin/nft [\"list\", \"tables\"])");

  // Unscripted calls succeed with empty output.
  EXPECT_TRUE(runner.run({"iptables", "-L", "quellis"}, 5s));

  // Scripted only after the -L call has run, so only the -N call can receive this reply.
  runner.expect({"iptables"}, RecordingCommandRunner::not_found());
  const auto missing = run_command(runner, "iptables", {"-N", "quellis"}, "iptables create chain");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "iptables create chain failed to execute: No such file or directory (os error 2) "
            "(cmd=iptables [\"-N\", \"quellis\"])");

  const std::vector<std::vector<std::string>> want = {
      {"/usr/sbin/nft", "add", "table", "inet", "quellis"},
      {"/usr/sbin/nft", "list", "tables"},
      {"iptables", "-L", "quellis"},
      {"iptables", "-N", "quellis"},
  };
  // calls() holds every argv in call order, program first, including the unscripted call.
  EXPECT_EQ(runner.calls(), want);
  const std::vector<std::optional<std::chrono::milliseconds>> timeouts = {std::nullopt, std::nullopt, 5s, std::nullopt};
  // Only the direct run call passed a timeout; each run_command call made without one is recorded
  // as nullopt.
  EXPECT_EQ(runner.timeouts(), timeouts);
}

}  // namespace
}  // namespace quellis
