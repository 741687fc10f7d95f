/*
 * Tests the follower that tails one log file. After start_at_end it must hand over each line
 * written later exactly once, through appends, rename-and-create rotation, truncation, in-place
 * rewrites and removal. It is also tested on a file that appears late, a per-poll byte budget, an
 * unreadable file, and resuming from a saved position. The fixture holds a temporary directory,
 * the log path and a monotonic time that every poll receives and that tests advance by hand. A
 * last test round-trips the saved positions format and rejects malformed text.
 */
#include "ingest/file_follower.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "ingest/positions.hpp"
#include "support/read_override.hpp"
#include "support/collector_test_support.hpp"
#include "support/temp_dir.hpp"

namespace quellis {
namespace {

namespace fs = std::filesystem;
using MonoTime = FileFollower::MonoTime;

// Binary mode keeps bytes as written. Opening with trunc empties the existing file in place, so it
// keeps its inode, which the rewrite cases rely on.
void append(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::app | std::ios::binary) << text; }
void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::trunc | std::ios::binary) << text; }

std::string lines(std::string_view prefix, int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    out += std::string(prefix) + " line " + std::to_string(i) + " from 203.0.113.9\n";
  }
  return out;
}

// Splits at line feeds without keeping them. A trailing feed adds no empty element and empty text
// gives an empty vector, which matches what poll hands over for the same text.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return out;
}

class FileFollowerTest : public ::testing::Test {
 protected:
  // The default budget of 1 << 20 = 1048576 bytes is far more than any test writes, so one poll is
  // not cut short by it.
  std::vector<std::string> poll(FileFollower& f, std::size_t budget = 1 << 20) {
    std::vector<std::string> got;
    f.poll([&](std::string_view line) { got.emplace_back(line); }, budget, now, {});
    return got;
  }
  // Polls until nothing more comes (a rotation needs a second look for the new file).
  std::vector<std::string> drain(FileFollower& f) {
    std::vector<std::string> got;
    // Always four passes, not until an empty one, since an empty pass can come before the follower
    // turns to a new file.
    for (int i = 0; i < 4; ++i) {
      for (auto& l : poll(f)) got.push_back(std::move(l));
    }
    return got;
  }

  test::TempDir dir;
  fs::path log = dir.path() / "auth.log";
  MonoTime now{std::chrono::hours(1)};
};

// Each case starts from a fresh directory holding three "before" lines, with the follower placed
// at their end. The case's act returns the lines that must follow. A final "later line" must then
// arrive exactly once, showing the follower has settled on the current file.
TEST_F(FileFollowerTest, RotationAndRewriteCasesLoseNoLine) {
  struct Case {
    std::string_view name;
    // Changes the file after the follower has read "before"; returns the lines it must read.
    std::function<std::string(const fs::path&)> act;
  };
  const Case cases[] = {
      {"appended lines",
       [](const fs::path& p) {
         append(p, lines("a", 1, 6));
         return lines("a", 1, 6);
       }},
      {"6 lines appended, then at once rename and create",
       [](const fs::path& p) {
         append(p, lines("old", 1, 6));
         fs::rename(p, p.string() + ".1");
         write(p, lines("new", 1, 3));
         return lines("old", 1, 6) + lines("new", 1, 3);
       }},
      {"old file's last line without its line feed is read at the rotation",
       [](const fs::path& p) {
         // The partial last line of the rotated file is handed over when the follower leaves it,
         // without a line feed. split_lines removes the "\n" added to the expected text.
         append(p, "tail without end");
         fs::rename(p, p.string() + ".1");
         write(p, lines("new", 1, 1));
         return "tail without end\n" + lines("new", 1, 1);
       }},
      {"truncated, then more than the old size written at once",
       [](const fs::path& p) {
         const std::string more = lines("rewritten", 1, 20);
         // The new size is past the old read offset, so the file only seems to have grown, yet all
         // 20 lines are expected from the first byte.
         write(p, more);  // same inode, size now larger than before
         return more;
       }},
      {"truncated, then as much written, other first bytes",
       [](const fs::path& p) {
         const std::string same = lines("before", 1, 3);
         std::string other = same;
         // Same length as before with only the first byte changed ('b' to 'B'), so size and offset
         // alone cannot tell the rewrite apart.
         other[0] = 'B';
         write(p, other);
         return other;
       }},
      {"truncated, then less written",
       [](const fs::path& p) {
         // Shorter than the old offset: the expected result is a read from the start.
         write(p, "short\n");
         return std::string("short\n");
       }},
      {"copytruncate to empty, then appended",
       [](const fs::path& p) {
         fs::copy_file(p, p.string() + ".1");
         // Emptied after the copy, the file has nothing to read until the later append.
         write(p, "");
         return std::string();
       }},
      {"removed, then created again",
       [](const fs::path& p) {
         fs::remove(p);
         write(p, lines("fresh", 1, 2));
         return lines("fresh", 1, 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    write(log, lines("before", 1, 3));
    FileFollower follower(log.string(), "auth");
    follower.start_at_end();
    EXPECT_TRUE(poll(follower).empty()) << "lines present at the start are not read";
    const std::string want = c.act(log);
    EXPECT_EQ(drain(follower), split_lines(want));
    append(log, "later line\n");
    EXPECT_EQ(drain(follower), std::vector<std::string>{"later line"});
  }
}

// With no file at start the follower is Waiting. A file that appears is read from its first byte,
// not its end.
TEST_F(FileFollowerTest, AFileAppearingLaterIsReadFromItsStart) {
  FileFollower follower(log.string(), "auth");
  follower.start_at_end();
  EXPECT_EQ(follower.state(), SourceState::Waiting);
  write(log, "first\nsecond\n");
  EXPECT_EQ(drain(follower), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(follower.state(), SourceState::Running);
}

// Each line is 26 to 29 bytes, so 1000 lines exceed 26000 bytes against a 4096-byte budget. The
// first pass must stop partway, and the sum check shows no line is lost or repeated across passes.
TEST_F(FileFollowerTest, APassReadsAtMostItsBudgetAndTheRestNextTime) {
  write(log, "");
  FileFollower follower(log.string(), "auth");
  follower.start_at_end();
  append(log, lines("x", 1, 1000));
  const auto first = poll(follower, 4096);
  EXPECT_LT(first.size(), 1000u);
  EXPECT_FALSE(first.empty());
  const auto rest = drain(follower);
  EXPECT_EQ(first.size() + rest.size(), 1000u);
}

// The follower starts in Restarting. Five failed retries produce a single "Cannot read log file"
// report. Once readable again, the appended line arrives and an INFO line is logged.
TEST_F(FileFollowerTest, AnUnreadableFileIsReportedOnceAndRetriedWithBackoff) {
  test::LogCapture logs;
  write(log, "");
  ::chmod(log.c_str(), 0);
  test::WithoutReadOverride no_override;
  ASSERT_TRUE(no_override.ok());
  FileFollower follower(log.string(), "auth");
  follower.start_at_end();
  EXPECT_EQ(follower.state(), SourceState::Restarting);
  for (int i = 0; i < 5; ++i) {
    // Each pass moves time 61 seconds so that later retries fall due.
    now += std::chrono::seconds(61);
    poll(follower);
  }
  EXPECT_EQ(logs.with_prefix("Cannot read log file").size(), 1u);
  ::chmod(log.c_str(), 0644);
  append(log, "readable\n");
  now += std::chrono::seconds(61);
  EXPECT_EQ(drain(follower), std::vector<std::string>{"readable"});
  EXPECT_TRUE(logs.has("INFO", "Log file readable again: " + log.string()));
}

// Each case saves the position after three "seen" lines, appends four "missed" lines, applies its
// act, then resumes a new follower with that position and max_lines.
TEST_F(FileFollowerTest, ResumeTable) {
  struct Case {
    std::string_view name;
    // Called with the path after the position was saved and lines were missed.
    std::function<void(const fs::path&)> act;
    bool resumed;
    std::string want;
    std::uint64_t max_lines = 1000;
  };
  const Case cases[] = {
      {"same file: the missed lines", [](const fs::path&) {}, true, lines("missed", 1, 4)},
      {"rotated while down: the old file's rest, then the new file",
       [](const fs::path& p) {
         fs::rename(p, p.string() + ".1");
         write(p, lines("new", 1, 2));
       },
       true, lines("missed", 1, 4) + lines("new", 1, 2)},
      {"rewritten in place: starts at the end",
       [](const fs::path& p) { write(p, lines("other", 1, 9)); }, false, ""},
      {"more lines behind than the limit: only the newest",
       [](const fs::path&) {}, true, lines("missed", 3, 4), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    write(log, lines("seen", 1, 3));
    FilePosition saved;
    {
      FileFollower before(log.string(), "auth");
      before.start_at_end();
      // The position is copied out before the first follower is destroyed at the end of the block.
      saved = *before.position();
    }
    append(log, lines("missed", 1, 4));
    c.act(log);
    FileFollower after(log.string(), "auth");
    const ResumeResult r = after.resume(saved, c.max_lines);
    EXPECT_EQ(r.resumed, c.resumed);
    EXPECT_EQ(drain(after), split_lines(c.want));
  }
}

// Render then parse must give back an equal value, with and without a journal cursor. Empty text,
// an array, missing saved_at, a file entry with only a path, and a string saved_at all fail.
TEST(PositionsTest, RoundTripsAndRejectsMalformedFiles) {
  Positions p;
  p.saved_at = 1'700'000'000;
  p.files.push_back({"/var/log/auth.log", FileId{2049, 1234567}, 4096, Fingerprint{256, 0xfeedfacecafebeefULL}});
  p.journal_cursor = "s=abc;i=1";
  p.journal_since = 1'699'999'000;
  EXPECT_EQ(parse_positions(render_positions(p)), p);
  p.journal_cursor.reset();
  EXPECT_EQ(parse_positions(render_positions(p)), p);
  for (std::string_view bad : {"", "[]", "{\"files\": []}", R"({"saved_at": 1, "files": [{"path": "x"}]})",
                               R"({"saved_at": "1", "files": []})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_positions(bad));
  }
}

}  // namespace
}  // namespace quellis
