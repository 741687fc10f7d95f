/*
 * Tests recovery of a log whose last record was cut off mid-write. is_torn_segment decides whether
 * the bytes after the last line feed are a broken record. set_aside_torn_tail copies such bytes to
 * a sibling file named from the log and a whole-second UTC stamp, then truncates the log in place
 * to its last complete line. The SetAside fixture supplies a temporary log path, a fixed time and
 * the aside name that time yields, and reads inodes to show the log is cut rather than replaced.
 */
#include "audit/torn_tail.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "common/fs.hpp"
#include "common/time_text.hpp"
#include "support/temp_dir.hpp"

namespace quellis {
namespace {

namespace fs = std::filesystem;

TEST(TornTail, TellsATornSegmentFromAWholeOrBlankOne) {
  struct Case {
    std::string_view name;
    std::string segment;
    bool torn;
  };
  // Surrounding blanks are ignored, and an empty or blank segment counts as whole. Anything that
  // does not parse as a single JSON object is torn, including zero bytes and a valid array.
  const Case cases[] = {
      {"half an object", R"({"seq":4,"ha)", true},
      {"cut inside a character", "{\"user\":\"\xe6\x97", true},
      {"zeros", std::string(16, '\0'), true},
      {"whole object", R"({"seq":4,"hash":"ab"})", false},
      {"whole object with blanks around", " {\"seq\":4}\r\t", false},
      {"blank", " \t\r", false},
      {"empty", "", false},
      {"JSON that is not an object", "[1,2]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_torn_segment(c.segment), c.torn);
  }
}

class SetAside : public ::testing::Test {
 protected:
  // The inode tells truncation in place apart from a new file created at the same path.
  std::uint64_t inode() const {
    struct stat st {};
    EXPECT_EQ(::stat(log_path.c_str(), &st), 0);
    return st.st_ino;
  }

  test::TempDir dir;
  fs::path log_path = dir.path() / "audit.log";
  TimePoint now = *parse_rfc3339("2025-03-01T14:02:07.25Z");
  // The expected aside name carries now to the whole second, with the fraction dropped.
  fs::path aside = dir.path() / "audit.log.torn-20250301T140207Z";
};

TEST_F(SetAside, CopiesTheTornBytesThenCutsTheLogBackToItsLastLine) {
  struct Case {
    std::string_view name;
    std::string kept;
    std::string torn;
  };
  const Case cases[] = {
      {"after complete lines", "{\"seq\":1}\n{\"seq\":2}\n", "{\"seq\":3,\"prev"},
      {"the only line", "", "{\"se"},
      // Longer than the backward read's window, so the line feed is found in an earlier one.
      {"long torn tail", "{\"seq\":1}\n", "{\"pad\":\"" + std::string(200 * 1024, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without an aside file, so the previous case's copy cannot force a numbered
    // name.
    fs::remove(aside);
    dir.write("audit.log", c.kept + c.torn);
    const auto before = inode();
    // kept_bytes runs up to and including the last line feed, and moved_bytes is the rest. With no
    // line feed at all, everything moves and the log ends up empty.
    const auto moved = set_aside_torn_tail(log_path, now);
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    EXPECT_EQ(moved->aside, aside);
    EXPECT_EQ(moved->kept_bytes, c.kept.size());
    EXPECT_EQ(moved->moved_bytes, c.torn.size());
    EXPECT_EQ(*read_file(aside), c.torn);
    EXPECT_EQ(*read_file(log_path), c.kept);
    EXPECT_EQ(inode(), before) << "the log is cut back, not replaced";
  }
}

TEST_F(SetAside, ATakenNameGetsANumber) {
  // Each round's aside file stays in place, so the second round finds the name taken and appends
  // -2, and the third appends -3.
  for (const std::string_view suffix : {"", "-2", "-3"}) {
    SCOPED_TRACE(suffix);
    dir.write("audit.log", "{\"seq\":1}\n{\"torn" + std::string(suffix));
    const auto moved = set_aside_torn_tail(log_path, now);
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    EXPECT_EQ(moved->aside, aside.string() + std::string(suffix));
    EXPECT_EQ(*read_file(moved->aside), "{\"torn" + std::string(suffix));
  }
}

TEST_F(SetAside, LeavesALogWithoutATornTailAlone) {
  struct Case {
    std::string_view name;
    std::string log;
  };
  // A final record that lacks only its line feed parses as a whole object and is kept. A blank
  // tail is not torn either.
  const Case cases[] = {
      {"ends in a line feed", "{\"seq\":1}\n"},
      {"last record lacks only its line feed", "{\"seq\":1}\n{\"seq\":2}"},
      {"blank tail", "{\"seq\":1}\n  "},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("audit.log", c.log);
    // Each of these comes back without a value, and neither the log nor an aside file changes.
    EXPECT_FALSE(set_aside_torn_tail(log_path, now).has_value());
    EXPECT_EQ(*read_file(log_path), c.log);
    EXPECT_FALSE(fs::exists(aside));
  }
  // A log that does not exist also yields no value.
  EXPECT_FALSE(set_aside_torn_tail(dir.path() / "missing.log", now).has_value());
}

TEST_F(SetAside, KeepsTheLogWhenTheCopyCannotBeWritten) {
  const std::string text = "{\"seq\":1}\n{\"torn record longer than the file size limit";
  dir.write("audit.log", text);
  // A file size limit makes the copy's write fail (as a full disk would), root or not.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // SIGXFSZ is ignored and the soft limit lowered to 8 bytes, so the oversized write returns an
  // error instead of killing the process. Both are restored before the first assertion, which
  // could return early.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = old;
  tight.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  const auto moved = set_aside_torn_tail(log_path, now);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(moved.has_value());
  // The error names the aside path that could not be written.
  EXPECT_NE(moved.error().message.find("cannot write " + aside.string()), std::string::npos)
      << moved.error().message;
  EXPECT_EQ(*read_file(log_path), text);
  // The partial copy is removed and the log keeps every byte, so a later attempt starts from the
  // same state.
  EXPECT_FALSE(fs::exists(aside)) << "no half copy is left behind";
}

}  // namespace
}  // namespace quellis
