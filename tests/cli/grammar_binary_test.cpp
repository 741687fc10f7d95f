// The grammar as the installed program shows it: exit statuses and which stream gets what.
#include <gtest/gtest.h>

#include <chrono>

#include "common/child_process.hpp"
#include "common/command_runner.hpp"
#include "support/temp_dir.hpp"

namespace quellis {
namespace {

using namespace std::chrono_literals;

// One row per invocation: the arguments after the binary path, the exit status wanted, and the
// prefixes each stream must start with.
struct Case {
  std::string_view name;
  std::vector<std::string> args;
  int status;
  std::string_view stdout_starts;
  std::string_view stderr_starts;
};

// Runs the installed binary through `SystemCommandRunner` with a 20 second cap. A launch failure
// is recorded as a test failure and an empty output is returned, so the row then fails on its
// checks.
CommandOutput run_quellis(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {QUELLIS_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  SystemCommandRunner runner;
  auto result = runner.run(argv, 20s);
  if (!result) {
    ADD_FAILURE() << "cannot run " << QUELLIS_BINARY << ": " << result.error().describe();
    return {};
  }
  // A run that hit the time limit fails, but its partial output is still returned and checked.
  EXPECT_FALSE(result->timed_out);
  return std::move(*result);
}

TEST(GrammarBinary, ExitStatusesAndStreams) {
  const test::TempDir dir;
  // An unclosed flow sequence. The command line itself parses, so `start` fails in its handler
  // with status 1, not in the parser with 2.
  const std::string bad_config = dir.write("config.yaml", "mode: [observe\n  - :\n").string();
  const Case cases[] = {
      {"no subcommand: help on stderr", {}, 2, "", "Quellis v3.9.8\n\nUSAGE:\n    quellis <COMMAND>\n"},
      {"--help", {"--help"}, 0, "Quellis v3.9.8\n\nUSAGE:\n    quellis <COMMAND>\n", ""},
      {"--version", {"--version"}, 0, "quellis 3.9.8\n", ""},
      {"-V", {"-V"}, 0, "quellis 3.9.8\n", ""},
      {"subcommand help", {"simulate", "--help"}, 0,
       "Simulate detection on historical logs\nUsage: quellis simulate [OPTIONS]\n", ""},
      {"help SUB", {"help", "unban"}, 0, "Unblock an IP address\nUsage: quellis unban [OPTIONS] [IP]\n", ""},
      {"negative --learn", {"egress", "--learn", "-5"}, 2, "", "error: "},
      {"--learn past 32 bits", {"egress", "--learn", "4294967296"}, 2, "", "error: "},
      {"--import is not an option", {"baseline", "--import", "b.json"}, 2, "", "error: "},
      {"unknown subcommand", {"frobnicate"}, 2, "", "error: "},
      {"handler error", {"start", "--config", bad_config}, 1, "", "[FAIL] Error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandOutput out = run_quellis(c.args);
    // The whole status text is compared, for example "exit status: 2" for a rejected command line.
    EXPECT_EQ(describe_wait_status(out.wait_status), "exit status: " + std::to_string(c.status));
    EXPECT_TRUE(out.stdout_text.starts_with(c.stdout_starts)) << out.stdout_text;
    EXPECT_TRUE(out.stderr_text.starts_with(c.stderr_starts)) << out.stderr_text;
    // An empty prefix makes the `starts_with` check above pass for any text, so for rejected
    // command lines stdout is checked to be fully empty.
    if (c.stdout_starts.empty() && c.status == 2) {
      EXPECT_EQ(out.stdout_text, "");
    }
    // Pipes are not terminals: the help screen carries no colour codes.
    EXPECT_EQ(out.stdout_text.find('\x1b'), std::string::npos);
    EXPECT_EQ(out.stderr_text.find('\x1b'), std::string::npos);
  }
}

}  // namespace
}  // namespace quellis
