// Restarting a journal reader that ended after the start-up liveness check, with a scripted
// journalctl, a real tail for the fall-back, and an injected monotonic time.
#include "journald_collector/journald_supervisor.hpp"

#include <signal.h>

#include <fstream>

#include <gtest/gtest.h>

#include "collectors/collector_test_support.hpp"
#include "journald_collector/scripted_journal.hpp"

namespace quellis {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::wait_until;

// This is the argument list the scripted journal records for one follow-mode run, with each
// argument followed by "|". It asks for no backlog lines, short-iso output, no pager, and one -t
// per auth service. follow_runs counts exact matches of this string.
const std::string FOLLOW_ARGV = "-f|-n|0|-o|short-iso|--no-pager|-t|sshd|-t|sshd-session|-t|sudo|";

class JournaldSupervisorTest : public ::testing::Test {
 protected:
  // The thread count taken here is what TearDown compares against. auth.log is created with
  // content so the file fall-back has an existing file to tail.
  void SetUp() override {
    m_threads_before = test::thread_count();
    sink.running->store(true);
    auth_log = journal.root_dir() / "var/log/auth.log";
    std::filesystem::create_directories(auth_log.parent_path());
    std::ofstream(auth_log) << "already there\n";
  }
  // The reader and the file collectors are destroyed before the thread count is compared, so their
  // threads have a chance to end. A child the script left running and recorded in orphan_pid is
  // killed so it cannot outlive the test.
  void TearDown() override {
    journald.reset();
    file_collectors.clear();
    if (const std::string orphan = journal.read("orphan_pid"); !orphan.empty()) {
      ::kill(std::stoi(orphan), SIGKILL);
    }
    EXPECT_TRUE(wait_until([&] { return test::thread_count() == m_threads_before; }))
        << "leaked reader threads: " << test::thread_count() - m_threads_before;
  }

  // The supervisor and start-up change these fixture fields through the bundle, and the tests then
  // read the results directly from the fields.
  CollectorMembers members() { return {journald, journald_sources, journald_active, file_collectors}; }
  void supervise(MonotonicTime now) { supervisor.supervise(members(), sink, journal.env(), now); }

  // Starts the journal as start-up does, with follow mode as the controls say.
  void start_journal() {
    start_log_collectors(members(), sink, journal.env());
    ASSERT_TRUE(journald_active);
    ASSERT_NE(journald, nullptr);
  }
  std::size_t follow_runs() const {
    const auto calls = journal.calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), FOLLOW_ARGV));
  }
  std::size_t version_runs() const {
    const auto calls = journal.calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "--version|"));
  }
  // Each poll drains the whole queue. If wait_until gives up, whatever was gathered is still
  // returned, so a timeout shows up as a shorter vector in the comparison.
  std::vector<std::string> queued_until(std::size_t n) {
    std::vector<std::string> got;
    wait_until([&] {
      for (auto& e : sink.queue->take_all()) got.push_back(std::move(e.line));
      return got.size() >= n;
    });
    return got;
  }

  LogCapture logs{{"quellis::journald_collector", "quellis::quellis", "quellis::collectors"}};
  test::ScriptedJournal journal;
  std::filesystem::path auth_log;
  LineSink sink;
  std::unique_ptr<JournaldCollector> journald;
  std::vector<std::string> journald_sources;
  bool journald_active = false;
  FileCollectors file_collectors;
  JournaldSupervisor supervisor;
  // Every test gives times relative to this one monotonic instant.
  const MonotonicTime t0{1h};

 private:
  std::size_t m_threads_before = 0;
};

TEST_F(JournaldSupervisorTest, AReaderThatExitsIsRestartedAfterOneSecondAndLinesFlowAgain) {
  journal.set("follow_out", "2024-05-01T10:00:00+0000 host sshd[1]: before\n");
  journal.set("follow_status", "1");
  journal.set("follow_hold", "");
  start_journal();
  EXPECT_EQ(queued_until(1), std::vector<std::string>{"2024-05-01T10:00:00+0000 host sshd[1]: before"});
  // The pipe must be seen as closed before the first pass, or that pass has nothing to notice.
  ASSERT_TRUE(wait_until([&] { return journald->stream_ended(); }));

  // Noticing the end drops the reader but keeps journald_active and the auth source. This means no
  // file collector starts during the back-off, as the checks below show.
  supervise(t0);
  EXPECT_TRUE(logs.has("WARN", "Journald reader ended (exit status: 1), restarting in 1s"));
  EXPECT_EQ(supervisor.state(), JournaldSupervisor::State::Restarting);
  EXPECT_EQ(journald, nullptr);
  EXPECT_TRUE(journald_active) << "the journal still owns auth while it is being restarted";
  EXPECT_EQ(journald_sources, std::vector<std::string>{"auth"});

  // The next follower prints a new line and stays.
  journal.set("follow_out", "2024-05-01T10:00:05+0000 host sshd-session[2]: after\n");
  journal.set("follow_stay", "");
  supervise(t0 + 999ms);
  // Start-up made two version runs. At 999 ms the one-second back-off has not passed, so no
  // availability check has run yet.
  EXPECT_EQ(version_runs(), 2u) << "not before the back-off has passed";

  // One second after the pass that noticed the end, the restart is due.
  supervise(t0 + 1s);
  // The script records its call after the spawn has returned.
  EXPECT_TRUE(wait_until([&] { return follow_runs() == 2; }));
  ASSERT_NE(journald, nullptr);
  EXPECT_EQ(supervisor.state(), JournaldSupervisor::State::Watching);
  EXPECT_TRUE(logs.has("INFO", "Journald reader restarted"));
  EXPECT_EQ(queued_until(1), std::vector<std::string>{"2024-05-01T10:00:05+0000 host sshd-session[2]: after"});
  EXPECT_TRUE(journald->is_running());
  EXPECT_TRUE(file_collectors.empty());

  // A running reader is left alone, on every pass and at the next look.
  supervise(t0 + 2s);
  supervise(t0 + 70s);
  // The pass at t0 + 70s is more than 60 s after the restart at t0 + 1s, so the periodic look
  // confirms the reader without starting it again.
  EXPECT_EQ(version_runs(), 4u) << "two at start-up, two at the one restart";
  EXPECT_TRUE(logs.has("INFO", "Journald reader running again"));
}

TEST_F(JournaldSupervisorTest, KillingTheReaderIsNoticedOnThePassItsPipeCloses) {
  journal.set("follow_stay", "");
  start_journal();
  supervise(t0);
  EXPECT_TRUE(logs.with_prefix("Journald reader ended").empty());

  // The pid is kept so the check at the end can confirm that the restarted reader is a new child.
  const pid_t pid = journald->child_pid().value();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return journald->stream_ended(); }));
  supervise(t0 + 100ms);  // far from the next look: the closed pipe alone triggers it
  EXPECT_EQ(logs.with_prefix("Journald reader ended"),
            std::vector<std::string>{"Journald reader ended (signal: 9 (SIGKILL)), restarting in 1s"});
  // This is one second after the pass at 100 ms that noticed the end, so the restart is due.
  supervise(t0 + 1100ms);
  ASSERT_NE(journald, nullptr);
  EXPECT_TRUE(journald->is_running());
  EXPECT_NE(journald->child_pid(), pid);
}

TEST_F(JournaldSupervisorTest, AChildThatEndedBehindAnOpenPipeIsFoundAtTheNextLook) {
  journal.set("follow_orphan", "");
  start_journal();
  supervise(t0);
  ASSERT_TRUE(wait_until([&] { return !journald->is_running(); }));
  // A descendant still holds the write end open, so the end of the stream cannot be seen. Only the
  // periodic look at the child itself can find it.
  ASSERT_FALSE(journald->stream_ended()) << "the orphan keeps the pipe open";

  supervise(t0 + 60s);
  EXPECT_TRUE(logs.with_prefix("Journald reader ended").empty()) << "exactly one interval is not enough";
  // The look fires only when strictly more than 60 s have passed since the previous one.
  supervise(t0 + 60s + 1ms);
  EXPECT_TRUE(logs.has("WARN", "Journald reader ended (exit status: 0), restarting in 1s"));
  EXPECT_EQ(journald, nullptr);
}

TEST_F(JournaldSupervisorTest, FailedRestartsBackOffUpToAMinuteThenFallBackToFilesAfterFiveMinutes) {
  journal.set("follow_hold", "");
  start_journal();
  ASSERT_TRUE(wait_until([&] { return journald->stream_ended(); }));
  supervise(t0);
  ASSERT_EQ(supervisor.state(), JournaldSupervisor::State::Restarting);
  // Once the version run fails, no follower is spawned and every attempt ends as a failed restart.
  journal.set("version_status", "1");  // every restart now fails at its availability check
  std::size_t attempts = version_runs();

  // Attempt times (seconds after the reader ended) and the delay announced after each.
  struct Attempt {
    std::chrono::seconds at;
    int next_delay;
  };
  // Traced: the delay starts at 2 s after the first failure, doubles each time, and is capped at
  // 60. Each attempt falls at the previous attempt plus that delay: 1+2=3, 3+4=7, 7+8=15,
  // 15+16=31, 31+32=63. The delay would then be 64, which is capped, so 63+60=123 and so on.
  const Attempt schedule[] = {{1s, 2}, {3s, 4}, {7s, 8}, {15s, 16}, {31s, 32}, {63s, 60},
                              {123s, 60}, {183s, 60}, {243s, 60}};
  std::vector<std::string> want;
  for (const Attempt& a : schedule) {
    SCOPED_TRACE(a.at.count());
    // A pass one millisecond before each due time must not run a check.
    supervise(t0 + a.at - 1ms);
    EXPECT_EQ(version_runs(), attempts) << "too early";
    supervise(t0 + a.at);
    EXPECT_EQ(version_runs(), ++attempts);
    want.push_back(fmt::format("Journald restart failed, next attempt in {}s", a.next_delay));
    EXPECT_EQ(logs.with_prefix("Journald restart failed"), want);
    EXPECT_TRUE(journald_active);
  }
  EXPECT_TRUE(file_collectors.empty());

  // The five minutes count from when the reader ended at t0, not from the last attempt. The
  // fall-back therefore happens at exactly 300 s, before the attempt that would fall at 303 s.
  supervise(t0 + 5min - 1ms);
  EXPECT_TRUE(journald_active);
  // Giving up clears journald_active and the sources, then starts one file collector on the
  // auth.log under the scripted root.
  supervise(t0 + 5min);
  EXPECT_EQ(version_runs(), attempts) << "given up, not tried again";
  EXPECT_TRUE(logs.has("WARN", "Journald reader could not be restarted for 5 minutes, falling back to file tailing"));
  EXPECT_EQ(supervisor.state(), JournaldSupervisor::State::GaveUp);
  EXPECT_FALSE(journald_active);
  EXPECT_TRUE(journald_sources.empty());
  ASSERT_EQ(file_collectors.size(), 1u);
  EXPECT_EQ(file_collectors[0]->path(), auth_log.string());

  // GaveUp is final: later passes neither check again nor add a second file collector.
  supervise(t0 + 10min);
  EXPECT_EQ(version_runs(), attempts);
  EXPECT_EQ(file_collectors.size(), 1u);
}

// Restarts that succeed but end at once do not reset the back-off. The logged delays go 1, 2, 4,
// 8, 16, 32 and then 60 s, which is why entry 6 reads 60s.
TEST_F(JournaldSupervisorTest, AReaderThatKeepsDyingAtOnceIsGivenUpToo) {
  journal.set("follow_hold", "");  // every follower exits at once
  start_journal();
  MonotonicTime now = t0;
  std::vector<std::string> delays;
  // The round limit keeps a supervisor that never gives up from looping forever. The loop stops as
  // soon as the fall-back clears journald_active.
  for (int i = 0; i < 20 && journald_active; ++i) {
    // The wait also accepts an absent reader, so a round that starts without one does not stall.
    ASSERT_TRUE(wait_until([&] { return !journald || journald->stream_ended(); }));
    supervise(now);  // notices the end
    // Jumping straight to next_attempt makes each restart land exactly when it is first allowed.
    now = supervisor.next_attempt();
    supervise(now);  // restarts
  }
  EXPECT_FALSE(journald_active);
  EXPECT_TRUE(logs.has("WARN", "Journald reader could not be restarted for 5 minutes, falling back to file tailing"));
  const auto ended = logs.with_prefix("Journald reader ended");
  ASSERT_GE(ended.size(), 7u);
  EXPECT_EQ(ended[0], "Journald reader ended (exit status: 0), restarting in 1s");
  EXPECT_EQ(ended[1], "Journald reader ended (exit status: 0), restarting in 2s");
  EXPECT_EQ(ended[6], "Journald reader ended (exit status: 0), restarting in 60s");
  EXPECT_EQ(file_collectors.size(), 1u);
}

TEST_F(JournaldSupervisorTest, NothingIsWatchedWhileFilesServe) {
  journal.set("probe_out", "");  // the journal has no entries: files at start-up
  start_log_collectors(members(), sink, journal.env());
  ASSERT_FALSE(journald_active);
  const auto calls_before = journal.calls().size();
  supervise(t0);
  supervise(t0 + 1h);
  // While files serve, no pass calls the journal at all, even an hour later, and the state stays
  // Watching.
  EXPECT_EQ(journal.calls().size(), calls_before);
  EXPECT_EQ(supervisor.state(), JournaldSupervisor::State::Watching);
}

}  // namespace
}  // namespace quellis
