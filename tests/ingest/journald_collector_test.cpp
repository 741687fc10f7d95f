// The journal collector against a scripted journalctl: real child processes, real pipes
// and the two named reader threads.
#include "ingest/journald_collector.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/collector_test_support.hpp"
#include "ingest/scripted_journal.hpp"

namespace quellis {
namespace {

using test::LogCapture;
using test::wait_until;
using nlohmann::json;

using test::journal_json;
using test::live_line;

// The service list as it appears in log messages for daemon_journald_settings().
const std::string SERVICES = R"(["sshd", "sshd-session", "sudo"])";
// The per-service match groups in the scripted journal's call format, with each argument followed
// by "|".
const std::string MATCHES = "_UID=0|_COMM=sshd|+|_UID=0|_COMM=sshd-session|+|_UID=0|_COMM=sudo|";

// Builds JSON entries "line from" through "line to", both ends included; (1, 3) gives three
// entries.
std::string numbered_lines(std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i <= to; ++i) {
    out += journal_json(fmt::format("line {}", i));
  }
  return out;
}

// Drains the sink's queue in order, checking that every entry is labelled "auth".
std::vector<std::string> take_lines(LineSink& sink) {
  std::vector<std::string> out;
  for (auto& e : sink.queue->take_all()) {
    EXPECT_EQ(e.source_type, "auth") << e.line;
    out.push_back(std::move(e.line));
  }
  return out;
}

// Records the thread count in SetUp, and in TearDown waits for it to return, so any reader thread
// a test leaves running fails the test.
class JournaldCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_threads_before = test::thread_count();
    sink.running->store(true);
  }
  void TearDown() override {
    EXPECT_TRUE(wait_until([&] { return test::thread_count() == m_threads_before; }))
        << "leaked reader threads: " << test::thread_count() - m_threads_before;
  }

  // True once the reader has logged that it stopped after exactly this many events.
  bool reader_stopped(std::size_t processed) const {
    return logs.has("INFO", fmt::format("Journald reader stopped (processed {} events)", processed));
  }

  LogCapture logs{{"quellis::journald_collector"}};
  test::ScriptedJournal journal;
  LineSink sink;

 private:
  std::size_t m_threads_before = 0;
};

// Follows six entries, checks the queued lines, the recv and stderr logs, the two reader threads
// and the journalctl calls, then stops twice.
TEST_F(JournaldCollectorTest, FollowsTheJournalUntilStopped) {
  // A real stderr line and a whitespace-only one; only the real line becomes a warning.
  journal.set("follow_err", "journal warning\n \n");
  // "two   " is queued without its trailing spaces, and the bare "\n" between entries yields no
  // line, so six entries make six lines.
  journal.set("follow_out", journal_json("one", "sshd", 1) + journal_json("two   ", "sudo", 2) + "\n" +
                                journal_json("203.0.113.9 \"GET /x HTTP/1.1\"", "nginx", 3) +
                                journal_json("four") + journal_json("five") + journal_json("six"));
  journal.set("follow_stay", "");

  auto collector = JournaldCollector::create(daemon_journald_settings(), journal.env());
  ASSERT_NE(collector, nullptr);
  ASSERT_TRUE(collector->start(sink));

  std::vector<std::string> got;
  ASSERT_TRUE(wait_until([&] {
    for (auto& l : take_lines(sink)) {
      got.push_back(l);
    }
    return got.size() >= 6;
  }));
  EXPECT_EQ(got, (std::vector<std::string>{live_line("one", "sshd", 1), live_line("two", "sudo", 2),
                                           live_line("203.0.113.9 \"GET /x HTTP/1.1\"", "nginx", 3),
                                           live_line("four"), live_line("five"), live_line("six")}));
  // Only the first five lines get a recv log, and each is cut to 80 bytes, as the third line
  // shows.
  EXPECT_EQ(logs.with_prefix("Journald recv"),
            (std::vector<std::string>{"Journald recv [1]: " + live_line("one", "sshd", 1),
                                      "Journald recv [2]: " + live_line("two", "sudo", 2),
                                      "Journald recv [3]: " + live_line("203.0.113.9 \"GET /x HTTP/1.1\"", "nginx", 3)
                                                                  .substr(0, 80),
                                      "Journald recv [4]: " + live_line("four"),
                                      "Journald recv [5]: " + live_line("five")}));
  ASSERT_TRUE(wait_until([&] { return logs.has("WARN", "Journald stderr: journal warning"); }));
  EXPECT_EQ(logs.with_prefix("Journald stderr").size(), 1u);

  const auto names = test::thread_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "journald-stdout"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "journald-stderr"), 1);
  EXPECT_TRUE(collector->is_running());
  EXPECT_TRUE(collector->running());
  // --version runs once in create and again in start, then the one-entry probe, then the follow
  // itself.
  EXPECT_EQ(journal.calls(),
            (std::vector<std::string>{"--version|", "--version|",
                                      "-n|1|--no-pager|-o|short-iso|" + MATCHES,
                                      "-f|-o|json|--no-pager|--since=@1700000000|" + MATCHES}));
  EXPECT_TRUE(logs.has("INFO", "Journald collector created: services=" + SERVICES));
  EXPECT_TRUE(logs.has("INFO", "Journald collector started (direct journalctl, services=" + SERVICES +
                                   ", matches: _UID=0 _COMM=sshd + _UID=0 _COMM=sshd-session + _UID=0 _COMM=sudo)"));

  // The pid is read before stop, because stop empties the child slot.
  const pid_t pid = *collector->child_pid();
  collector->stop();
  EXPECT_FALSE(test::process_exists(pid));
  EXPECT_FALSE(collector->is_running());
  EXPECT_FALSE(collector->running());
  ASSERT_TRUE(wait_until([&] { return reader_stopped(6); }));
  // The slot was emptied by stop, so the reader reports no child status.
  EXPECT_TRUE(logs.with_prefix("Journald subprocess").empty());
  EXPECT_EQ(logs.count("INFO", "Journald collector stopped"), 1u);

  // A second stop is accepted and logs both lines again, one of each per call.
  collector->stop();
  EXPECT_EQ(logs.count("INFO", "Journald collector stopped"), 2u);
  EXPECT_EQ(logs.count("DEBUG", "JournaldCollector::stop() called - this should not happen immediately after start"),
            2u);
}

// A child that exits is reaped and its status logged; a child that closes its output but stays
// alive is reported as still running.
TEST_F(JournaldCollectorTest, EndOfStreamReportsTheChildsState) {
  struct Case {
    std::string_view name;
    std::string control;
    std::size_t lines;
    LogCapture::Entry status_line;
    bool running_after;
  };
  // follow_hold makes the scripted child exit with follow_status after writing, and follow_close
  // makes it close its output and stay alive.
  const Case cases[] = {
      {"child exited", "follow_hold", 2, {"INFO", "Journald subprocess exited: exit status: 3"}, false},
      {"child closed its output but lives", "follow_close", 2,
       {"DEBUG", "Journald subprocess still running but reader EOF"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedJournal case_journal;
    case_journal.set("follow_out", journal_json("first") + journal_json("second"));
    case_journal.set("follow_status", "3");
    case_journal.set(c.control, "");
    LogCapture case_logs{{"quellis::journald_collector"}};
    LineSink case_sink;
    case_sink.running->store(true);
    auto collector = JournaldCollector::create(daemon_journald_settings(), case_journal.env());
    ASSERT_NE(collector, nullptr);
    ASSERT_TRUE(collector->start(case_sink));
    const pid_t pid = collector->child_pid().value_or(-1);

    ASSERT_TRUE(wait_until([&] { return case_logs.has("INFO", "Journald reader stopped (processed 2 events)"); }));
    EXPECT_TRUE(case_logs.has(c.status_line.level, c.status_line.message));
    EXPECT_EQ(case_logs.with_prefix("Journald subprocess").size(), 1u);
    EXPECT_EQ(take_lines(case_sink), (std::vector<std::string>{live_line("first"), live_line("second")}));
    EXPECT_EQ(collector->is_running(), c.running_after);
    // An exited child was collected by the reader's wait: no zombie is left behind.
    EXPECT_EQ(test::process_exists(pid), c.running_after);
    // is_running follows the child, while running stays true after end of stream.
    EXPECT_TRUE(collector->running()) << "only stop clears running";
  }
}

// With a limit of 1,000 per window, 1,000 + 1 gives 1001/sec and a warning, 999 + 1 gives 1,000
// and none, and the line that closes the window is always queued.
TEST_F(JournaldCollectorTest, RateLimitCountsEachOneSecondWindow) {
  struct Case {
    std::string_view name;
    std::size_t in_window;  // lines before the window closes; one more line closes it
    std::size_t queued;
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {"1,500 lines in one window", 1500, 1001, "Journald rate limit exceeded: 1501/sec"},
      {"999 + 1", 999, 1000, std::nullopt},
      {"1,000 + 1", 1000, 1001, "Journald rate limit exceeded: 1001/sec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture case_logs{{"quellis::journald_collector"}};
    LineSink case_sink;
    case_sink.running->store(true);
    journal.set("follow_out", numbered_lines(1, c.in_window + 1));
    JournaldEnv env = journal.env();
    // The clock stays in one window for the first in_window lines and then moves past it.
    env.monotonic_now = test::window_closing_after(c.in_window);

    auto collector = JournaldCollector::create(daemon_journald_settings(), env);
    ASSERT_NE(collector, nullptr);
    ASSERT_TRUE(collector->start(case_sink));
    ASSERT_TRUE(wait_until([&] {
      return case_logs.has("INFO", fmt::format("Journald reader stopped (processed {} events)", c.in_window + 1));
    }));

    const auto lines = take_lines(case_sink);
    ASSERT_EQ(lines.size(), c.queued);
    // The first rate_limit lines of the window pass, and so does the line that closes it.
    EXPECT_EQ(lines[0], live_line("line 1"));
    // The last line that passes inside the window is line min(in_window, 1000).
    EXPECT_EQ(lines[std::min<std::size_t>(c.in_window, 1000) - 1],
              live_line(fmt::format("line {}", std::min<std::size_t>(c.in_window, 1000))));
    EXPECT_EQ(lines.back(), live_line(fmt::format("line {}", c.in_window + 1)));
    const auto warnings = case_logs.with_prefix("Journald rate limit exceeded");
    EXPECT_EQ(warnings, c.warning ? std::vector<std::string>{*c.warning} : std::vector<std::string>{});
    if (c.warning) {
      EXPECT_TRUE(case_logs.has("WARN", *c.warning));
    }
    // Recv logs stop after five per reader, however many lines arrive.
    EXPECT_EQ(case_logs.with_prefix("Journald recv").size(), 5u);
  }
}

TEST_F(JournaldCollectorTest, RecvLogNeverCutsACharacterInHalf) {
  const std::string prefix = live_line("");
  // prefix and fill make 79 bytes, so the two-byte character would straddle the 80-byte cut; the
  // log drops the whole character and keeps 79 bytes.
  const std::string fill(79 - prefix.size(), 'a');
  const std::string message = fill + "\xC3\xA9" + "tail";  // byte 80 is the first half of "é"
  const std::string line = prefix + message;
  journal.set("follow_out", journal_json(message) + journal_json("next line"));
  auto collector = JournaldCollector::create(daemon_journald_settings(), journal.env());
  ASSERT_NE(collector, nullptr);
  ASSERT_TRUE(collector->start(sink));

  ASSERT_TRUE(wait_until([&] { return reader_stopped(2); }));
  EXPECT_EQ(logs.with_prefix("Journald recv"),
            (std::vector<std::string>{"Journald recv [1]: " + prefix + fill, "Journald recv [2]: " + live_line("next line")}));
  // The queued line itself is never cut.
  EXPECT_EQ(take_lines(sink), (std::vector<std::string>{line, live_line("next line")}));
}

TEST_F(JournaldCollectorTest, LinesAreReadButNotQueuedWhileTheDaemonIsNotRunning) {
  sink.running->store(false);
  // The middle line is not valid UTF-8; it is counted as invalid_utf8 but not as a processed
  // event, so the reader reports 2.
  journal.set("follow_out", journal_json("one") + "\xff\xfe invalid\n" + journal_json("two"));
  auto collector = JournaldCollector::create(daemon_journald_settings(), journal.env());
  ASSERT_NE(collector, nullptr);
  ASSERT_TRUE(collector->start(sink));

  // The invalid line is a read error: dropped before it is counted.
  ASSERT_TRUE(wait_until([&] { return reader_stopped(2); }));
  // With running false the lines are read but none reach the queue.
  EXPECT_EQ(sink.queue->size(), 0u);
  EXPECT_EQ(collector->progress()->counts().invalid_utf8, 1u);
}

// 1,500 old entries and 1,500 live ones go into a queue of 1,400; none of the old ones may be
// dropped, while the live ones are still limited.
TEST_F(JournaldCollectorTest, CatchUpIsTakenWholeWaitingForRoomAndLiveLinesAreRateLimited) {
  // 1,500 entries written before the reader started (a burst as it starts, or lines written
  // while the daemon was down), then 1,500 live ones within one window.
  std::string out;
  for (int i = 1; i <= 1500; ++i) {
    // Each catch-up entry is dated 120 s before LIVE_US and carries its own cursor, c1 to c1500.
    out += journal_json(fmt::format("old {}", i), "sshd", 42, test::LIVE_US - 120'000'000, fmt::format("c{}", i));
  }
  out += numbered_lines(1, 1500);
  journal.set("follow_out", out);
  LineSink small;
  // Less room than the catch-up needs, enough for what follows once it has been taken.
  small.queue = std::make_shared<LineQueue>(1400);
  small.running->store(true);
  JournaldEnv env = journal.env();
  // A constant clock keeps every live line in one rate window.
  env.monotonic_now = [] { return MonotonicTime{}; };  // one window throughout

  auto collector = JournaldCollector::create(daemon_journald_settings(), env);
  ASSERT_NE(collector, nullptr);
  ASSERT_TRUE(collector->start(small));
  // The reader fills the queue with catch-up and waits; nothing is dropped meanwhile.
  ASSERT_TRUE(wait_until([&] { return small.queue->size() == 1400; }));
  EXPECT_FALSE(logs.has("INFO", "Journald reader stopped (processed 3000 events)"));
  std::vector<std::string> got;
  for (auto& e : small.queue->take_all()) got.push_back(std::move(e.line));
  ASSERT_TRUE(wait_until([&] { return logs.has("INFO", "Journald reader stopped (processed 3000 events)"); }));
  for (auto& e : small.queue->take_all()) got.push_back(std::move(e.line));
  EXPECT_EQ(small.queue->take_dropped(), 0u);
  std::size_t old = 0;
  for (const auto& line : got) old += line.find(": old ") != std::string::npos ? 1 : 0;
  EXPECT_EQ(old, 1500u) << "no catch-up line may be dropped";
  EXPECT_EQ(got.size() - old, 1000u) << "live lines keep their per-second limit";
  // The saved cursor is that of the last catch-up entry, c1500.
  EXPECT_EQ(collector->progress()->cursor(), "c1500");
}

TEST_F(JournaldCollectorTest, AReaderWithACursorStartsAfterIt) {
  journal.set("follow_stay", "");
  auto collector = JournaldCollector::create(daemon_journald_settings(), journal.env());
  ASSERT_NE(collector, nullptr);
  auto progress = std::make_shared<JournalProgress>();
  // A shared progress object holding a cursor makes the follow use --after-cursor in place of
  // --since.
  progress->resume_after("s=1;i=2");
  collector->share_progress(progress);
  ASSERT_TRUE(collector->start(sink));
  const std::string want = "-f|-o|json|--no-pager|--after-cursor=s=1;i=2|" + MATCHES;
  EXPECT_TRUE(wait_until([&] { return !journal.calls().empty() && journal.calls().back() == want; }))
      << journal.calls().back();
  EXPECT_TRUE(logs.has("INFO", "Resumed journal after cursor s=1;i=2"));
  collector->stop();
}

// Each refusal logs its reason, start returns false, and journalctl never runs in follow mode.
TEST_F(JournaldCollectorTest, StartRefusesWithTheReasonAndFollowsNothing) {
  struct Case {
    std::string_view name;
    json settings;
    std::vector<std::pair<std::string, std::string>> controls;  // written after create
    std::vector<LogCapture::Entry> want;                        // after create's own lines
  };
  const Case cases[] = {
      {"disabled", {{"enabled", false}, {"services", {"sshd", "sudo"}}}, {},
       {{"INFO", "Journald collector disabled in config"}}},
      {"journal became unavailable", daemon_journald_settings(), {{"version_status", "1"}},
       {{"WARN", "Journald not available on this system"}}},
      {"probe finds no entries", daemon_journald_settings(), {{"probe_out", ""}},
       {{"DEBUG", "Journald probe: no entries for services " + SERVICES},
        {"INFO", "Journald has no entries for services " + SERVICES + ", skipping"}}},
      {"probe fails", daemon_journald_settings(), {{"probe_out", ""}, {"probe_status", "1"}},
       {{"DEBUG", "Journald probe failed: "}, {"INFO", "Journald has no entries for services " + SERVICES + ", skipping"}}},
      {"empty service list", {{"services", json::array()}}, {},
       {{"INFO", "Journald has no entries for services [], skipping"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedJournal case_journal;
    auto collector = JournaldCollector::create(c.settings, case_journal.env());
    ASSERT_NE(collector, nullptr);
    // Controls are written after create, so create's checks pass and only start's checks see them.
    for (const auto& [name, content] : c.controls) {
      case_journal.set(name, content);
    }
    // Capture begins after create, so only start's lines and those of the destructor are expected.
    LogCapture case_logs{{"quellis::journald_collector"}};
    EXPECT_FALSE(collector->start(sink));
    // Destroying the collector runs stop, which adds the two lines every case ends with.
    collector.reset();

    auto want = c.want;
    want.push_back({"DEBUG", "JournaldCollector::stop() called - this should not happen immediately after start"});
    want.push_back({"INFO", "Journald collector stopped"});
    EXPECT_EQ(case_logs.entries(), want);
    // rfind with position 0 tests whether the call starts with "-f|", so no follow-mode call may
    // appear.
    for (const auto& call : case_journal.calls()) {
      EXPECT_NE(call.rfind("-f|", 0), 0u) << "follow mode must not run";
    }
  }
}

TEST_F(JournaldCollectorTest, JournalctlThatCannotRunIsAnError) {
  auto runner = std::make_shared<RecordingCommandRunner>();
  // The runner answers each check start makes (no stale readers, two --version calls, a probe with
  // an entry), so start gets as far as launching the follow, which does not go through the runner.
  runner->expect({"pgrep"}, RecordingCommandRunner::exit_code(1));
  runner->expect({"journalctl", "--version"}, RecordingCommandRunner::ok());
  runner->expect({"journalctl", "--version"}, RecordingCommandRunner::ok());
  runner->expect({"journalctl", "-n"}, RecordingCommandRunner::ok("entry\n"));
  JournaldEnv env = journal.env();
  env.runner = runner;
  const test::TempDir empty_bin;
  // PATH holds only an empty directory, so launching journalctl fails with "No such file or
  // directory".
  auto path = test::ScopedPathPrefix::only(empty_bin.path());

  auto collector = JournaldCollector::create(daemon_journald_settings(), env);
  ASSERT_NE(collector, nullptr);
  EXPECT_FALSE(collector->start(sink));
  EXPECT_TRUE(logs.has("ERROR", "Journald failed to start: No such file or directory (os error 2)"));
  EXPECT_FALSE(collector->is_running());
}

// When create's availability check fails it returns null, and the collector it had built still
// logs its stop.
TEST_F(JournaldCollectorTest, CreateReturnsNothingWhenTheJournalIsUnavailable) {
  const LogCapture::Entry stop_debug{"DEBUG",
                                     "JournaldCollector::stop() called - this should not happen immediately after start"};
  const LogCapture::Entry stopped{"INFO", "Journald collector stopped"};
  const LogCapture::Entry not_created{"INFO", "Journald collector not created: system not available"};
  struct Case {
    std::string_view name;
    bool systemd;
    std::string version_status;
    std::vector<LogCapture::Entry> want;
  };
  const Case cases[] = {
      {"no systemd", false, "0",
       {{"INFO", "Journald unavailable: /run/systemd/system does not exist"}, not_created, stop_debug, stopped}},
      {"journalctl --version fails", true, "1", {not_created, stop_debug, stopped}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedJournal case_journal;
    if (!c.systemd) {
      // Removing run takes away the systemd marker directory.
      std::filesystem::remove_all(case_journal.root_dir() / "run");
    }
    case_journal.set("version_status", c.version_status);
    LogCapture case_logs{{"quellis::journald_collector"}};
    EXPECT_EQ(JournaldCollector::create(daemon_journald_settings(), case_journal.env()), nullptr);
    EXPECT_EQ(case_logs.entries(), c.want);
  }
}

TEST_F(JournaldCollectorTest, PositionFileIsLoadedOnlyWithCursorPersistence) {
  const auto file = journal.root_dir() / "var/lib/quellis/journald_cursor.json";
  std::filesystem::create_directories(file.parent_path());
  // A JSON array holding a map of per-service cursors, a boot id and a null third element.
  std::ofstream(file) << R"([{"sshd":"s=abc"},"boot-1",null])";

  // Both collectors see the same file; only the one with cursor_persistence loads it.
  auto with = JournaldCollector::create({{"cursor_persistence", true}}, journal.env());
  auto without = JournaldCollector::create({{"cursor_persistence", false}}, journal.env());
  ASSERT_TRUE(with && without);
  EXPECT_EQ(with->cursor().cursors, (std::map<std::string, std::string>{{"sshd", "s=abc"}}));
  EXPECT_EQ(with->cursor().boot_id, "boot-1");
  EXPECT_TRUE(without->cursor().cursors.empty());
  EXPECT_FALSE(without->cursor().boot_id.has_value());
}

}  // namespace
}  // namespace quellis
