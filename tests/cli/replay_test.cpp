/*
 * Tests the replay command, which reads log files, turns lines into events and runs them past the
 * allowlist, active blocks and rules, then reports what would be blocked or alerted without
 * acting. The fixture writes a configuration, an empty allowlist and two rules into a temporary
 * root, pins the zone to UTC and the wall clock far after the logs, and calls run_replay with
 * progress off. Logs get a chosen modification time, from which yearless syslog stamps take their
 * year. One test builds the expected report by feeding a Replayer line by line and compares the
 * chunked readers with it, in both thread modes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/tz_guard.hpp"
#include "cli/replay_command.hpp"
#include "common/command_runner.hpp"
#include "common/log.hpp"
#include "common/time_text.hpp"
#include "support/temp_dir.hpp"

namespace quellis::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The wall clock of every run: years after the logs, so a replay that read it instead of
// the lines' own times would see every hit at one instant.
const TimePoint WALL = *parse_rfc3339("2031-07-01T12:00:00Z");

// Parses a test literal; the dereference assumes the text is valid RFC 3339.
TimePoint utc(std::string_view text) { return *parse_rfc3339(text); }

// Builds an sshd failed-password line, which the replay counts as one auth_fail event; stamp is
// the syslog time placed in front.
std::string failed(std::string_view stamp, std::string_view ip, std::string_view user = "root") {
  return std::string(stamp) + " host sshd[42]: Failed password for " + std::string(user) + " from " +
         std::string(ip) + " port 50000 ssh2";
}

// Local times are read in UTC here, so that expected instants do not depend on the host.
struct UtcZone : test::TzGuard {
  UtcZone() : TzGuard("UTC") {}
};

class ReplayTest : public ::testing::Test {
 protected:
  // Points the allowlist and rules paths at files inside the temporary root, so no host file is
  // read.
  ReplayTest() {
    dir.write("etc/quellis/config.yaml",
              "paths:\n  allowlist: " + (dir.path() / "etc/quellis/allowlist").string() +
                  "\n  rules: " + (dir.path() / "etc/quellis/rules.d").string() + "\n");
    // Starts empty; the allowlist test rewrites it per case.
    dir.write("etc/quellis/allowlist", "");
    // Three failures within a minute block for an hour; SQL injection alerts at once.
    dir.write("etc/quellis/rules.d/ssh.yaml",
              "rule_id: ssh_brute\npriority: 100\nwhen: {events: [auth_fail]}\n"
              "match: {threshold: 3, window: 60}\nthen: {action: block, ttl: 1h}\n");
    dir.write("etc/quellis/rules.d/sqli.yaml",
              "rule_id: sqli_alert\npriority: 90\nwhen: {events: [sql_injection]}\n"
              "match: {threshold: 1, window: 60}\nthen: {action: alert}\n");
  }

  // Writes a log with its modification time (the year of RFC 3164 lines comes from it).
  fs::path log(std::string_view name, const std::vector<std::string>& lines,
               TimePoint mtime = utc("2025-03-10T00:00:00Z")) {
    // Every line gets a newline, so these files always end with one; the chunked test writes its
    // second file by hand to avoid that.
    std::string text;
    for (const auto& l : lines) {
      text += l + "\n";
    }
    const fs::path path = dir.write(name, text);
    // file_clock::from_sys converts the system time into the clock that last_write_time takes.
    fs::last_write_time(path, std::chrono::file_clock::from_sys(mtime));
    return path;
  }

  Result<int> replay(ReplayOptions options) {
    out.str("");
    err.str("");
    CommandContext ctx{root, runner, clock, out, err, false};
    return run_replay(options, std::nullopt, ctx, Progress::Off);
  }

  json replay_json(ReplayOptions options) {
    // Forces JSON output. The status must be zero and the whole of out must parse as one document,
    // so any stray line in it fails the parse.
    options.json = true;
    const auto status = replay(options);
    EXPECT_TRUE(status.has_value() && *status == 0) << out.str();
    return json::parse(out.str());
  }

  // Members are built in declaration order, so the zone is set before the directory and the rest.
  UtcZone zone;
  test::TempDir dir;
  Root root{dir.path()};
  FakeClock clock{WALL};
  RecordingCommandRunner runner;
  std::ostringstream out;
  std::ostringstream err;
};

// Addresses of the blocked list, in report order.
std::vector<std::string> blocked_ips(const json& report) {
  std::vector<std::string> ips;
  for (const auto& b : report["blocked"]) {
    ips.push_back(b["ip"].get<std::string>());
  }
  return ips;
}

TEST_F(ReplayTest, RuleWindowRunsOnLineTime) {
  // .7 fails every 40 s: never three within 60 s. .8 fails three times in 20 s.
  const auto path = log("auth.log", {
                                        failed("Mar  9 10:00:00", "203.0.113.7"),
                                        failed("Mar  9 10:00:40", "203.0.113.7"),
                                        failed("Mar  9 10:01:20", "203.0.113.7"),
                                        failed("Mar  9 10:02:00", "203.0.113.7"),
                                        failed("Mar  9 11:00:00", "203.0.113.8"),
                                        failed("Mar  9 11:00:10", "203.0.113.8"),
                                        "Mar  9 11:00:15 host CRON[1]: pam_unix(cron:session): session closed",
                                        failed("Mar  9 11:00:20", "203.0.113.8"),
                                    });
  // Threshold 3 within 60 s: .7's failures at 0, 40, 80 and 120 s never put three within 60 s,
  // while .8's at 0, 10 and 20 s do.
  const json r = replay_json({{path}, std::nullopt, false, false, std::nullopt, false});
  // The cron line is read but gives no event: 8 lines, 7 events.
  EXPECT_EQ(r["lines_read"], 8);
  EXPECT_EQ(r["events"], 7);
  EXPECT_EQ(r["events_by_type"], (json{{"auth_fail", 7}}));
  EXPECT_EQ(blocked_ips(r), std::vector<std::string>{"203.0.113.8"});
  const json& b = r["blocked"][0];
  EXPECT_EQ(b["rule"], "ssh_brute");
  // line_number counts every line, the cron line included, and the time takes 2025 from the file's
  // modification time, not from WALL.
  EXPECT_EQ(b["line_number"], 8);
  EXPECT_EQ(b["line"], failed("Mar  9 11:00:20", "203.0.113.8"));
  EXPECT_EQ(b["time"], "2025-03-09T11:00:20+00:00");
  // Each rule lists every decision kind, zero counts included.
  EXPECT_EQ(r["decisions_by_rule"], (json{{"ssh_brute", {{"block", 1}, {"alert", 0}, {"log", 0}}}}));
}

// Files of many chunks are read and timed on one thread and classified on another: the
// report must be the one that feeding every line in order gives, across chunk and file
// boundaries, with lines that carry no time of their own among them.
TEST_F(ReplayTest, ChunkedFilesGiveTheLineByLineReport) {
  // A fixed seed gives the same logs on every run.
  std::mt19937 rng(7);
  const std::vector<std::string> addresses = {"203.0.113.1", "203.0.113.2", "198.51.100.3", "2001:db8::4",
                                              "192.0.2.5"};
  const auto make = [&](std::size_t count, int day) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < count; ++i) {
      // Three lines share each second, so many failures fall inside one 60-second window and the
      // threshold is reached often.
      const std::size_t second = i / 3;
      const std::string stamp = fmt::format("Mar {:2} {:02}:{:02}:{:02}", day, second / 3600 % 24,
                                            second / 60 % 60, second % 60);
      // Cases 0 to 2 give lines without events: an untimed continuation, a cron line and an empty
      // line. Cases 3 to 5 give a failure from one of five addresses, so about half the lines are
      // events.
      switch (rng() % 6) {
        case 0: lines.push_back("  continuation without a time of its own"); break;
        case 1: lines.push_back(stamp + " host CRON[7]: pam_unix(cron:session): session closed for user root"); break;
        case 2: lines.push_back(""); break;
        default: lines.push_back(failed(stamp, addresses[rng() % addresses.size()], "u" + std::to_string(rng() % 9)));
      }
    }
    return lines;
  };
  // About 3.5 MB: several chunks, more than are ever in flight at once.
  const fs::path first = log("first.log", make(60'000, 9));
  std::vector<std::string> tail = make(500, 10);
  std::string text;
  for (const auto& l : tail) text += l + "\n";
  // The last line has no final newline, so the reader must still deliver a trailing partial line.
  text += failed("Mar 10 23:59:59", "203.0.113.1");  // no final newline
  const fs::path second = dir.write("second.log", text);
  fs::last_write_time(second, std::chrono::file_clock::from_sys(utc("2025-03-10T00:00:00Z")));
  // 3u << 20 is 3 MiB, enough for the first file to span several chunks.
  ASSERT_GT(fs::file_size(first), 3u << 20);

  const ReplayOptions options{{first, second}, std::nullopt, false, true, std::nullopt, false};
  // The reference run loads its own rules and allowlist and calls the Replayer directly, bypassing
  // the command.
  RuleSet rules(dir.path() / "etc/quellis/rules.d");
  rules.load();
  Allowlist allowlist(dir.path() / "etc/quellis/allowlist");
  allowlist.load_allowlist();
  json want;
  {
    Replayer replayer(rules, allowlist, SafetyConfig{}, CorrelationConfig{}, std::nullopt);
    for (const fs::path& path : {first, second}) {
      // A new LineClock per file, starting at the same time each ReplayInput below is given.
      LineClock clock(utc("2025-03-10T00:00:00Z"));
      std::ifstream in(path);
      std::uint64_t n = 0;
      // Line numbers restart at 1 in each file.
      for (std::string line; std::getline(in, line);) replayer.feed(line, clock, path.string(), ++n);
    }
    want = replay_report_json(replayer.report(), options);
  }
  EXPECT_GT(want["blocked"].size(), 0u);
  // 60 000 lines from the first file and 501 from the second, counting the unterminated last line.
  EXPECT_EQ(want["lines_read"], 60'000 + 501);

  EXPECT_EQ(replay_json(options), want) << "the command";
  // Both thread modes must reproduce the reference. Each loads fresh rules so that no rule state
  // carries over from an earlier replay.
  for (const ReplayThreads threads : {ReplayThreads::One, ReplayThreads::Two}) {
    RuleSet fresh_rules(dir.path() / "etc/quellis/rules.d");
    fresh_rules.load();
    Replayer replayer(fresh_rules, allowlist, SafetyConfig{}, CorrelationConfig{}, std::nullopt);
    std::vector<ReplayInput> inputs;
    for (const fs::path& path : {first, second}) {
      // The test opens these descriptors and closes them itself after the replay.
      inputs.push_back({::open(path.c_str(), O_RDONLY | O_CLOEXEC), path.string(), utc("2025-03-10T00:00:00Z")});
    }
    std::uint64_t last_bytes = 0;
    const auto replayed = replay_inputs(replayer, inputs, nullptr,
                                        [&](std::uint64_t bytes, std::uint64_t) { last_bytes = bytes; }, threads);
    for (const auto& input : inputs) ::close(input.fd);
    ASSERT_TRUE(replayed.has_value());
    EXPECT_EQ(replay_report_json(replayer.report(), options), want) << "threads " << static_cast<int>(threads);
    EXPECT_EQ(last_bytes, fs::file_size(first) + fs::file_size(second));
  }
}

TEST_F(ReplayTest, BlockedAddressIsSkippedUntilItsBlockExpires) {
  std::vector<std::string> lines;
  for (const char* stamp : {"10:00:00", "10:00:01", "10:00:02",    // block 1 (1 h)
                            "10:30:00",                            // while blocked
                            "11:00:03", "11:00:04", "11:00:05"}) {  // block 2 (6 h: second within a day)
    // Block 1 falls at 10:00:02 and lasts an hour, to 11:00:02. The 10:30:00 line is skipped while
    // blocked, and the three lines after 11:00:02 count afresh and block again.
    lines.push_back(failed(std::string("Mar  9 ") + stamp, "198.51.100.4"));
  }
  const json r = replay_json({{log("auth.log", lines)}, std::nullopt, false, false, std::nullopt, false});
  EXPECT_EQ(r["decisions_by_rule"]["ssh_brute"]["block"], 2);
  EXPECT_EQ(r["skipped"]["while_blocked"], 1);
  // Listed once, with the line that first tipped it.
  ASSERT_EQ(blocked_ips(r), std::vector<std::string>{"198.51.100.4"});
  EXPECT_EQ(r["blocked"][0]["line_number"], 3);
}

TEST_F(ReplayTest, AllowlistApplies) {
  std::vector<std::string> lines;
  // Each address fails five times within five seconds, past the threshold of three.
  for (int i = 0; i < 5; ++i) {
    lines.push_back(failed("Mar  9 10:00:0" + std::to_string(i), "192.0.2.10"));
    lines.push_back(failed("Mar  9 10:00:0" + std::to_string(i), "203.0.113.9"));
  }
  const auto path = log("auth.log", lines);
  struct Case {
    std::string_view name;
    std::string allowlist;
    std::vector<std::string> blocked;
    int allowlisted;
  };
  const Case cases[] = {
      {"empty allowlist", "", {"192.0.2.10", "203.0.113.9"}, 0},
      {"address listed", "192.0.2.10\n", {"203.0.113.9"}, 5},
      {"network listed", "192.0.2.0/24\n", {"203.0.113.9"}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("etc/quellis/allowlist", c.allowlist);
    const json r = replay_json({{path}, std::nullopt, false, false, std::nullopt, false});
    EXPECT_EQ(blocked_ips(r), c.blocked);
    // All five failures of the listed address are skipped, whether it is listed alone or through
    // its /24 network.
    EXPECT_EQ(r["skipped"]["allowlisted"], c.allowlisted);
  }
}

TEST_F(ReplayTest, SourceIsGuessedPerLineOrForced) {
  // A web access line whose URL-encoded query carries UNION SELECT, which the replay counts as
  // sql_injection.
  const std::string web = "203.0.113.20 - - [09/Mar/2025:10:00:00 +0000] \"GET /item?id=1%20UNION%20SELECT%20password "
                          "HTTP/1.1\" 200 512 \"-\" \"curl\"";
  const auto path = log("mixed.log", {failed("Mar  9 10:00:00", "203.0.113.21"), web});
  struct Case {
    std::string_view name;
    std::optional<std::string> source;
    json by_type;
  };
  const Case cases[] = {
      {"guessed", std::nullopt, {{"auth_fail", 1}, {"sql_injection", 1}}},
      {"auth", "auth", {{"auth_fail", 1}}},
      {"web", "web", {{"sql_injection", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a source, each line is classified on its own. A forced source keeps only the events
    // of that kind, so the other line gives none.
    const json r = replay_json({{path}, c.source, false, false, std::nullopt, false});
    EXPECT_EQ(r["events_by_type"], c.by_type);
  }
  // A source name the command does not accept gives an error result, not a status.
  EXPECT_FALSE(replay({{path}, "nginx", false, false, std::nullopt, false}).has_value());
}

TEST_F(ReplayTest, JsonAgreesWithTheTextReport) {
  std::vector<std::string> lines;
  for (int i = 0; i < 4; ++i) {
    lines.push_back(failed("Mar  9 10:00:0" + std::to_string(i), "203.0.113.31", "admin"));
  }
  lines.push_back("Mar  9 10:00:05 host sshd[1]: Invalid user x from 203.0.113.32 port 1");
  lines.push_back("203.0.113.30 - - [09/Mar/2025:10:00:06 +0000] \"GET /?q=1%27%20OR%201=1-- HTTP/1.1\" 200 1");
  const std::vector<fs::path> files = {log("a.log", lines), log("b.log", {failed("Mar  9 10:00:07", "203.0.113.33")})};

  const json r = replay_json({files, std::nullopt, false, false, std::nullopt, false});
  ASSERT_EQ(replay({files, std::nullopt, false, false, std::nullopt, false}).value(), 0);
  const std::string text = out.str();

  const auto has = [&](const std::string& fragment) {
    EXPECT_NE(text.find(fragment), std::string::npos) << fragment << "\n" << text;
  };
  // Each JSON figure must appear in the text report in this exact line format.
  has(fmt::format("  Lines: {} | Events: {} | Invalid UTF-8: {} | Overlong: {}\n", r["lines_read"].get<int>(),
                  r["events"].get<int>(), r["invalid_utf8"].get<int>(), r["overlong"].get<int>()));
  for (const auto& [type, n] : r["events_by_type"].items()) {
    has(fmt::format("    {}: {}\n", type, n.get<int>()));
  }
  for (const auto& [rule, d] : r["decisions_by_rule"].items()) {
    has(fmt::format("    {}: {} block, {} alert, {} log\n", rule, d["block"].get<int>(), d["alert"].get<int>(),
                    d["log"].get<int>()));
  }
  for (const auto& t : r["top_ips"]) {
    has(fmt::format("    {}: {}\n", t["ip"].get<std::string>(), t["events"].get<int>()));
  }
  has(fmt::format("  WOULD BLOCK: {}\n", r["blocked"].size()));
  for (const auto& b : r["blocked"]) {
    has(fmt::format("    {} by {} at {}\n      {}:{}: {}\n", b["ip"].get<std::string>(), b["rule"].get<std::string>(),
                    b["time"].get<std::string>(), b["file"].get<std::string>(), b["line_number"].get<int>(),
                    b["line"].get<std::string>()));
  }
  for (const auto& f : files) {
    has("  File: " + f.string() + "\n");
  }
  // The facts themselves, so that agreeing on wrong numbers fails too.
  EXPECT_EQ(r["lines_read"], 7);
  EXPECT_EQ(r["events_by_type"], (json{{"auth_fail", 5}, {"invalid_user", 1}, {"sql_injection", 1}}));
  EXPECT_EQ(r["decisions_by_rule"]["sqli_alert"]["alert"], 1);
  EXPECT_EQ(blocked_ips(r), std::vector<std::string>{"203.0.113.31"});
  EXPECT_EQ(r["top_ips"][0], (json{{"ip", "203.0.113.31"}, {"events", 4}}));
}

// In the program, log lines and the report share standard output. A broken rule file is
// logged while the rules load; with --json that line must not land inside the document.
TEST_F(ReplayTest, JsonStaysParseableWhenARuleFileIsBroken) {
  dir.write("etc/quellis/rules.d/broken.yaml", "rule_id: [unclosed\n");
  const auto path = log("auth.log", {failed("Mar  9 10:00:00", "203.0.113.7")});
  {
    // Log output is sent to out, as when log lines and the report share standard output.
    const log::ScopedLogStream logs_on_stdout(out);
    const json r = replay_json({{path}, std::nullopt, false, false, std::nullopt, false});
    EXPECT_EQ(r["events"], 1);
  }
  // With --json the warning about the broken rule file lands on err, and out still parses.
  EXPECT_NE(err.str().find("broken.yaml"), std::string::npos) << err.str();

  // The text report is for people: its warnings stay where they were.
  {
    const log::ScopedLogStream logs_on_stdout(out);
    ASSERT_EQ(replay({{path}, std::nullopt, false, false, std::nullopt, false}).value(), 0);
  }
  // Without --json the warning stays in out beside the report.
  EXPECT_NE(out.str().find("broken.yaml"), std::string::npos) << out.str();
}

// A replay without rules can decide nothing: its clean report must not pass for a verdict.
TEST_F(ReplayTest, WarnsOnStandardErrorWhenNoRuleIsLoaded) {
  const auto path = log("auth.log", {failed("Mar  9 10:00:00", "203.0.113.7")});
  ASSERT_EQ(replay({{path}, std::nullopt, false, false, std::nullopt, false}).value(), 0);
  // With rules loaded, nothing is written to standard error.
  EXPECT_EQ(err.str(), "");
  fs::remove_all(dir.path() / "etc/quellis/rules.d");
  ASSERT_EQ(replay({{path}, std::nullopt, false, false, std::nullopt, false}).value(), 0);
  EXPECT_EQ(err.str(), "[WARN] No rule loaded from " + (dir.path() / "etc/quellis/rules.d").string() +
                           ": the replay cannot decide anything\n");
  // The warning goes only to err, and the JSON run after it still counts the event.
  EXPECT_EQ(out.str().find("No rule loaded"), std::string::npos);
  const json r = replay_json({{path}, std::nullopt, false, false, std::nullopt, false});
  EXPECT_EQ(r["events"], 1);
}

TEST_F(ReplayTest, VerbosePrintsEveryEventLine) {
  const auto path = log("auth.log", {failed("Mar  9 10:00:00", "203.0.113.7", "alice"), "no event here"});
  ASSERT_EQ(replay({{path}, std::nullopt, true, false, std::nullopt, false}).value(), 0);
  // Verbose entries are indented four spaces and give file:line, time, event type and fields.
  EXPECT_NE(out.str().find("    " + path.string() + ":1 2025-03-09T10:00:00+00:00 auth_fail user=alice ip=203.0.113.7\n"),
            std::string::npos)
      << out.str();
  // The second line gives no event, so no ":2 " entry appears.
  EXPECT_EQ(out.str().find(":2 "), std::string::npos);
}

TEST_F(ReplayTest, BadInputFailsOrIsCountedAndSkipped) {
  const auto good = log("auth.log", {failed("Mar  9 10:00:00", "203.0.113.7")});
  struct Case {
    std::string_view name;
    fs::path path;
    std::string message;
  };
  const Case cases[] = {
      {"missing", dir.path() / "nope.log", "[FAIL] Cannot read " + (dir.path() / "nope.log").string() +
                                              ": No such file or directory (os error 2)\n"},
      {"directory", dir.path() / "etc", "[FAIL] Cannot read " + (dir.path() / "etc").string() + ": is a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Checked before anything is replayed, wherever the bad file stands.
    EXPECT_EQ(replay({{good, c.path}, std::nullopt, false, false, std::nullopt, false}).value(), 1);
    EXPECT_EQ(out.str(), c.message);
  }

  // Invalid UTF-8 and overlong lines are counted and skipped; the lines around them count.
  const std::string overlong(MAX_REPLAY_LINE + 1, 'x');
  // Five lines: the second and third carry invalid UTF-8, the fourth is overlong, and only the
  // first and last give events.
  const auto path = log("bad.log", {failed("Mar  9 10:00:00", "203.0.113.7"), "Mar  9 10:00:01 \xff\xfe bad",
                                    failed("Mar  9 10:00:02", "203.0.113.\xc0\xae"), overlong,
                                    failed("Mar  9 10:00:03", "203.0.113.7")});
  const json r = replay_json({{path}, std::nullopt, false, false, std::nullopt, false});
  EXPECT_EQ(r["lines_read"], 5);
  EXPECT_EQ(r["invalid_utf8"], 2);
  EXPECT_EQ(r["overlong"], 1);
  EXPECT_EQ(r["events"], 2);
}

TEST_F(ReplayTest, UnreadableFileFails) {
  // With effective uid 0 the read would succeed despite the mode, so the failure cannot be
  // produced.
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root reads files whatever their mode";
  }
  const auto path = log("secret.log", {"x"});
  // With no permission bits the open fails, reported with its os error number.
  fs::permissions(path, fs::perms::none);
  EXPECT_EQ(replay({{path}, std::nullopt, false, false, std::nullopt, false}).value(), 1);
  EXPECT_EQ(out.str(), "[FAIL] Cannot read " + path.string() + ": Permission denied (os error 13)\n");
}

TEST_F(ReplayTest, NothingIsWritten) {
  // Maps every regular file under the root to its content, to compare before and after the replay.
  const auto listing = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      if (e.is_regular_file()) {
        std::ifstream in(e.path());
        files[e.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
      }
    }
    return files;
  };
  std::vector<std::string> lines;
  for (int i = 0; i < 9; ++i) {
    lines.push_back(failed("Mar  9 10:00:0" + std::to_string(i), "203.0.113.7"));
  }
  const auto path = log("auth.log", lines);
  const auto before = listing();
  const json r = replay_json({{path}, std::nullopt, false, false, std::nullopt, false});
  ASSERT_EQ(blocked_ips(r), std::vector<std::string>{"203.0.113.7"});
  // Though an address would be blocked, no file under the root changes and no command runs.
  EXPECT_EQ(listing(), before);
  EXPECT_TRUE(runner.calls().empty());
}

// --explain follows one address through every gate: its rule count line by line, the
// decision, and the block gate that stops it afterwards. Other addresses are not shown.
TEST_F(ReplayTest, ExplainFollowsOneAddressThroughTheGates) {
  const fs::path path = log("auth.log", {failed("Mar 10 10:00:00", "203.0.113.5"), failed("Mar 10 10:00:01", "198.51.100.9"),
                                         failed("Mar 10 10:00:02", "203.0.113.5"), failed("Mar 10 10:00:03", "203.0.113.5"),
                                         failed("Mar 10 10:00:04", "203.0.113.5")});
  ReplayOptions options{{path}, std::nullopt, false, false, "203.0.113.5", false};
  ASSERT_EQ(replay(options).value_or(-1), 0) << out.str();
  const std::string text = out.str();
  const std::string p = path.string();
  const std::string want =
      "\n  EXPLAIN 203.0.113.5:\n"
      "    " + p + ":1 2025-03-10T10:00:00+00:00 auth_fail user=root\n"
      "      allowlist: passed\n      blocks: passed\n"
      "      rule ssh_brute: 1/3 within 60s (block)\n      decision: none\n"
      "    " + p + ":3 2025-03-10T10:00:02+00:00 auth_fail user=root\n"
      "      allowlist: passed\n      blocks: passed\n"
      "      rule ssh_brute: 2/3 within 60s (block)\n      decision: none\n"
      "    " + p + ":4 2025-03-10T10:00:03+00:00 auth_fail user=root\n"
      "      allowlist: passed\n      blocks: passed\n"
      "      rule ssh_brute: 3/3 within 60s (block)\n"
      "      decision: block 203.0.113.5 by ssh_brute for 3600s (30 minutes, #1)\n"
      "    " + p + ":5 2025-03-10T10:00:04+00:00 auth_fail user=root\n"
      "      allowlist: passed\n      blocks: stopped: blocked already\n";
  EXPECT_NE(text.find(want), std::string::npos) << text;
  // The trailing space separates a traced entry from summary lines such as top_ips, where the
  // address is followed by a colon.
  EXPECT_EQ(text.find("198.51.100.9 "), std::string::npos) << text;

  // JSON: the same steps, one entry per event line.
  options.json = true;
  const json r = replay_json(options);
  // One entry per event line of the traced address; the .9 line gives none.
  ASSERT_EQ(r["explain"]["events"].size(), 4u) << r.dump(2);
  EXPECT_EQ(r["explain"]["ip"], "203.0.113.5");
  EXPECT_EQ(r["explain"]["events"][2]["steps"].back(),
            (json{{"gate", "decision"}, {"detail", "block 203.0.113.5 by ssh_brute for 3600s (30 minutes, #1)"}}));
  EXPECT_EQ(r["explain"]["events"][3]["steps"].back(),
            (json{{"gate", "blocks"}, {"detail", "stopped: blocked already"}}));
}

// --missed lists the lines that look like authentication or web traffic and gave no event,
// and nothing that gave one or is ordinary traffic.
TEST_F(ReplayTest, MissedListsAuthAndWebLinesThatGaveNoEvent) {
  const fs::path path = log("mixed.log",
                            {failed("Mar 10 10:00:00", "203.0.113.5"),
                             "Mar 10 10:00:01 host dovecot: auth-worker(42): pam(bob,203.0.113.9): unknown user",
                             "Mar 10 10:00:02 host sshd[7]: Received disconnect from 203.0.113.9 port 22:11: Bye",
                             "203.0.113.9 - - [10/Mar/2025:10:00:03 +0000] \"GET /missing.html HTTP/1.1\" 404 12",
                             "203.0.113.9 - - [10/Mar/2025:10:00:04 +0000] \"GET /index.html HTTP/1.1\" 200 512",
                             "Mar 10 10:00:05 host cron[9]: (root) CMD (run-parts /etc/cron.hourly)"});
  ReplayOptions options{{path}, std::nullopt, false, true, std::nullopt, true};
  const json r = replay_json(options);
  std::vector<std::uint64_t> lines;
  for (const auto& m : r["missed"]["lines"]) lines.push_back(m["line_number"].get<std::uint64_t>());
  EXPECT_EQ(lines, (std::vector<std::uint64_t>{2, 4})) << r.dump(2);
  // omitted counts missed lines left out of the list; here there are none.
  EXPECT_EQ(r["missed"]["omitted"], 0);

  options.json = false;
  ASSERT_EQ(replay(options).value_or(-1), 0);
  EXPECT_NE(out.str().find("\n  MISSED LINES:\n    " + path.string() +
                           ":2: Mar 10 10:00:01 host dovecot: auth-worker(42): pam(bob,203.0.113.9): unknown user\n"),
            std::string::npos)
      << out.str();
}

TEST_F(ReplayTest, TerminalTextIsEscaped) {
  // Control bytes such as ESC, DEL and tab become \xNN escapes, while printable ASCII and é are
  // kept. The two-byte sequence before d comes out as a single escape.
  EXPECT_EQ(printable("a\x1b[31mb\x7f\tc\xc2\x9b" "d é"), "a\\x1b[31mb\\x7f\\x09c\\x9bd é");
}

}  // namespace
}  // namespace quellis::cli
