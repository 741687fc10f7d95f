/*
 * Tests the single line rule every source applies and the two splitters that feed it.
 * normalize_line strips the line ending and outer blanks, checks UTF-8 and a length cap, and
 * returns a verdict that carries text only when it is Ok. LineCounts tallies those verdicts.
 * LineSplitter cuts arbitrary chunks into lines, and PipeLineReader reads lines from a file
 * descriptor. Both must drop an overlong line whole, count it once, pick up again after its line
 * feed, and keep their memory bounded while doing so.
 */
#include "ingest/normalize_line.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "ingest/line_splitter.hpp"
#include "ingest/pipe_line_reader.hpp"

namespace quellis {
namespace {

// The cap is checked after the line ending is removed but before blanks are trimmed. Cap plus
// "\r\n" leaves MAX_LINE_BYTES and passes. A leading space plus cap plus "\n" leaves
// MAX_LINE_BYTES + 1 and is Overlong, although trimming would have brought it back to the cap.
// Every verdict other than Ok comes with empty text.
TEST(NormalizeLineTest, OneRuleForEverySource) {
  const std::string at_cap(MAX_LINE_BYTES, 'a');
  struct Case {
    std::string_view name;
    std::string raw;
    LineVerdict verdict;
    std::string text;
  };
  const Case cases[] = {
      {"plain line with its line feed", "sshd[1]: Failed password\n", LineVerdict::Ok, "sshd[1]: Failed password"},
      {"crlf", "a b\r\n", LineVerdict::Ok, "a b"},
      {"ascii blanks both ends", " \t x y \t\n", LineVerdict::Ok, "x y"},
      {"unicode spaces both ends", "\xC2\xA0\xE2\x80\x83x\xE3\x80\x80", LineVerdict::Ok, "x"},
      {"non-ascii inside kept", "caf\xC3\xA9 ok", LineVerdict::Ok, "caf\xC3\xA9 ok"},
      {"only white space", " \t\xC2\xA0\n", LineVerdict::Blank, ""},
      {"empty", "", LineVerdict::Blank, ""},
      {"invalid byte", "user \xFF from 203.0.113.5\n", LineVerdict::InvalidUtf8, ""},
      {"overlong encoding", "\xC0\xAF", LineVerdict::InvalidUtf8, ""},
      {"surrogate", "\xED\xA0\x80", LineVerdict::InvalidUtf8, ""},
      {"exactly the cap", at_cap + "\n", LineVerdict::Ok, at_cap},
      {"exactly the cap with crlf", at_cap + "\r\n", LineVerdict::Ok, at_cap},
      {"one byte over the cap", at_cap + "b", LineVerdict::Overlong, ""},
      {"over the cap even when it trims below", " " + at_cap + "\n", LineVerdict::Overlong, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NormalizedLine got = normalize_line(c.raw);
    EXPECT_EQ(got.verdict, c.verdict);
    EXPECT_EQ(got.text, c.text);
  }
}

TEST(NormalizeLineTest, CountsWhatItTurnsAway) {
  LineCounts counts;
  // "a" and "b" are Ok and count as lines, and "\xFF" is invalid UTF-8. The lone space is Blank,
  // which raises none of the three counters checked below.
  for (std::string_view raw : {"a", "\xFF", " ", "b"}) {
    counts.count(normalize_line(raw).verdict);
  }
  // MAX_LINE_BYTES + 1 bytes with no line ending to strip, so the verdict is Overlong.
  counts.count(normalize_line(std::string(MAX_LINE_BYTES + 1, 'x')).verdict);
  EXPECT_EQ(counts.lines, 2u);
  EXPECT_EQ(counts.invalid_utf8, 1u);
  EXPECT_EQ(counts.overlong, 1u);
}

// Collects the splitter's lines, without their line feeds, for a run of chunks. finish() is what
// hands over a tail that never got its line feed.
std::vector<std::string> split(const std::vector<std::string>& chunks, LineSplitter& splitter) {
  std::vector<std::string> out;
  const auto on_line = [&](std::string_view line) { out.emplace_back(line); };
  for (const std::string& chunk : chunks) {
    splitter.feed(chunk, on_line);
  }
  splitter.finish(on_line);
  return out;
}

TEST(LineSplitterTest, SkipsOverlongLinesAndResynchronisesAtTheNextLineFeed) {
  const std::string cap(MAX_LINE_BYTES, 'c');
  const std::string over(MAX_LINE_BYTES + 2, 'o');
  struct Case {
    std::string_view name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
    std::size_t overlong;
  };
  // In "overlong built from small chunks" the dropped line is MAX_LINE_BYTES + 6 bytes spread over
  // three chunks, and it still counts once. In "overlong cut right after its line feed" the line
  // feed arrives alone and must still end the skipped line, so that "b" survives.
  const Case cases[] = {
      {"whole lines", {"a\nb\n"}, {"a", "b"}, 0},
      {"line cut across chunks", {"ab", "c\nd", "e\n"}, {"abc", "de"}, 0},
      {"unterminated tail at the end", {"a\ntail"}, {"a", "tail"}, 0},
      {"line at the cap passes", {cap + "\nz\n"}, {cap, "z"}, 0},
      {"overlong in one chunk", {"a\n" + over + "\nb\n"}, {"a", "b"}, 1},
      {"overlong built from small chunks", {"a\n", cap, "xxx", "yyy\nb\n"}, {"a", "b"}, 1},
      {"overlong cut right after its line feed", {over, "\n", "b\n"}, {"b"}, 1},
      {"overlong tail at the end", {"a\n", over}, {"a"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineSplitter splitter;
    EXPECT_EQ(split(c.chunks, splitter), c.want);
    EXPECT_EQ(splitter.overlong(), c.overlong);
  }
}

// Sends 1024 chunks of 64 KiB with no line feed. ASSERT stops at the first chunk whose pending
// buffer grows past twice the cap. After the line feed only "after" is emitted, and the endless
// line counts once.
TEST(LineSplitterTest, AnEndlessLineKeepsTheBufferBounded) {
  LineSplitter splitter;
  std::vector<std::string> got;
  const auto on_line = [&](std::string_view line) { got.emplace_back(line); };
  const std::string chunk(64 * 1024, 'x');
  for (int i = 0; i < 1024; ++i) {  // 64 MiB without a line feed
    splitter.feed(chunk, on_line);
    ASSERT_LE(splitter.pending_capacity(), 2 * MAX_LINE_BYTES) << "after " << i << " chunks";
  }
  splitter.feed("\nafter\n", on_line);
  EXPECT_EQ(got, std::vector<std::string>{"after"});
  EXPECT_EQ(splitter.overlong(), 1u);
}

// Unlike LineSplitter, PipeLineReader returns lines with their line feed. The largest capacity the
// reused string reaches, including after the final failed read, must stay near twice the cap. That
// shows the 32 MiB line was never held whole.
TEST(PipeLineReaderTest, AnEndlessLineKeepsTheReaderBoundedAndItResynchronises) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  constexpr std::size_t TOTAL = 32u << 20;  // 32 MiB in one line
  std::thread writer([fd = fds[1]] {
    const std::string chunk(1 << 16, 'y');
    for (std::size_t done = 0; done < TOTAL; done += chunk.size()) {
      // A short or failed write ends the stream early. The tail is still written, so the reader
      // sees an end.
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
        break;
      }
    }
    const std::string_view tail = "\nnext line\n";
    (void)!::write(fd, tail.data(), tail.size());
    ::close(fd);
  });
  // The reader owns the read end. The writer closing its end is what lets read_line return false.
  PipeLineReader reader{UniqueFd(fds[0])};
  std::string line;
  std::vector<std::string> lines;
  std::size_t largest = 0;
  while (reader.read_line(line)) {
    largest = std::max(largest, line.capacity());
    lines.push_back(line);
  }
  writer.join();
  largest = std::max(largest, line.capacity());
  EXPECT_EQ(lines, std::vector<std::string>{"next line\n"});
  EXPECT_EQ(reader.overlong(), 1u);
  EXPECT_LE(largest, 2 * MAX_LINE_BYTES + 64) << "the reader held the endless line";
}

}  // namespace
}  // namespace quellis
