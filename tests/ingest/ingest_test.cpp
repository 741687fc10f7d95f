// The owner of the sources, against a scripted journalctl and real files: the journal
// reader's supervision (restart after the back-off, after the last cursor read; files after
// five minutes of failures), the states it reports, and the positions it saves.
#include "ingest/ingest.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "ingest/scripted_journal.hpp"
#include "support/collector_test_support.hpp"

namespace quellis {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::wait_until;

class IngestTest : public ::testing::Test {
 protected:
  // The sink is marked running before each test, so the lines the readers take are queued rather
  // than read and discarded.
  void SetUp() override { sink.running->store(true); }

  // Builds the scripted journal's environment, then swaps in a monotonic clock that reads m_clock,
  // so back-off deadlines pass only when the test calls advance.
  JournaldEnv env() {
    JournaldEnv e = journal.env();
    // The lambda holds the shared_ptr by value, so every copy of the environment that an Ingest
    // keeps reads the same counter and stays valid after this call returns.
    auto clock = m_clock;
    e.monotonic_now = [clock] { return MonotonicTime(std::chrono::nanoseconds(clock->load())); };
    return e;
  }
  // Moves the shared clock forward; any environment built earlier by env sees the new reading at
  // once.
  void advance(std::chrono::nanoseconds d) { m_clock->fetch_add(d.count()); }

  LogCapture logs{{"quellis::journald_collector"}};
  test::ScriptedJournal journal;
  LineSink sink;

 private:
  // A single atomic nanosecond counter shared through shared_ptr; it starts at one hour and moves
  // only through advance.
  std::shared_ptr<std::atomic<std::int64_t>> m_clock =
      std::make_shared<std::atomic<std::int64_t>>(std::chrono::nanoseconds(1h).count());
};

// Walks a full supervision cycle: one auth line is read, the stream ends, a restart waits out a 1
// s back-off and resumes after cursor-1, then journalctl stops working and restarts fail until
// files take over.
TEST_F(IngestTest, AnEndedJournalReaderIsRestartedAfterItsCursorThenGivenUpForFiles) {
  // One sshd entry with cursor "cursor-1"; with no follow_stay set yet, the scripted follow ends
  // after writing it.
  journal.set("follow_out", test::journal_json("Failed password for root from 203.0.113.5 port 22 ssh2", "sshd",
                                               42, test::LIVE_US, "cursor-1"));
  // auth.log exists so that, once the journal is given up, the file plan has a path to tail for
  // auth.
  const auto auth_log = journal.root_dir() / "var/log/auth.log";
  std::filesystem::create_directories(auth_log.parent_path());
  std::ofstream(auth_log) << "";

  Ingest ingest({}, IngestConfig{}, env(), sink);
  ingest.start();
  ASSERT_TRUE(ingest.journal_active());
  EXPECT_TRUE(ingest.plan().files.empty()) << "the journal serves auth";
  // journal_reader() may still be null right after start, so the null check comes before
  // stream_ended.
  ASSERT_TRUE(wait_until([&] { return ingest.journal_reader() && ingest.journal_reader()->stream_ended(); }));

  std::vector<std::pair<std::string, std::string>> lines;
  // The second argument is the source label; the sshd entry must arrive labelled "auth".
  ingest.take_lines([&](std::string_view l, std::string_view label) { lines.emplace_back(l, label); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].second, "auth");

  // The reader ended: reported, restarted only when the back-off is due.
  ingest.upkeep();
  EXPECT_TRUE(logs.has("WARN", "Journald reader ended (exit status: 0), restarting in 1s"));
  EXPECT_EQ(ingest.source_states().at(0).state, SourceState::Restarting);
  const std::size_t calls_before = journal.calls().size();
  // A second upkeep at the same clock reading must not launch journalctl again.
  ingest.upkeep();
  EXPECT_EQ(journal.calls().size(), calls_before) << "restarted before its back-off";

  // From here a follow keeps its child alive, so the restarted reader stays Running.
  journal.set("follow_stay", "");
  // Exactly the 1 s back-off that was logged, so the next upkeep finds the restart due.
  advance(1s);
  ingest.upkeep();
  EXPECT_TRUE(logs.has("INFO", "Journald reader restarted"));
  EXPECT_EQ(ingest.source_states().at(0).state, SourceState::Running);
  // Each recorded call is its argv joined with "|", so the substring checks that the cursor is
  // passed as a separate argument.
  ASSERT_TRUE(wait_until([&] {
    const auto calls = journal.calls();
    return !calls.empty() && calls.back().find("--after-cursor=cursor-1|") != std::string::npos;
  })) << journal.calls().back();

  // Saved with the cursor, so that a restart of the daemon resumes there too.
  const auto saved = load_positions(journal.root());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->journal_cursor, "cursor-1");

  // From now on the journal cannot be started: restarts back off, then the files take over.
  journal.set("version_status", "1");
  ::kill(*ingest.journal_reader()->child_pid(), SIGKILL);
  ASSERT_TRUE(wait_until([&] { return ingest.journal_reader()->stream_ended(); }));
  std::vector<std::string> waits;
  // Each round runs upkeep and then moves the clock 30 s; 40 rounds span 20 minutes, far past the
  // five-minute limit, and the loop stops as soon as the journal is no longer active.
  for (int i = 0; i < 40 && ingest.journal_active(); ++i) {
    ingest.upkeep();
    advance(30s);
  }
  EXPECT_FALSE(ingest.journal_active());
  EXPECT_TRUE(logs.has("WARN", "Journald reader could not be restarted for 5 minutes, falling back to file tailing"));
  const auto failed = logs.with_prefix("Journald restart failed, next attempt in ");
  // At least three failed attempts are logged with their waits, and the last wait is the 60 s cap.
  ASSERT_GE(failed.size(), 3u);
  EXPECT_EQ(failed.back(), "Journald restart failed, next attempt in 60s") << "the back-off stops at 60 s";
  const auto states = ingest.source_states();
  EXPECT_EQ(states.at(0).state, SourceState::Failed);
  ASSERT_EQ(ingest.plan().files.size(), 1u);
  EXPECT_EQ(ingest.plan().files[0].path, auth_log.string());
}

// One disabled journald config and two file configs give three states: the journal first, then
// each file in config order.
TEST_F(IngestTest, StatesNameEverySourceWithItsLastLineTime) {
  // journalctl is unusable here, and the journald config below is disabled as well.
  journal.set("version_status", "1");  // no journal here
  const auto app = journal.root_dir() / "var/log/app.log";
  std::filesystem::create_directories(app.parent_path());
  std::ofstream(app) << "";
  CollectorConfig followed;
  followed.path = app.string();
  CollectorConfig off;
  off.path = (journal.root_dir() / "var/log/off.log").string();
  off.enabled = false;
  CollectorConfig no_journal;
  no_journal.type = "journald";
  no_journal.enabled = false;

  Ingest ingest({followed, off, no_journal}, IngestConfig{}, env(), sink);
  ingest.start();
  // Appended after start, so the tailer reads it as new data.
  std::ofstream(app, std::ios::app) << "one line\n";
  std::size_t n = 0;
  ingest.take_lines([&](std::string_view, std::string_view) { ++n; });
  EXPECT_EQ(n, 1u);
  const auto states = ingest.source_states();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].name, "journal");
  EXPECT_EQ(states[0].state, SourceState::Disabled);
  EXPECT_EQ(states[1].name, app.string());
  EXPECT_EQ(states[1].state, SourceState::Running);
  // last_line is set once a line from that source has been taken.
  EXPECT_TRUE(states[1].last_line.has_value());
  EXPECT_EQ(states[1].counts.lines, 1u);
  EXPECT_EQ(states[2].state, SourceState::Disabled);
  // A disabled journal must not log its start for auth.
  EXPECT_FALSE(logs.has("INFO", "Journald collector started for auth"));
}

}  // namespace
}  // namespace quellis
