/*
 * Checks that PipeLineReader splits a pipe's bytes after each line feed, keeping the line feed,
 * any carriage return and an unterminated tail. It also checks that the end of stream stays final,
 * and that utf8_prefix never cuts through a multi-byte character.
 */
#include "ingest/pipe_line_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace quellis {
namespace {

// Feeds `content` through a real pipe from a writer thread and reads it back line by line.
std::vector<std::string> read_all(const std::string& content) {
  // Uses EXPECT rather than ASSERT because a fatal gtest assertion cannot return from a function
  // that returns a value.
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The writer runs on its own thread so that inputs larger than the pipe's capacity do not block
  // the test. Partial writes resume from `done`.
  std::thread writer([fd = fds[1], &content] {
    std::size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n <= 0) {
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  PipeLineReader reader{UniqueFd(fds[0])};
  std::vector<std::string> lines;
  std::string line;
  while (reader.read_line(line)) {
    lines.push_back(line);
  }
  writer.join();
  EXPECT_FALSE(reader.read_line(line)) << "the end of the stream must stay the end";
  return lines;
}

TEST(PipeLineReaderTest, SplitsAfterEachNewlineAndKeepsAnUnterminatedTail) {
  // Three buffers plus 17 bytes makes the line span several fills and end partway into one.
  const std::string long_line = std::string(3 * PipeLineReader::BUFFER_SIZE + 17, 'x') + "\n";
  struct Case {
    std::string_view name;
    std::string input;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty stream", "", {}},
      {"one line", "a\n", {"a\n"}},
      {"blank lines are lines", "\n\nb\n", {"\n", "\n", "b\n"}},
      {"unterminated last line", "a\nrest", {"a\n", "rest"}},
      {"carriage return kept", "a\r\n", {"a\r\n"}},
      {"line longer than the buffer", long_line + "next\n", {long_line, "next\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all(c.input), c.want);
  }
}

// The limit is 80 bytes. 79 'a' plus a two-byte character would end at byte 81, so the character
// is dropped and 79 bytes remain. 78 'a' plus the same character ends exactly at byte 80 and is
// kept.
TEST(Utf8PrefixTest, NeverSplitsACharacter) {
  const std::string a79(79, 'a');
  const std::string a78(78, 'a');
  struct Case {
    std::string_view name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"shorter than the limit", "short", "short"},
      {"exactly the limit", std::string(80, 'a'), std::string(80, 'a')},
      {"ascii cut", std::string(90, 'b'), std::string(80, 'b')},
      {"two-byte char straddles byte 80", a79 + "\xC3\xA9" + "zz", a79},
      {"three-byte char covers bytes 79-81", a78 + "\xE2\x82\xAC" + "zz", a78},
      {"two-byte char ends at byte 80", a78 + "\xC3\xA9" + "zz", a78 + "\xC3\xA9"},
      {"four-byte char straddles", a79 + "\xF0\x9F\x98\x80", a79},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_prefix(c.input, 80), c.want);
  }
}

}  // namespace
}  // namespace quellis
