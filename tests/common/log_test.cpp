#include "common/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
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
  const Case cases[] = {
      {spdlog::level::trace, "2025-03-01 14:02:07 TRACE message"},
      {spdlog::level::debug, "2025-03-01 14:02:07 DEBUG message"},
      {spdlog::level::info, "2025-03-01 14:02:07  INFO message"},
      {spdlog::level::warn, "2025-03-01 14:02:07  WARN message"},
      {spdlog::level::err, "2025-03-01 14:02:07 ERROR message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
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
  EXPECT_EQ(log::format_line(SAMPLE, spdlog::level::info, "x", false), "2025-03-01 19:32:07  INFO x");
}

TEST(StripAnsi, RemovesControlSequencesOnly) {
  EXPECT_EQ(log::strip_ansi("\x1b[1;33mUSAGE:\x1b[0m [x] \x1b[2mdim"), "USAGE: [x] dim");
  EXPECT_EQ(log::strip_ansi("no escapes [1;33m"), "no escapes [1;33m");
  EXPECT_EQ(log::strip_ansi("cut \x1b[1;3"), "cut ");
}

// Points the process-wide sink at a string for one test.
class CapturedLog {
 public:
  CapturedLog() { log::init_logging(&m_out); }
  ~CapturedLog() { log::init_logging(nullptr); }
  std::string text() const { return m_out.str(); }

 private:
  std::ostringstream m_out;
};

TEST(Logging, OwnTargetsPassAtInfoAndAboveOthersNever) {
  const CapturedLog captured;
  log::firewall()->info("BLOCKED {}", "203.0.113.7");
  log::firewall()->debug("Creating nftables table {}...", "quellis");
  log::audit()->trace("trace line");
  log::daemon()->warn("warned {}", 2);
  log::get("quellis::rule_loader")->error("bad rule");
  log::get("yaml_cpp")->error("library noise");
  log::get("hyper::client")->warn("library noise");

  const std::string text = log::strip_ansi(captured.text());
  const std::regex want(
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  INFO BLOCKED 203\\.0\\.113\\.7\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  WARN warned 2\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ERROR bad rule\n");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
  // spdlog's default logger is what libraries reach; it stays silent.
  EXPECT_FALSE(spdlog::default_logger()->should_log(spdlog::level::critical));
}

TEST(Logging, LoggersAreOnePerTarget) {
  EXPECT_EQ(log::firewall(), log::get("quellis::firewall"));
  EXPECT_EQ(log::daemon()->name(), "quellis::quellis");
  EXPECT_EQ(log::cli()->name(), "quellis::cli");
  EXPECT_EQ(log::journald()->name(), "quellis::journald_collector");
  EXPECT_NE(log::audit(), log::circuit_breaker());
}

}  // namespace
}  // namespace quellis
