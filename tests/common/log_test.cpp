/*
 * Checks the logging layer. format_line builds a line of local time, the level right-aligned to
 * five columns and the message, with optional ANSI colour, and strip_ansi removes escape
 * sequences. init_logging points the process-wide sink at a stream; the tests call it with nullptr
 * when a capture ends. Loggers, one per target, share that sink: the program's own quellis::
 * targets pass at info and above, and other loggers and spdlog's default logger are silent.
 * log_colour_for picks colour from the file descriptor and NO_COLOR.
 */
#include "common/log.hpp"

#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>

#include "tz_guard.hpp"

namespace quellis {
namespace {

using namespace std::chrono;

// 2025-03-01T14:02:07.654Z: the fraction must not show in a log line.
const TimePoint SAMPLE{duration_cast<TimePoint::duration>(seconds{1740837727} + 654ms)};

TEST(LogLine, PlainLineIsTimeThenRightAlignedLevelThenMessage) {
  const test::TzGuard tz("UTC0");
  struct Case {
    spdlog::level::level_enum level;
    std::string_view want;
  };
  // INFO and WARN get a leading space so that every level name fills five columns.
  const Case cases[] = {
      {spdlog::level::trace, "2025-03-01 14:02:07 TRACE message"},
      {spdlog::level::debug, "2025-03-01 14:02:07 DEBUG message"},
      {spdlog::level::info, "2025-03-01 14:02:07  INFO message"},
      {spdlog::level::warn, "2025-03-01 14:02:07  WARN message"},
      {spdlog::level::err, "2025-03-01 14:02:07 ERROR message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Turning colour off must give exactly the coloured line with its escapes stripped.
    EXPECT_EQ(log::strip_ansi(log::format_line(SAMPLE, c.level, "message", true)), c.want);
    EXPECT_EQ(log::format_line(SAMPLE, c.level, "message", false), c.want);
  }
}

TEST(LogLine, ColouredLineDimsTheTimeAndColoursTheLevel) {
  const test::TzGuard tz("UTC0");
  struct Case {
    spdlog::level::level_enum level;
    std::string_view want;
  };
  // The time is dimmed with code 2 and reset, then the level is shown in its colour and reset; the
  // message itself stays uncoloured.
  const Case cases[] = {
      {spdlog::level::trace, "\x1b[2m2025-03-01 14:02:07\x1b[0m \x1b[35mTRACE\x1b[0m m"},
      {spdlog::level::debug, "\x1b[2m2025-03-01 14:02:07\x1b[0m \x1b[34mDEBUG\x1b[0m m"},
      {spdlog::level::info, "\x1b[2m2025-03-01 14:02:07\x1b[0m \x1b[32m INFO\x1b[0m m"},
      {spdlog::level::warn, "\x1b[2m2025-03-01 14:02:07\x1b[0m \x1b[33m WARN\x1b[0m m"},
      {spdlog::level::err, "\x1b[2m2025-03-01 14:02:07\x1b[0m \x1b[31mERROR\x1b[0m m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(log::strip_ansi(c.want));
    EXPECT_EQ(log::format_line(SAMPLE, c.level, "m", true), c.want);
  }
}

TEST(LogLine, LocalTimeIsUsed) {
  const test::TzGuard tz("IST-5:30");
  // IST-5:30 is five and a half hours ahead of UTC, so 14:02:07 becomes 19:32:07.
  EXPECT_EQ(log::format_line(SAMPLE, spdlog::level::info, "x", false), "2025-03-01 19:32:07  INFO x");
}

TEST(StripAnsi, RemovesControlSequencesOnly) {
  // A sequence is removed from ESC up to its final letter; a bracket sequence without ESC is plain
  // text, and one cut off at the end of the string is dropped.
  EXPECT_EQ(log::strip_ansi("\x1b[1;33mUSAGE:\x1b[0m [x] \x1b[2mdim"), "USAGE: [x] dim");
  EXPECT_EQ(log::strip_ansi("no escapes [1;33m"), "no escapes [1;33m");
  EXPECT_EQ(log::strip_ansi("cut \x1b[1;3"), "cut ");
}

// Points the process-wide sink at a string for one test.
class CapturedLog {
 public:
  // The sink is process-wide, so captures must not overlap; the destructor detaches it before
  // m_out is destroyed, since members outlive the destructor body.
  CapturedLog() { log::init_logging(&m_out); }
  ~CapturedLog() { log::init_logging(nullptr); }
  std::string text() const { return m_out.str(); }

 private:
  std::ostringstream m_out;
};

TEST(Logging, OwnTargetsPassAtInfoAndAboveOthersNever) {
  const CapturedLog captured;
  // Seven calls across levels and targets, of which only three should reach the sink.
  log::firewall()->info("BLOCKED {}", "203.0.113.7");
  log::firewall()->debug("Creating nftables table {}...", "quellis");
  log::audit()->trace("trace line");
  log::daemon()->warn("warned {}", 2);
  log::get("quellis::rule_loader")->error("bad rule");
  log::get("yaml_cpp")->error("library noise");
  log::get("hyper::client")->warn("library noise");

  const std::string text = log::strip_ansi(captured.text());
  // The firewall info line, the daemon warning and the rule_loader error pass; the firewall debug,
  // the audit trace and both foreign loggers do not.
  const std::regex want(
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  INFO BLOCKED 203\\.0\\.113\\.7\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  WARN warned 2\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ERROR bad rule\n");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
  // spdlog's default logger is what libraries reach; it stays silent.
  EXPECT_FALSE(spdlog::default_logger()->should_log(spdlog::level::critical));
}

TEST(Logging, LoggersAreOnePerTarget) {
  // get with the full target name returns the same logger object as the accessor.
  EXPECT_EQ(log::firewall(), log::get("quellis::firewall"));
  // The daemon accessor's target is quellis::quellis.
  EXPECT_EQ(log::daemon()->name(), "quellis::quellis");
  EXPECT_EQ(log::cli()->name(), "quellis::cli");
  EXPECT_EQ(log::journald()->name(), "quellis::journald_collector");
  EXPECT_NE(log::audit(), log::circuit_breaker());
}

}  // namespace
}  // namespace quellis

namespace quellis {
namespace {

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  // A null value unsets the variable, and any old value is copied first. m_name keeps only the
  // pointer, so the name must outlive the guard, as the string literals here do.
  EnvGuard(const char* name, const char* value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~EnvGuard() { m_old ? ::setenv(m_name, m_old->c_str(), 1) : ::unsetenv(m_name); }

 private:
  const char* m_name;
  std::optional<std::string> m_old;
};

TEST(Logging, ColourOnlyOnATerminalWithoutNoColor) {
  int master = -1;
  int terminal = -1;
  // A pseudo-terminal gives a descriptor that is a terminal; the write end of the pipe is the one
  // that is not.
  ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const EnvGuard term("TERM", "xterm");
  struct Case {
    std::string_view name;
    int fd;
    const char* no_color;
    log::LogColour want;
  };
  // NO_COLOR turns colour off only when set to a non-empty value; a pipe gets plain output either
  // way.
  const Case cases[] = {
      {"terminal", terminal, nullptr, log::LogColour::Ansi},
      {"terminal with NO_COLOR", terminal, "1", log::LogColour::Plain},
      {"terminal with NO_COLOR empty", terminal, "", log::LogColour::Ansi},
      {"pipe", pipe_fds[1], nullptr, log::LogColour::Plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One guard per case, so each case starts from the NO_COLOR value restored by the previous
    // one.
    const EnvGuard no_color("NO_COLOR", c.no_color);
    EXPECT_EQ(log::log_colour_for(c.fd), c.want);
  }
  // Closes both ends of the pseudo-terminal and of the pipe once the cases are done.
  for (const int fd : {master, terminal, pipe_fds[0], pipe_fds[1]}) ::close(fd);

  // The sink writes plain lines unless told otherwise.
  std::ostringstream plain;
  // With no colour argument, init_logging writes plain lines.
  log::init_logging(&plain);
  log::daemon()->warn("no escapes");
  std::ostringstream coloured;
  log::init_logging(&coloured, log::LogColour::Ansi);
  log::daemon()->warn("escapes");
  log::init_logging(nullptr);
  EXPECT_EQ(plain.str().find('\x1b'), std::string::npos) << plain.str();
  EXPECT_NE(coloured.str().find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace quellis
