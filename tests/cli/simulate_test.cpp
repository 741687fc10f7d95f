/*
 * Checks the simulate command, which reads the audit log named in the configuration and tallies
 * the decision records that fall inside a period ending at the fake clock's time. Records are
 * written with AuditLog while the clock is moved, so each gets the timestamp the test chose; raw
 * lines are written directly where malformed input is needed. The expected output is matched in
 * full: the header with the period in hours, the counts, the top rules and IPs, and the chain
 * check's verdict.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include "audit/audit_log.hpp"
#include "cli/handlers.hpp"
#include "common/command_runner.hpp"
#include "common/report.hpp"
#include "common/time_text.hpp"
#include "support/temp_dir.hpp"

namespace quellis::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A fixed now for the fake clock, so record timestamps and the period's cut-off are exact.
const TimePoint NOW = *parse_rfc3339("2025-03-02T14:00:00Z");

// Builds the expected banner, where hours is the period after parsing, not the text that was
// given.
std::string header(std::string_view hours) {
  return std::string(SEPARATOR) + "\n  Quellis v3.9.8 - Simulation\n  Period: Last " + std::string(hours) +
         "h\n" + std::string(SEPARATOR) + "\n";
}

class SimulateCommandTest : public ::testing::Test {
 protected:
  SimulateCommandTest() {
    // Sends the audit log into var/log/quellis under the temporary root; until a test writes it,
    // no file exists and the command prints No audit log.
    dir.write("etc/quellis/config.yaml", "audit:\n  path: " + log_path.string() + "\n");
  }

  Result<int> run(std::string since = "24h") {
    out.str("");
    CommandContext ctx{root, runner, clock, out, err};
    SimulateArgs args;
    args.since = std::move(since);
    return cmd_simulate(args, ctx);
  }

  test::TempDir dir;
  Root root{dir.path()};
  FakeClock clock{NOW};
  RecordingCommandRunner runner;
  std::ostringstream out;
  std::ostringstream err;
  fs::path log_path = dir.path() / "var/log/quellis/audit.log";
};

// The last character picks the unit, and the rest must be a non-negative count: +3h gives 3, 7d
// gives 168, 2w gives 336, and 0h keeps 0. When the count does not parse, h and d fall back to 24
// hours and w to one week (168). Any other unit, an upper-case D or an empty text gives 24 hours.
TEST_F(SimulateCommandTest, PeriodFollowsTheLastCharacter) {
  struct Case {
    std::string since;
    std::string_view hours;
  };
  const Case cases[] = {
      {"24h", "24"}, {"12h", "12"}, {"+3h", "3"},   {"0h", "0"},    {"h", "24"},   {"abch", "24"},
      {"7d", "168"}, {"xd", "24"},  {"d", "24"},    {"2w", "336"},  {"xw", "168"}, {"30m", "24"},
      {"5", "24"},   {"", "24"},    {"-2d", "24"},  {"7D", "24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since);
    const auto status = run(c.since);
    ASSERT_TRUE(status.has_value()) << status.error().message;
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(out.str(), header(c.hours) + "  No audit log.\n");
  }
}

// 23 records lie in the window. The startup and the alert count only as events; the 21 block
// records include web-sqli's first two, written as permanent_block, hence Permanent 2. The record
// 1 ms before the cut-off is left out. Top lists stop at five, so xss with 1 does not appear, and
// records without rule or ip are tallied under ?.
TEST_F(SimulateCommandTest, TalliesBlocksWithinThePeriod) {
  {
    AuditLog log(log_path, root, clock);
    clock.set(NOW - 24h - 1ms);
    log.append({{"type", "decision"}, {"decision", "block"}, {"rule", "too-old"}, {"ip", "192.0.2.1"}});
    clock.set(NOW - 24h);  // exactly at the cut-off: still inside
    log.append({{"type", "startup"}});
    clock.set(NOW - 1h);
    log.append({{"type", "decision"}, {"decision", "alert"}, {"rule", "ssh-brute"}, {"ip", "203.0.113.1"}});
    const struct {
      const char* rule;
      const char* ip;
      int count;
    } blocks[] = {{"ssh-brute", "203.0.113.1", 6}, {"web-sqli", "203.0.113.2", 5},
                  {"scanner", "203.0.113.3", 4},   {"api-probe", "203.0.113.4", 3},
                  {nullptr, nullptr, 2},           {"xss", "203.0.113.5", 1}};
    for (const auto& b : blocks) {
      for (int i = 0; i < b.count; ++i) {
        json rec{{"type", "decision"}, {"decision", b.count == 5 && i < 2 ? "permanent_block" : "block"}};
        if (b.rule != nullptr) {
          rec["rule"] = b.rule;
          rec["ip"] = b.ip;
        }
        log.append(rec);
      }
    }
  }
  // The clock was moved back while writing, so it returns to NOW, where the period ends.
  clock.set(NOW);
  const auto status = run();
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(out.str(), header("24") +
                           "\n"
                           "  Events: 23 | Blocks: 21 | Permanent: 2\n"
                           "\n"
                           "  TOP RULES:\n"
                           "    ssh-brute: 6\n"
                           "    web-sqli: 5\n"
                           "    scanner: 4\n"
                           "    api-probe: 3\n"
                           "    ?: 2\n"
                           "\n"
                           "  TOP IPs:\n"
                           "    203.0.113.1: 6\n"
                           "    203.0.113.2: 5\n"
                           "    203.0.113.3: 4\n"
                           "    203.0.113.4: 3\n"
                           "    ?: 2\n"
                           "\n"
                           "  CHAIN: [OK] Chain intact\n" +
                           std::string(SEPARATOR) + "\n");
}

// An alert record is an event but not a block, and with no blocks the top sections are omitted
// entirely.
TEST_F(SimulateCommandTest, PeriodWithoutBlocksPrintsOnlyTheCounts) {
  {
    AuditLog log(log_path, root, clock);
    log.append({{"type", "startup"}});
    log.append({{"type", "alert"}, {"rule", "ssh-brute"}, {"ip", "203.0.113.1"}});
  }
  const auto status = run("1h");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(out.str(), header("1") + "\n  Events: 2 | Blocks: 0 | Permanent: 0\n\n  CHAIN: [OK] Chain intact\n" +
                           std::string(SEPARATOR) + "\n");
}

TEST_F(SimulateCommandTest, SkipsUnusableLinesAndReportsABrokenChain) {
  dir.write("var/log/quellis/audit.log",
            "not json\n"
            "{\"decision\":\"block\",\"rule\":\"r\",\"ip\":\"i\"}\n"
            "{\"timestamp\":5,\"decision\":\"block\"}\n"
            "{\"timestamp\":\"yesterday\",\"decision\":\"block\"}\n"
            "[1,2]\n"
            "{\"timestamp\":\"9999-12-31T23:59:59Z\",\"decision\":\"block\"}\n"
            "{\"timestamp\":\"2025-03-02T13:00:00+00:00\",\"decision\":\"block\",\"rule\":\"r\",\"ip\":\"i\"}\r\n"
            "{\"timestamp\":\"2025-03-02T13:10:00.5Z\",\"decision\":\"block\",\"rule\":\"r\",\"ip\":\"i\"}\n"
            "{\"timestamp\":\"2025-03-02T15:30:00+02:00\",\"decision\":\"permanent_block\",\"rule\":7}\n"
            "{\"timestamp\":\"2025-03-02T12:59:59+00:00\",\"decision\":\"block\",\"rule\":\"old\"}\n");
  const auto status = run("1h");
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(out.str(), header("1") +
                           "\n  Events: 3 | Blocks: 3 | Permanent: 1\n"
                           "\n  TOP RULES:\n    r: 2\n    ?: 1\n"
                           "\n  TOP IPs:\n    i: 2\n    ?: 1\n"
                           "\n  CHAIN: [FAIL] Line 1: Invalid JSON\n" +
                           std::string(SEPARATOR) + "\n");
}

// A period whose cut-off falls before year 1, or whose hour count overflows, yields an error
// Result naming the given text instead of a status.
TEST_F(SimulateCommandTest, RejectsPeriodsBeyondTheDateRange) {
  {
    AuditLog log(log_path, root, clock);
    log.append({{"type", "decision"}, {"decision", "block"}, {"rule", "r"}, {"ip", "i"}});
  }
  struct Case {
    std::string since;
    bool ok;
  };
  const Case cases[] = {
      {"2000000h", true},                // cut-off in the 18th century: fine
      {"17000000d", false},              // before year 1
      {"18446744073709551615h", false},  // largest hour count
      {"999999999999999999w", false},    // hours no longer fit 64 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since);
    const auto status = run(c.since);
    ASSERT_EQ(status.has_value(), c.ok);
    if (c.ok) {
      EXPECT_NE(out.str().find("Events: 1 | Blocks: 1"), std::string::npos) << out.str();
    } else {
      EXPECT_NE(status.error().message.find("Period too long: " + c.since), std::string::npos)
          << status.error().message;
    }
  }
}

}  // namespace
}  // namespace quellis::cli
