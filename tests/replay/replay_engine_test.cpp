// The replay engine's own parts: line times and the chunked reader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/tz_guard.hpp"
#include "common/time_text.hpp"
#include "replay/replay.hpp"
#include "support/temp_dir.hpp"

namespace quellis::replay {
namespace {

namespace fs = std::filesystem;

// Expected texts here are all valid, so the result is dereferenced without a check.
TimePoint utc(std::string_view text) { return *parse_rfc3339(text); }

// Local times are read in UTC here, so that expected instants do not depend on the host.
struct UtcZone : test::TzGuard {
  UtcZone() : TzGuard("UTC") {}
};

TEST(LineClock, ReadsTheThreeTimestampForms) {
  const UtcZone zone;
  struct Case {
    std::string_view name;
    std::string_view reference;  // the file's modification time
    std::string_view line;
    std::optional<std::string_view> want;
  };
  // The reference gives the year for syslog dates. "Dec 31" read against 2025-01-02 falls in 2024,
  // since the following Dec 31 would lie after the reference. "Feb 29" is accepted against 2024,
  // and "Feb 30" is rejected.
  const Case cases[] = {
      {"rfc3164", "2025-03-10T00:00:00Z", "Mar  9 10:00:00 host sshd[1]: x", "2025-03-09T10:00:00Z"},
      {"rfc3164 two-digit day", "2025-03-10T00:00:00Z", "Feb 28 23:59:59 host x", "2025-02-28T23:59:59Z"},
      {"rfc3164 month wraps back", "2025-01-02T00:00:00Z", "Dec 31 23:59:59 host x", "2024-12-31T23:59:59Z"},
      {"rfc3164 leap day of the reference year", "2024-03-01T00:00:00Z", "Feb 29 12:00:00 h x", "2024-02-29T12:00:00Z"},
      {"rfc3164 no such day", "2025-03-10T00:00:00Z", "Feb 30 12:00:00 h x", std::nullopt},
      {"rfc3164 bad month", "2025-03-10T00:00:00Z", "Foo  9 10:00:00 h x", std::nullopt},
      {"iso utc", "2025-01-01T00:00:00Z", "2024-10-10T13:55:36Z host x", "2024-10-10T13:55:36Z"},
      {"iso fraction, offset with colon", "2025-01-01T00:00:00Z", "2024-10-10T13:55:36.250+02:00 h x",
       "2024-10-10T11:55:36.25Z"},
      {"journalctl short-iso", "2025-01-01T00:00:00Z", "2024-10-10T13:55:36-0130 h x", "2024-10-10T15:25:36Z"},
      {"iso local", "2025-01-01T00:00:00Z", "2024-10-10T13:55:36 h x", "2024-10-10T13:55:36Z"},
      {"iso bad hour", "2025-01-01T00:00:00Z", "2024-10-10T24:55:36Z h x", std::nullopt},
      {"access log", "2025-01-01T00:00:00Z",
       "192.0.2.1 - - [10/Oct/2024:13:55:36 -0700] \"GET / HTTP/1.1\" 200 1", "2024-10-10T20:55:36Z"},
      {"access log after a bracket in the user field", "2025-01-01T00:00:00Z",
       "192.0.2.1 - [x] [10/Oct/2024:13:55:36 +0000] \"GET / HTTP/1.1\" 200 1", "2024-10-10T13:55:36Z"},
      {"no timestamp", "2025-01-01T00:00:00Z", "sshd: something", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds a fresh clock, so no earlier line's time carries over.
    LineClock clock(utc(c.reference));
    const auto got = clock.parse(c.line);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, utc(*c.want));
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(LineClock, LinesWithoutATimestampTakeThePreviousOne) {
  LineClock clock(utc("2025-01-01T00:00:00Z"));
  // Before any stamped line, a line without a time gets the reference time. Afterwards, such a
  // line gets the last time parsed.
  EXPECT_EQ(clock.time_of("no time yet"), utc("2025-01-01T00:00:00Z"));
  EXPECT_EQ(clock.time_of("2024-10-10T13:55:36Z a"), utc("2024-10-10T13:55:36Z"));
  EXPECT_EQ(clock.time_of("continuation"), utc("2024-10-10T13:55:36Z"));
}

TEST(ReadLines, LinesAcrossChunkBoundariesArriveWhole) {
  const test::TempDir dir;
  // Lines of 1000 bytes: many of them straddle the reader's 1 MiB chunk boundary.
  std::string text;
  std::vector<std::string> want;
  // 3000 lines of 999 characters plus a newline come to 3,000,000 bytes, so line ends fall at many
  // places relative to each chunk boundary.
  for (int i = 0; i < 3000; ++i) {
    std::string line = std::to_string(i);
    // The line keeps its number as a prefix, so every line is distinct. The padding letter cycles
    // through the alphabet.
    line.resize(999, static_cast<char>('a' + i % 26));
    want.push_back(line);
    text += line + "\n";
  }
  // The final line has no newline, yet it must still be delivered.
  text += "last line without newline";
  want.push_back("last line without newline");
  const auto path = dir.write("big.log", text);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<std::string> got;
  std::uint64_t progress = 0;
  int overlong = 0;
  const auto read = read_lines(
      fd, [&](std::string_view l) { got.emplace_back(l); }, [&] { ++overlong; },
      [&](std::uint64_t bytes) {
        progress = bytes;
        return true;
      });
  ::close(fd);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(got, want);
  EXPECT_EQ(overlong, 0);
  // Progress must reach the full size, counting the unterminated last line.
  EXPECT_EQ(progress, text.size());
}

}  // namespace
}  // namespace quellis::replay
