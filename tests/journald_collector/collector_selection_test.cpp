// Choosing between the journal and the file collectors, and the one-time switch to files,
// with a scripted journalctl and a real tail.
#include "journald_collector/collector_selection.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "collectors/collector_test_support.hpp"
#include "journald_collector/scripted_journal.hpp"

namespace quellis {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::wait_until;

// Each test runs start_log_collectors against the scripted journalctl and a real auth.log under
// the scripted root, then reads the outcome from the fixture's own fields.
class CollectorSelectionTest : public ::testing::Test {
 protected:
  // TearDown waits for the thread count to return to the value taken here. auth.log already holds
  // a line, so expect_auth_log_followed can show that only appended lines are delivered.
  void SetUp() override {
    m_threads_before = test::thread_count();
    sink.running->store(true);
    auth_log = journal.root_dir() / "var/log/auth.log";
    std::filesystem::create_directories(auth_log.parent_path());
    std::ofstream(auth_log) << "already there\n";
  }
  // Collectors are destroyed first so their reader threads can end before the thread count is
  // compared.
  void TearDown() override {
    journald.reset();
    file_collectors.clear();
    EXPECT_TRUE(wait_until([&] { return test::thread_count() == m_threads_before; }))
        << "leaked reader threads: " << test::thread_count() - m_threads_before;
  }

  // start_log_collectors writes its results into these fixture fields through the returned
  // members. That is why the tests read journald and file_collectors directly after the call.
  CollectorMembers members() { return {journald, journald_sources, journald_active, file_collectors}; }

  // The file collectors took over: "auth" lines now come from the followed log file.
  void expect_auth_log_followed() {
    ASSERT_EQ(file_collectors.size(), 1u);
    EXPECT_EQ(file_collectors[0]->path(), auth_log.string());
    EXPECT_EQ(file_collectors[0]->source_type(), "auth");
    const pid_t pid = file_collectors[0]->child_pid().value_or(-1);
    // Waits until the tail has reached the end of the file, so the appended line is written after
    // the follower is in place.
    ASSERT_TRUE(wait_until([&] { return test::tail_at_end(pid, auth_log); }));
    std::ofstream(auth_log, std::ios::app) << "sshd[9]: Failed password for root from 198.51.100.4\n" << std::flush;
    std::vector<QueuedLine> got;
    // take_all drains the queue, so each poll adds what arrived to `got` rather than replacing it.
    ASSERT_TRUE(wait_until([&] {
      for (auto& e : sink.queue->take_all()) {
        got.push_back(std::move(e));
      }
      return !got.empty();
    }));
    // Expects exactly one line, because "already there" was written before the follower started
    // and is not delivered.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].line, "sshd[9]: Failed password for root from 198.51.100.4");
    EXPECT_EQ(got[0].source_type, "auth");
  }

  LogCapture logs{{"quellis::journald_collector", "quellis::quellis", "quellis::collectors"}};
  test::ScriptedJournal journal;
  std::filesystem::path auth_log;
  LineSink sink;
  std::unique_ptr<JournaldCollector> journald;
  std::vector<std::string> journald_sources;
  bool journald_active = false;
  FileCollectors file_collectors;

 private:
  std::size_t m_threads_before = 0;
};

// follow_stay keeps the follower alive after printing. The journal therefore stays active and
// serves "auth", and no file is followed.
TEST_F(CollectorSelectionTest, UsableJournalServesAuthAndNoFileIsFollowed) {
  journal.set("follow_out", "2024-05-01T10:00:00+0000 host sshd[1]: from the journal\n");
  journal.set("follow_stay", "");

  start_log_collectors(members(), sink, journal.env());

  ASSERT_NE(journald, nullptr);
  EXPECT_TRUE(journald_active);
  EXPECT_EQ(journald_sources, std::vector<std::string>{"auth"});
  EXPECT_TRUE(file_collectors.empty());
  EXPECT_TRUE(logs.has("INFO", "Journald collector started for auth"));
  EXPECT_FALSE(logs.has("INFO", "No journald collectors active, using file collectors only"));
  // Stale readers are looked for on their own first, then again by the collector's start.
  EXPECT_EQ(journal.pgrep_calls(),
            (std::vector<std::string>{"-f|script -q -c journalctl|", "-f|script -q -c journalctl|"}));
  ASSERT_TRUE(wait_until([&] { return sink.queue->size() == 1; }));
  // The journal's line arrives as printed, minus its line feed.
  EXPECT_EQ(sink.queue->take_all()[0].line, "2024-05-01T10:00:00+0000 host sshd[1]: from the journal");
}

TEST_F(CollectorSelectionTest, FallsBackToFilesWhenTheJournalCannotServe) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> controls;
    bool remove_systemd;
    std::string reason;
  };
  // The cases share one fixture, so the first case's probe_out control file is still set when the
  // second case removes /run.
  const Case cases[] = {
      {"probe finds no entries", {{"probe_out", ""}}, false,
       R"(Journald has no entries for services ["sshd", "sshd-session", "sudo"], skipping)"},
      {"no systemd", {}, true, "Journald collector not created: system not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, content] : c.controls) {
      journal.set(name, content);
    }
    if (c.remove_systemd) {
      std::filesystem::remove_all(journal.root_dir() / "run");
    }
    LogCapture case_logs{{"quellis::journald_collector", "quellis::quellis", "quellis::collectors"}};
    // Drops what the previous case started and queued, so this case's checks see only its own
    // collectors and lines.
    file_collectors.clear();
    sink.queue->take_all();

    start_log_collectors(members(), sink, journal.env());

    EXPECT_EQ(journald, nullptr);
    EXPECT_FALSE(journald_active);
    EXPECT_TRUE(journald_sources.empty());
    EXPECT_TRUE(case_logs.has("INFO", c.reason));
    EXPECT_TRUE(case_logs.has("INFO", "No journald collectors active, using file collectors only"));
    // The probe runs inside a collector that is then rejected, and that collector must be stopped
    // exactly once.
    EXPECT_EQ(case_logs.count("INFO", "Journald collector stopped"), 1u) << "the rejected collector is discarded";
    expect_auth_log_followed();
  }
}

// A journald entry in the configuration replaces the default services. Both the probe and the
// follow command carry one -t per configured service.
TEST_F(CollectorSelectionTest, ConfiguredCollectorsChooseTheServicesAndCanTurnTheJournalOff) {
  journal.set("follow_stay", "");
  CollectorConfig journal_entry;
  journal_entry.type = "journald";
  journal_entry.services = {"sshd-session", "sudo"};

  {
    SCOPED_TRACE("configured services reach the probe and the follower");
    std::vector<CollectorConfig> configured = {journal_entry};
    CollectorMembers m = members();
    m.configured = configured;
    start_log_collectors(m, sink, journal.env());
    ASSERT_TRUE(journald_active);
    const auto calls = journal.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "-n|1|--no-pager|-o|short-iso|-t|sshd-session|-t|sudo|"),
              calls.end());
    // The follower starts after start_log_collectors returns, so the test polls for its call.
    EXPECT_TRUE(wait_until([&] {
      const auto now = journal.calls();
      return std::find(now.begin(), now.end(), "-f|-n|0|-o|short-iso|--no-pager|-t|sshd-session|-t|sudo|") !=
             now.end();
    }));
    // Resets the journal state so the second block starts as a fresh fixture would.
    journald.reset();
    journald_sources.clear();
    journald_active = false;
  }
  {
    SCOPED_TRACE("a disabled journald entry turns the journal off");
    // Uses the same services, but with enabled false. No journal collector is created and the file
    // collectors take over.
    journal_entry.enabled = false;
    std::vector<CollectorConfig> configured = {journal_entry};
    CollectorMembers m = members();
    m.configured = configured;
    LogCapture case_logs{{"quellis::journald_collector", "quellis::quellis", "quellis::collectors"}};
    start_log_collectors(m, sink, journal.env());
    EXPECT_FALSE(journald_active);
    EXPECT_EQ(journald, nullptr);
    EXPECT_TRUE(case_logs.has("INFO", "Journald collector disabled in config"));
    expect_auth_log_followed();
  }
}

TEST_F(CollectorSelectionTest, LivenessCheckSwitchesToFilesOnceWhenTheFollowerHasExited) {
  // follow_hold keeps the pipe open until the script is a zombie. The end of stream then always
  // finds an exited child, and its exit status is logged before the check runs.
  journal.set("follow_hold", "");
  const MonotonicTime loop_start{1h};
  JournaldLivenessCheck check(loop_start);
  start_log_collectors(members(), sink, journal.env());
  ASSERT_TRUE(journald_active);
  ASSERT_TRUE(wait_until([&] { return logs.has("INFO", "Journald subprocess exited: exit status: 0"); }));

  // The check is due only strictly after 5 s from loop_start. At exactly 5 s it does nothing and
  // returns false.
  EXPECT_FALSE(check.run_if_due(members(), sink, journal.root(), loop_start + 5s)) << "exactly 5 s is not enough";
  EXPECT_TRUE(journald_active);
  EXPECT_TRUE(file_collectors.empty());

  // At 5 s plus 1 ms the check runs, finds the follower gone, switches to files and reports true.
  EXPECT_TRUE(check.run_if_due(members(), sink, journal.root(), loop_start + 5s + 1ms));
  EXPECT_TRUE(check.done());
  EXPECT_TRUE(logs.has("WARN", "Journald subprocess not running, falling back to file tailing"));
  EXPECT_EQ(journald, nullptr);
  EXPECT_FALSE(journald_active);
  EXPECT_TRUE(journald_sources.empty());
  // Stopped by the fall-back, then again when discarded.
  EXPECT_EQ(logs.count("INFO", "Journald collector stopped"), 2u);
  expect_auth_log_followed();

  // Once done, the check never runs again, so no second set of file collectors appears.
  EXPECT_FALSE(check.run_if_due(members(), sink, journal.root(), loop_start + 60s)) << "the check runs once";
  EXPECT_EQ(file_collectors.size(), 1u);
}

TEST_F(CollectorSelectionTest, LivenessCheckKeepsALiveJournalAndNeverLooksAgain) {
  journal.set("follow_stay", "");
  const MonotonicTime loop_start{1h};
  JournaldLivenessCheck check(loop_start);
  start_log_collectors(members(), sink, journal.env());
  ASSERT_TRUE(journald_active);

  // At 6 s the follower is alive, so the journal is kept and the check is done.
  EXPECT_TRUE(check.run_if_due(members(), sink, journal.root(), loop_start + 6s));
  EXPECT_TRUE(logs.has("DEBUG", "Journald subprocess alive, continuing with journald only"));
  ASSERT_NE(journald, nullptr);
  EXPECT_TRUE(journald_active);

  // A later death goes unnoticed: the check is done.
  const pid_t pid = *journald->child_pid();
  // Killing the follower afterwards tests that the finished check does not react.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return !journald->is_running(); }));
  EXPECT_FALSE(check.run_if_due(members(), sink, journal.root(), loop_start + 20s));
  EXPECT_TRUE(journald_active);
  EXPECT_TRUE(file_collectors.empty());
}

// Without an active journal the check returns false, stays not done and logs nothing.
TEST_F(CollectorSelectionTest, LivenessCheckIsNotDueWithoutAnActiveJournal) {
  const MonotonicTime loop_start{1h};
  JournaldLivenessCheck check(loop_start);
  EXPECT_FALSE(check.run_if_due(members(), sink, journal.root(), loop_start + 10s));
  EXPECT_FALSE(check.done());
  EXPECT_TRUE(file_collectors.empty());
  EXPECT_TRUE(logs.entries().empty());
}

}  // namespace
}  // namespace quellis
