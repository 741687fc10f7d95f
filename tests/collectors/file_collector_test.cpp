/*
 * Tests FileCollector, which runs tail on one log file and queues each line it reads, labelled
 * with a source type, into a LineSink. Tests also cover start_file_collectors, which picks which
 * files to follow under a root. start_following waits until tail sits at the end of the file
 * before anything is appended, so later appends are read and not skipped. Lines are gathered by
 * draining the sink's queue until enough have arrived. TearDown checks that the thread count is
 * back to where SetUp found it, so every reader thread ended. Some tests put a script or an empty
 * directory on PATH to control which tail runs.
 */
#include "collectors/file_collector.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "collectors/collector_test_support.hpp"
#include "collectors/read_override.hpp"
#include "support/temp_dir.hpp"

namespace quellis {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::wait_until;

void append(const fs::path& path, std::string_view text) {
  // The temporary stream is flushed and closed at once, so tail sees the bytes before the caller
  // waits.
  std::ofstream(path, std::ios::app) << text << std::flush;
}

// Checks that every entry has the expected label and returns just the line texts in queue order.
std::vector<std::string> lines_of(const std::vector<QueuedLine>& entries, std::string_view label) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    EXPECT_EQ(e.source_type, label) << e.line;
    out.push_back(e.line);
  }
  return out;
}

class FileCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_threads_before = test::thread_count();
    // The reader is expected to drop lines while this flag is false (see the scripted-tail test),
    // so the sink is marked running first.
    sink.running->store(true);
  }
  void TearDown() override {
    // Every reader this test started must be gone: no thread outlives its collector.
    EXPECT_TRUE(wait_until([&] { return test::thread_count() == m_threads_before; }))
        << "leaked reader threads: " << test::thread_count() - m_threads_before;
  }

  // Starts a collector on `path` and waits until its tail sits at the file's end.
  std::unique_ptr<FileCollector> start_following(const fs::path& path, std::string label = "auth") {
    auto collector = std::make_unique<FileCollector>(path.string(), label);
    EXPECT_TRUE(collector->start(sink));
    const auto pid = collector->child_pid();
    EXPECT_TRUE(pid.has_value());
    if (pid) {
      EXPECT_TRUE(wait_until([&] { return test::tail_at_end(*pid, path); })) << "tail never opened " << path;
    }
    return collector;
  }

  // Collects queued entries until `n` have arrived (or the deadline passes).
  std::vector<QueuedLine> collect(std::size_t n) {
    std::vector<QueuedLine> got;
    // The queue is drained on every poll and the results are kept, because take_all empties it. If
    // the deadline passes, the caller gets fewer than n entries.
    wait_until([&] {
      for (auto& e : sink.queue->take_all()) {
        got.push_back(std::move(e));
      }
      return got.size() >= n;
    });
    return got;
  }

  test::TempDir dir;
  LineSink sink;
  LogCapture logs{{"quellis::collectors"}};

 private:
  std::size_t m_threads_before = 0;
};

TEST_F(FileCollectorTest, QueuesOnlyLinesAppendedAfterStartTrimmedAndNonBlank) {
  // The two existing lines must not be queued, because tail starts at the end of the file.
  const fs::path log = dir.write("auth.log", "old line 1\nold line 2\n");
  auto collector = start_following(log);
  EXPECT_TRUE(logs.has("INFO", "file collector started: " + log.string() + " (type=auth)"));

  append(log, "  Failed password for root from 203.0.113.7 port 22  \n");
  // Lines made only of spaces, tabs or nothing are dropped and never queued.
  append(log, "   \n\t \t\n\n");
  append(log, "\tmarker\t\n");

  const auto got = collect(2);
  EXPECT_EQ(lines_of(got, "auth"),
            (std::vector<std::string>{"Failed password for root from 203.0.113.7 port 22", "marker"}));
  // An empty queue afterwards shows that nothing beyond the two expected lines was queued.
  EXPECT_EQ(sink.queue->size(), 0u);
}

TEST_F(FileCollectorTest, RotationByRenameKeepsLinesFlowing) {
  const fs::path log = dir.write("access.log", "");
  auto collector = start_following(log, "web");
  append(log, "before rotation\n");
  ASSERT_EQ(lines_of(collect(1), "web"), std::vector<std::string>{"before rotation"});

  // After the rename, the append below creates a new file under the old name. tail -F follows the
  // name, so it picks up the new file.
  fs::rename(log, dir.path() / "access.log.1");
  append(log, "after rotation\n");

  EXPECT_EQ(lines_of(collect(1), "web"), std::vector<std::string>{"after rotation"});
}

TEST_F(FileCollectorTest, DiscardKillsAndReapsTailAndEndsItsReader) {
  const fs::path log = dir.write("auth.log", "");
  auto collector = start_following(log);
  const pid_t pid = *collector->child_pid();
  ASSERT_TRUE(test::process_exists(pid));

  // Destroying the collector must kill tail, reap it and let the reader thread end, which TearDown
  // then confirms.
  collector.reset();

  // Reaped synchronously: not even a zombie is left.
  EXPECT_FALSE(test::process_exists(pid));
  EXPECT_TRUE(wait_until([&] { return logs.has("DEBUG", "FileCollector reader stopped: " + log.string()); }));
}

TEST_F(FileCollectorTest, TailKilledFromOutsideEndsReaderButCollectorStaysStarted) {
  const fs::path log = dir.write("auth.log", "");
  auto collector = start_following(log);
  const pid_t pid = *collector->child_pid();
  // Killing tail closes its output, so the reader sees end of stream and stops. running() still
  // reports true because the collector was never stopped.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);

  EXPECT_TRUE(wait_until([&] { return logs.has("DEBUG", "FileCollector reader stopped: " + log.string()); }));
  EXPECT_TRUE(collector->running());
}

TEST_F(FileCollectorTest, UnreadableFileIsReportedOncePerEpisodeAndStillFollowed) {
  // The local dir and logs shadow the fixture's, so this test's files and log records are kept
  // apart. The fixture's sink is still used.
  test::TempDir dir;
  const fs::path path = dir.write("auth.log", "");
  const std::string warning = "Cannot read log file " + path.string() + ": Permission denied";
  const std::string recovered = "Log file readable again: " + path.string();
  LogCapture logs{{"quellis::collectors"}};
  FileCollectors collectors;
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  {
    // While the guard is in place, capabilities that let the process read a file with mode 0 are
    // dropped, so chmod 0 really makes the file unreadable.
    test::WithoutReadOverride guard;
    ASSERT_TRUE(guard.ok()) << "cannot drop the read override capabilities";
    collectors.push_back(std::make_unique<FileCollector>(path.string(), "auth"));
    ASSERT_TRUE(collectors[0]->start(sink)) << "tail -F retries until the file can be read";
    EXPECT_EQ(logs.count("WARN", warning), 1u);

    // Two more checks during the same unreadable episode must not add warnings.
    check_file_collectors_access(collectors);
    check_file_collectors_access(collectors);
    EXPECT_EQ(logs.count("WARN", warning), 1u) << "once per episode, not at every look";

    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    // Once the mode is restored, the file can be read again. The recovery message must appear
    // exactly once after the next sweep.
    EXPECT_TRUE(collectors[0]->check_access());
    check_file_collectors_access(collectors);
    EXPECT_EQ(logs.count("INFO", recovered), 1u);

    // Taking read access away again starts a new episode, so the warning count rises to 2.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    EXPECT_FALSE(collectors[0]->check_access());
    EXPECT_EQ(logs.count("WARN", warning), 2u) << "a new episode warns again";
  }
  // A missing file is tail's to wait for, not a read error.
  fs::remove(path);
  // A missing file fails the access check but is not a read error, so no third 'Cannot read'
  // message is logged.
  EXPECT_FALSE(collectors[0]->check_access());
  EXPECT_EQ(logs.with_prefix("Cannot read log file").size(), 2u);
}

TEST_F(FileCollectorTest, MissingFileIsNotStarted) {
  const fs::path missing = dir.path() / "nope.log";
  FileCollector collector(missing.string(), "auth");
  // A missing file is skipped before tail is spawned. The only log record is one DEBUG line, and
  // there is no pid and no running state.
  EXPECT_FALSE(collector.start(sink));
  EXPECT_FALSE(collector.child_pid().has_value());
  EXPECT_FALSE(collector.running());
  EXPECT_EQ(logs.entries(),
            (std::vector<LogCapture::Entry>{{"DEBUG", "FileCollector: " + missing.string() + " not found, skipping"}}));
}

TEST_F(FileCollectorTest, TailThatCannotRunIsAnError) {
  const fs::path log = dir.write("auth.log", "");
  const fs::path empty_bin = dir.path() / "bin";
  fs::create_directories(empty_bin);
  // PATH now holds only an empty directory, so running tail fails with ENOENT, and the spawn
  // error's text is logged.
  auto path = test::ScopedPathPrefix::only(empty_bin);

  FileCollector collector(log.string(), "auth");
  EXPECT_FALSE(collector.start(sink));
  EXPECT_FALSE(collector.running());
  EXPECT_TRUE(logs.has("ERROR", "FileCollector failed to start " + log.string() +
                                    ": No such file or directory (os error 2)"));
}

// A scripted tail shows exactly how the reader cuts, cleans and drops what it reads.
TEST_F(FileCollectorTest, ReaderSplitsTrimsAndDropsAsTheStreamDictates) {
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  // The script records its arguments, separated by '|', in an args file beside it, prints a fixed
  // stream and exits. Exiting ends the stream, so the reader stops on its own.
  test::write_script(bin / "tail",
                     "#!/bin/sh\n"
                     "printf '%s|' \"$@\" > \"$(dirname \"$0\")/args\"\n"
                     "printf '  padded  \\r\\n\\n\\377\\376 not utf-8\\n \\t \\n\\342\\200\\203em space\\342\\200\\203\\n"
                     "last without newline'\n");
  // Unlike only, this puts bin ahead of the existing PATH, so the scripted tail wins and sh and
  // dirname are still found.
  auto path = test::ScopedPathPrefix(bin);
  const fs::path log = dir.write("auth.log", "");

  struct Case {
    std::string_view name;
    bool daemon_running;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"daemon running", true, {"padded", "em space", "last without newline"}},
      {"daemon stopped: read and dropped", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture case_logs{{"quellis::collectors"}};
    LineSink case_sink;
    case_sink.running->store(c.daemon_running);
    FileCollector collector(log.string(), "auth");
    ASSERT_TRUE(collector.start(case_sink));
    ASSERT_TRUE(wait_until([&] { return case_logs.has("DEBUG", "FileCollector reader stopped: " + log.string()); }));

    std::vector<std::string> got;
    for (const auto& e : case_sink.queue->take_all()) {
      EXPECT_EQ(e.source_type, "auth");
      got.push_back(e.line);
    }
    EXPECT_EQ(got, c.want);
    std::ifstream args(bin / "args");
    std::string recorded;
    std::getline(args, recorded);
    // The arguments show that tail follows by name, starts with 0 old lines and is given the path
    // as is.
    EXPECT_EQ(recorded, "-F|-n|0|" + log.string() + "|");
  }
}

class StartFileCollectorsTest : public FileCollectorTest {};

TEST_F(StartFileCollectorsTest, PicksTheFirstAuthLogThatExistsAndTheAccessLog) {
  struct Case {
    std::string_view name;
    std::vector<std::string> files;
    std::vector<std::pair<std::string, std::string>> want;  // path under root, label
  };
  // Auth candidates are tried in order auth.log, secure, messages, and only the first that exists
  // is used, labelled auth. The nginx access log is labelled web.
  const Case cases[] = {
      {"all present", {"var/log/auth.log", "var/log/secure", "var/log/messages", "var/log/nginx/access.log"},
       {{"var/log/auth.log", "auth"}, {"var/log/nginx/access.log", "web"}}},
      {"secure without auth.log", {"var/log/secure", "var/log/messages"}, {{"var/log/secure", "auth"}}},
      {"only messages", {"var/log/messages"}, {{"var/log/messages", "auth"}}},
      {"only the access log", {"var/log/nginx/access.log"}, {{"var/log/nginx/access.log", "web"}}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root_dir;
    for (const auto& f : c.files) {
      root_dir.write(f, "");
    }
    LogCapture case_logs{{"quellis::collectors"}};
    FileCollectors collectors;
    // Each started collector must have a running tail. A WARN is logged only when none could be
    // started.
    start_file_collectors(collectors, sink, Root(root_dir.path()));

    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& fc : collectors) {
      got.emplace_back(fs::relative(fc->path(), root_dir.path()).string(), fc->source_type());
      EXPECT_TRUE(fc->child_pid().has_value());
      EXPECT_TRUE(case_logs.has("INFO", "File collector started: " + fc->path() + " (type=" + fc->source_type() + ")"));
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(case_logs.has("WARN", "No file collectors could be started"), c.want.empty());
  }
}

TEST_F(StartFileCollectorsTest, FilesDisabledInTheConfigurationAreNotFollowed) {
  struct Configured {
    std::string path;  // under root; "link:" followed by a path makes a symlink to it
    bool enabled;
  };
  struct Case {
    std::string_view name;
    std::vector<std::string> files;
    std::vector<Configured> configured;
    std::vector<std::pair<std::string, std::string>> want;  // path under root, label
    std::vector<std::string> disabled;                     // paths under root named in INFO lines
  };
  const std::string auth = "var/log/auth.log";
  const std::string web = "var/log/nginx/access.log";
  const Case cases[] = {
      {"auth log disabled by its path", {auth, web}, {{auth, false}}, {{web, "web"}}, {auth}},
      {"auth log disabled through a symlink", {auth, web}, {{"link:" + auth, false}}, {{web, "web"}}, {auth}},
      {"an enabled entry changes nothing", {auth, web}, {{auth, true}}, {{auth, "auth"}, {web, "web"}}, {}},
      {"access log disabled", {auth, web}, {{web, false}}, {{auth, "auth"}}, {web}},
      {"the next candidate does not take a disabled auth log's place", {auth, "var/log/secure"}, {{auth, false}},
       {}, {auth}},
      {"a disabled entry for another file changes nothing", {auth}, {{"var/log/other.log", false}},
       {{auth, "auth"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root_dir;
    for (const auto& f : c.files) {
      root_dir.write(f, "");
    }
    std::vector<CollectorConfig> configured;
    for (const auto& entry : c.configured) {
      CollectorConfig collector;
      collector.enabled = entry.enabled;
      // An entry starting with 'link:' names the target of a symlink created at etc/alias.log, and
      // the link itself is put in the config.
      if (entry.path.rfind("link:", 0) == 0) {
        const fs::path link = root_dir.path() / "etc/alias.log";
        fs::create_directories(link.parent_path());
        fs::create_symlink(root_dir.path() / entry.path.substr(5), link);
        collector.path = link.string();
      } else {
        collector.path = (root_dir.path() / entry.path).string();
      }
      configured.push_back(collector);
    }
    LogCapture case_logs{{"quellis::collectors"}};
    FileCollectors collectors;
    start_file_collectors(collectors, sink, Root(root_dir.path()), configured);

    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& fc : collectors) {
      got.emplace_back(fs::relative(fc->path(), root_dir.path()).string(), fc->source_type());
    }
    EXPECT_EQ(got, c.want);
    std::vector<std::string> disabled;
    for (const auto& message : case_logs.with_prefix("File collector disabled in config: ")) {
      // The prefix is 35 characters long, so the path runs from there up to ' (type='. It is then
      // made relative to the root for comparison.
      disabled.push_back(fs::relative(message.substr(35, message.find(" (type=") - 35), root_dir.path()).string());
    }
    EXPECT_EQ(disabled, c.disabled);
  }
}

TEST_F(StartFileCollectorsTest, SecondCallWhileListedChangesNothing) {
  test::TempDir root_dir;
  root_dir.write("var/log/auth.log", "");
  FileCollectors collectors;
  start_file_collectors(collectors, sink, Root(root_dir.path()));
  ASSERT_EQ(collectors.size(), 1u);
  const FileCollector* first = collectors.front().get();
  // The access log only exists from now on, so any collector for it could come only from the
  // second call.
  root_dir.write("var/log/nginx/access.log", "");

  LogCapture second_logs{{"quellis::collectors"}};
  // The list isn't empty, so the second call just logs one DEBUG line and keeps the same collector
  // object.
  start_file_collectors(collectors, sink, Root(root_dir.path()));

  ASSERT_EQ(collectors.size(), 1u);
  EXPECT_EQ(collectors.front().get(), first);
  EXPECT_EQ(second_logs.entries(),
            (std::vector<LogCapture::Entry>{{"DEBUG", "File collectors already running, skipping"}}));
}

}  // namespace
}  // namespace quellis
