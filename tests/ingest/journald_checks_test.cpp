// The short checks run before the journal is followed, with every command recorded.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support/collector_test_support.hpp"
#include "common/child_process.hpp"
#include "ingest/journald_collector.hpp"
#include "support/temp_dir.hpp"

namespace quellis {
namespace {

using Argv = std::vector<std::string>;
using test::LogCapture;

// A temporary root that may hold the systemd marker directory, a runner that records and answers
// each command, and a pause hook that records durations instead of sleeping.
struct Fixture {
  test::TempDir dir;
  std::shared_ptr<RecordingCommandRunner> runner = std::make_shared<RecordingCommandRunner>();
  std::vector<std::chrono::milliseconds> pauses;
  JournaldEnv env;

  // The systemd flag decides whether run/systemd/system exists under the root; is_available looks
  // for it before running anything.
  explicit Fixture(bool systemd) {
    if (systemd) {
      std::filesystem::create_directories(dir.path() / "run/systemd/system");
    }
    env.root = Root(dir.path());
    env.runner = runner;
    // The lambda captures this, so a Fixture must stay where it is while its env is in use.
    env.pause = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
  }
};

// Without the systemd marker the check stops before any command runs; with it, the result follows
// journalctl --version.
TEST(JournaldChecksTest, IsAvailableNeedsSystemdAndAWorkingJournalctl) {
  struct Case {
    std::string_view name;
    bool systemd;
    std::optional<RecordingCommandRunner::Reply> version_reply;  // nullopt: must not run
    bool want;
    std::vector<LogCapture::Entry> logs;
  };
  const Case cases[] = {
      {"no systemd", false, std::nullopt, false,
       {{"INFO", "Journald unavailable: /run/systemd/system does not exist"}}},
      {"journalctl works", true, RecordingCommandRunner::ok("systemd 252\n"), true, {}},
      {"journalctl fails", true, RecordingCommandRunner::exit_code(1), false, {}},
      {"journalctl missing", true, RecordingCommandRunner::not_found(), false, {}},
  };
  // Each case gets a new fixture and log capture, so replies and log entries never carry over
  // between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.systemd);
    if (c.version_reply) {
      // An expected reply is matched by the leading words of the argv, so {"journalctl"} answers
      // journalctl --version.
      f.runner->expect({"journalctl"}, *c.version_reply);
    }
    LogCapture logs{{"quellis::journald_collector"}};
    EXPECT_EQ(JournaldCollector::is_available(f.env), c.want);
    // The no-systemd case must record no calls at all; every other case records exactly one
    // --version call.
    const std::vector<Argv> want_calls =
        c.version_reply ? std::vector<Argv>{{"journalctl", "--version"}} : std::vector<Argv>{};
    EXPECT_EQ(f.runner->calls(), want_calls);
    EXPECT_EQ(logs.entries(), c.logs);
  }
}

// The probe is a single journalctl run asking for one entry; its output, exit status or failure to
// start decides the result and the debug line.
TEST(JournaldChecksTest, HasEntriesProbesOneEntryOfTheIdentifiers) {
  const std::vector<std::string> services = {"sshd", "sudo"};
  // One _UID=0 _COMM=<service> group per service, with the groups joined by "+", which journalctl
  // reads as OR between them.
  const Argv probe = {"journalctl", "-n", "1", "--no-pager", "-o", "short-iso", "_UID=0", "_COMM=sshd", "+", "_UID=0", "_COMM=sudo"};
  struct Case {
    std::string_view name;
    std::vector<std::string> services;
    std::optional<RecordingCommandRunner::Reply> reply;  // nullopt: must not run
    bool want;
    std::vector<LogCapture::Entry> logs;
  };
  const Case cases[] = {
      {"an entry", services, RecordingCommandRunner::ok("2024-01-01T00:00:00+0000 host sshd[1]: x\n"), true, {}},
      {"no entries", services, RecordingCommandRunner::ok(""), false,
       {{"DEBUG", R"(Journald probe: no entries for services ["sshd", "sudo"])"}}},
      {"probe fails", services, RecordingCommandRunner::exit_code(1, "  Failed to open \xff journal \n"), false,
       {{"DEBUG", "Journald probe failed: Failed to open \xEF\xBF\xBD journal"}}},
      {"probe cannot run", services, RecordingCommandRunner::not_found(), false,
       {{"DEBUG", "Journald probe error: No such file or directory (os error 2)"}}},
      {"no services", {}, std::nullopt, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(true);
    if (c.reply) {
      // An empty prefix matches any argv, so the probe is answered whatever arguments it uses.
      f.runner->expect({}, *c.reply);
    }
    LogCapture logs{{"quellis::journald_collector"}};
    EXPECT_EQ(JournaldCollector::has_entries(f.env, c.services), c.want);
    EXPECT_EQ(f.runner->calls(), c.reply ? std::vector<Argv>{probe} : std::vector<Argv>{});
    EXPECT_EQ(logs.entries(), c.logs);
  }
}

// Two real sleeping children serve as stale readers, so the test can check that the signal sent to
// each one is SIGTERM.
TEST(JournaldChecksTest, KillStaleReadersTerminatesEveryListedPidThenPauses) {
  // Two real processes stand in for stale readers; the other lines must be skipped.
  auto first = ChildProcess::spawn({"sleep", "60"});
  auto second = ChildProcess::spawn({"sleep", "60"});
  ASSERT_TRUE(first && second);

  Fixture f(true);
  // The two real pids arrive padded with spaces and with a leading "+", between lines that must be
  // skipped: text, 0, a negative number, a blank line and a number too large for a pid.
  f.runner->expect({"pgrep"}, RecordingCommandRunner::ok(fmt::format(" {} \nnot-a-pid\n0\n-1\n\n+{}\n99999999999\n",
                                                                     first->pid(), second->pid())));
  JournaldCollector::kill_stale_readers(f.env);

  // pgrep is called once with -f and this full command-line pattern.
  EXPECT_EQ(f.runner->calls(), (std::vector<Argv>{{"pgrep", "-f", "script -q -c journalctl"}}));
  // After the kills comes exactly one pause of 500 ms.
  EXPECT_EQ(f.pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500)});
  // Waiting on each child reaps it; both must have died from SIGTERM.
  for (auto* child : {&*first, &*second}) {
    const int status = child->wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << describe_wait_status(status);
  }
}

// When pgrep reports no match or cannot be run, no process is signalled and no pause is taken.
TEST(JournaldChecksTest, KillStaleReadersDoesNothingMoreWhenPgrepFindsNothing) {
  struct Case {
    std::string_view name;
    RecordingCommandRunner::Reply reply;
  };
  const Case cases[] = {
      {"no match", RecordingCommandRunner::exit_code(1)},
      {"pgrep missing", RecordingCommandRunner::not_found()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(true);
    f.runner->expect({"pgrep"}, c.reply);
    JournaldCollector::kill_stale_readers(f.env);
    // Only the pgrep call is made, and there is no pause because nothing was signalled.
    EXPECT_EQ(f.runner->calls().size(), 1u);
    EXPECT_TRUE(f.pauses.empty());
  }
}

}  // namespace
}  // namespace quellis
