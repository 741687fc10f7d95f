/*
 * Tests a log tailer that skips a file's existing content at start, then on each poll passes every
 * newly appended complete line to a callback. Each case sets up a file, calls skip_to_end, then
 * applies scripted changes (appends, truncation, rotation, removal), polling after each and
 * comparing the lines delivered. Other tests check the offset after large reads, the bound on an
 * unfinished line, and that an unreadable file warns once per episode and logs when it recovers.
 */
#include "daemon/file_poller.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "collectors/read_override.hpp"
#include "firewall/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quellis {
namespace {

using test::TempDir;
using Lines = std::vector<std::string>;

// The ways a log file can change on disk between two polls.
enum class Op { Append, Truncate, Replace, Remove };

// One file change and what the poll right after it must deliver; an empty `want` means that poll
// delivers nothing.
struct Step {
  Op op;
  std::string text;  // Append/Replace: bytes written; Truncate: ignored
  Lines want;        // lines delivered by the poll after this step
};

// Replace keeps the old inode alive under "<name>.1", so the poller sees a different file at the
// same path. An Append after Remove recreates the file, because std::ios::app creates a missing
// file.
void apply(const std::filesystem::path& path, const Step& step) {
  switch (step.op) {
    case Op::Append: {
      std::ofstream(path, std::ios::app | std::ios::binary) << step.text;
      break;
    }
    case Op::Truncate:
      std::filesystem::resize_file(path, 0);
      break;
    case Op::Replace: {
      // Rotation: the old file is renamed away and a new one (new inode) takes its name.
      std::filesystem::rename(path, path.string() + ".1");
      std::ofstream(path, std::ios::binary) << step.text;
      break;
    }
    case Op::Remove:
      std::filesystem::remove(path);
      break;
  }
}

// Copies each delivered line into a string so the result can still be compared after poll returns.
Lines poll(FilePoller& poller) {
  Lines got;
  poller.poll([&](std::string_view line) { got.emplace_back(line); });
  return got;
}

TEST(FilePoller, ReadsOnlyAppendedCompleteLines) {
  const std::string long_line(300, 'x');
  struct Case {
    std::string_view name;
    std::string initial;  // content before skip_to_end
    std::vector<Step> steps;
  };
  // Each case's `initial` content is skipped, so only bytes written by its steps may come out.
  const std::vector<Case> cases = {
      {"old lines are never read, appended lines once each",
       "old 1\nold 2\n",
       {{Op::Append, "new 1\nnew 2\n", {"new 1", "new 2"}},
        {Op::Append, "", {}},
        {Op::Append, "new 3\n", {"new 3"}}}},
      {"line lengths far from 100 bytes are neither repeated nor skipped",
       std::string(10000, 'a') + "\n",
       {{Op::Append, long_line + "\nb\n" + long_line + "\n", {long_line, "b", long_line}},
        {Op::Append, "c\n", {"c"}}}},
      {"an incomplete last line waits for its end",
       "",
       {{Op::Append, "Failed password for root from 203.0.113", {}},
        {Op::Append, ".7 port 22\nnext", {"Failed password for root from 203.0.113.7 port 22"}},
        {Op::Append, "\r\n", {"next"}}}},
      {"a carriage return before the line feed is removed, others stay",
       "",
       {{Op::Append, "a\r\nb\rc\n\n", {"a", "b\rc", ""}}}},
      {"only the invalid UTF-8 line is dropped",
       "",
       {{Op::Append, "good 1\nbad \xff\xfe line\ngood 2\n", {"good 1", "good 2"}}}},
      {"a truncated file is read again from its start",
       "before\n",
       {{Op::Append, "one\n", {"one"}},
        {Op::Truncate, "", {}},
        {Op::Append, "after\n", {"after"}}}},
      {"a truncation drops the incomplete line of the old content",
       "",
       {{Op::Append, "half", {}},
        {Op::Truncate, "", {}},
        {Op::Append, "whole\n", {"whole"}}}},
      {"a replaced file (new inode) is read from its start even when larger",
       "x\n",
       {{Op::Append, "one\n", {"one"}},
        {Op::Replace, "first of new\nsecond of new\n", {"first of new", "second of new"}}}},
      {"a removed file keeps its position until it returns as a new file",
       "x\n",
       {{Op::Remove, "", {}},
        {Op::Append, "recreated\n", {"recreated"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.write("auth.log", c.initial);
    FilePoller poller(path);
    poller.skip_to_end();
    // skip_to_end leaves the offset at the end of the initial content, e.g. 12 for "old 1\nold
    // 2\n".
    EXPECT_EQ(poller.offset(), c.initial.size());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      // Every step is checked against exactly one poll, so a line delivered late or twice shows up
      // at the wrong step.
      apply(path, c.steps[i]);
      EXPECT_EQ(poll(poller), c.steps[i].want);
    }
  }
}

TEST(FilePoller, FileMissingAtStartIsReadFromItsBeginning) {
  TempDir dir;
  FilePoller poller(dir.path() / "later.log");
  // The file does not exist yet, so there is no end to skip to; once it appears, both of its lines
  // must arrive.
  poller.skip_to_end();
  EXPECT_EQ(poll(poller), Lines{});
  dir.write("later.log", "first\nsecond\n");
  EXPECT_EQ(poll(poller), (Lines{"first", "second"}));
  EXPECT_EQ(poll(poller), Lines{});
}

TEST(FilePoller, OverlongIncompleteLineIsDroppedUpToItsEnd) {
  TempDir dir;
  const auto path = dir.write("web.log", "");
  FilePoller poller(path);
  poller.skip_to_end();
  // Two appends of MAX_PENDING / 2 + 1 bytes with no newline add up to MAX_PENDING + 2, past the
  // limit. The long line is dropped up to its newline, so only "short" comes through.
  const std::string chunk(FilePoller::MAX_PENDING / 2 + 1, 'y');
  apply(path, {Op::Append, chunk, {}});
  EXPECT_EQ(poll(poller), Lines{});
  apply(path, {Op::Append, chunk, {}});
  EXPECT_EQ(poll(poller), Lines{});
  apply(path, {Op::Append, "tail of the long one\nshort\n", {}});
  EXPECT_EQ(poll(poller), Lines{"short"});
}

TEST(FilePoller, LargeAppendIsDeliveredWholeAcrossReadChunks) {
  TempDir dir;
  const auto path = dir.write("big.log", "");
  FilePoller poller(path);
  poller.skip_to_end();
  std::string text;
  // Each line is 47 to 52 bytes, so the text is about 5 MB, large enough to need many reads.
  for (int i = 0; i < 100000; ++i) {
    text += "line number " + std::to_string(i) + " with some padding to cross chunks\n";
  }
  apply(path, {Op::Append, text, {}});
  std::size_t count = 0;
  std::string last;
  bool in_order = true;
  poller.poll([&](std::string_view line) {
    // 12 is the length of "line number ". Comparing the prefix with the running count catches any
    // line that is skipped, repeated or out of order.
    in_order = in_order && line.substr(0, 12 + std::to_string(count).size()) ==
                               "line number " + std::to_string(count);
    ++count;
    last = std::string(line);
  });
  EXPECT_EQ(count, 100000u);
  EXPECT_TRUE(in_order);
  // The offset reaches the full text size, so no bytes are left unread or pending.
  EXPECT_EQ(poller.offset(), text.size());
}

TEST(FilePoller, UnreadableFileIsReportedOncePerEpisodeAndReadWhenItRecovers) {
  struct Case {
    std::string_view name;
    std::function<void(const std::filesystem::path&)> make_unreadable;
    std::function<void(const std::filesystem::path&)> make_readable;
    std::string error;
    Lines recovered;  // what the poll after recovery delivers
  };
  // Returns a step that sets the file's mode; the ASSERT fails the current test if chmod fails.
  const auto chmod_to = [](::mode_t mode) {
    return [mode](const std::filesystem::path& p) { ASSERT_EQ(::chmod(p.c_str(), mode), 0); };
  };
  const Case cases[] = {
      {"permission denied", chmod_to(0), chmod_to(0644), "Permission denied",
       {"written while readable"}},
      // A directory opens but does not read.
      {"a directory in its place",
       [](const std::filesystem::path& p) {
         std::filesystem::rename(p, p.string() + ".old");
         std::filesystem::create_directory(p);
       },
       [](const std::filesystem::path& p) {
         std::filesystem::remove(p);
         std::filesystem::rename(p.string() + ".old", p);
       },
       "Is a directory",
       // While the directory stood there the file's identity was forgotten: the file
       // that comes back is read from its start.
       {"old", "written while readable"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.write("auth.log", "old\n");
    const std::string warning = "Cannot read log file " + path.string() + ": " + c.error;
    test::LogCapture logs;
    FilePoller poller(path);
    poller.skip_to_end();
    // Drops the override that would let a privileged test process read past permissions. Without
    // this, chmod 0 would not stop the read.
    const auto poll_unprivileged = [&] {
      test::WithoutReadOverride guard;
      if (!guard.ok()) {
        ADD_FAILURE() << "cannot drop the read override capabilities";
      }
      return poll(poller);
    };

    // Written while the file is still readable, so the poll after recovery must deliver it. In the
    // directory case "old" comes back too, because the file is read again from its start.
    apply(path, {Op::Append, "written while readable\n", {}});
    c.make_unreadable(path);
    EXPECT_EQ(poll_unprivileged(), Lines{});
    EXPECT_EQ(poll_unprivileged(), Lines{});
    // Two failing polls give one warning.
    EXPECT_EQ(logs.take(), Lines{"WARN " + warning}) << "once, not every pass";

    c.make_readable(path);
    EXPECT_EQ(poll_unprivileged(), c.recovered);
    EXPECT_EQ(poll_unprivileged(), Lines{});
    // Recovery is logged once at INFO, and the poll after it delivers nothing new.
    EXPECT_EQ(logs.take(), Lines{"INFO Log file readable again: " + path.string()});

    // Failing again after a recovery counts as a new episode.
    c.make_unreadable(path);
    EXPECT_EQ(poll_unprivileged(), Lines{});
    EXPECT_EQ(logs.take(), Lines{"WARN " + warning}) << "a new episode warns again";
  }
}

TEST(FilePoller, MissingFileIsNotAReadError) {
  TempDir dir;
  test::LogCapture logs;
  FilePoller poller(dir.path() / "not-yet.log");
  poller.skip_to_end();
  // A file that does not exist delivers nothing and logs nothing.
  EXPECT_EQ(poll(poller), Lines{});
  EXPECT_EQ(logs.take(), Lines{});
}

}  // namespace
}  // namespace quellis
