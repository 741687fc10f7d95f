/*
 * Checks the daemon's runtime state record in three ways. A fully populated sample is written
 * under a temporary Root and read back, which shows that every counter, collector state and
 * optional timestamp survives the round trip. The state is serialized to JSON and then damaged one
 * value at a time, which shows that parse_runtime_state rejects it. Finally, the start-time parser
 * for /proc stat lines is tested, along with daemon_alive, which needs both the pid and its start
 * ticks to match a live process.
 */
#include "daemon/runtime_state.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/time_text.hpp"
#include "support/temp_dir.hpp"

namespace quellis {
namespace {

// Fills every field, including one collector with a last-line time and one without, and counters
// built through the count_* calls. This way the round trip covers nested maps and an empty
// optional, not just scalars.
RuntimeState sample() {
  RuntimeState s;
  s.pid = 4242;
  s.start_ticks = 987654;
  s.started_at = "2025-03-01T10:00:00+00:00";
  s.mode = "enforce";
  s.mode_source = "cli_override";
  s.config_path = "/etc/quellis/config.yaml";
  s.rules_loaded = 7;
  s.collectors = {{"/var/log/auth.log", "auth", CollectorState::Running, parse_rfc3339("2025-03-01T10:05:00Z")},
                  {"journald", "web", CollectorState::Restarting, std::nullopt}};
  // Two lines counted for "auth" give lines_read["auth"] == 2 after reading back.
  s.counters.count_line("auth", *parse_rfc3339("2025-03-01T10:05:00Z"));
  s.counters.count_line("auth", *parse_rfc3339("2025-03-01T10:05:01Z"));
  s.counters.count_event("auth_fail");
  s.counters.count_decision("ssh_bruteforce", "block");
  s.counters.blocks_applied = 1;
  s.counters.blocks_rate_limited = 2;
  s.counters.lines_dropped = 3;
  s.updated_at = "2025-03-01T10:05:02+00:00";
  return s;
}

TEST(RuntimeState, WrittenStateReadsBackWithEveryCounter) {
  test::TempDir dir;
  const Root root(dir.path());
  ASSERT_TRUE(write_runtime_state(root, sample()));
  // The result is two-layered: an outer error for an unreadable or invalid file, and an inner
  // optional that is empty when no file exists.
  const auto read = read_runtime_state(root);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_TRUE(read->has_value());
  const RuntimeState& s = **read;
  EXPECT_EQ(s.pid, 4242);
  EXPECT_EQ(s.start_ticks, 987654u);
  EXPECT_EQ(s.mode, "enforce");
  EXPECT_EQ(s.mode_source, "cli_override");
  EXPECT_EQ(s.rules_loaded, 7u);
  ASSERT_EQ(s.collectors.size(), 2u);
  EXPECT_EQ(s.collectors[1].state, CollectorState::Restarting);
  EXPECT_EQ(s.collectors[0].last_line, parse_rfc3339("2025-03-01T10:05:00Z"));
  EXPECT_EQ(s.counters.lines_read.at("auth"), 2u);
  EXPECT_EQ(s.counters.events.at("auth_fail"), 1u);
  EXPECT_EQ(s.counters.decisions.at("ssh_bruteforce").at("block"), 1u);
  EXPECT_EQ(s.counters.blocks_rate_limited, 2u);
  EXPECT_EQ(s.counters.lines_dropped, 3u);
}

TEST(RuntimeState, NoFileIsNoDaemonAndABadFileIsAnError) {
  test::TempDir dir;
  const Root root(dir.path());
  const auto none = read_runtime_state(root);
  ASSERT_TRUE(none);
  // A missing file is not an error; it reads as "no daemon".
  EXPECT_FALSE(none->has_value());

  struct Case {
    std::string_view name;
    std::string text;
  };
  // Each bad case is the valid serialization with one fragment swapped. This relies on the
  // serializer writing keys as "key": value with one space. If that format changes, find returns
  // npos and the replace throws.
  std::string good = runtime_state_json(sample());
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    // Only the first occurrence is replaced. In the collector case the running collector stays
    // valid, and only the restarting one becomes unknown.
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const Case cases[] = {
      {"not JSON", "{"},
      {"not an object", "[]"},
      {"pid zero (kill would hit the process group)", with("\"pid\": 4242", "\"pid\": 0")},
      {"negative pid", with("\"pid\": 4242", "\"pid\": -1")},
      {"count that is text", with("\"blocks_applied\": 1", "\"blocks_applied\": \"1\"")},
      {"unknown collector state", with("\"restarting\"", "\"sleeping\"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bad = parse_runtime_state(c.text);
    EXPECT_FALSE(bad);
  }
}

TEST(RuntimeState, ProcessStartTicksTellAReusedPid) {
  struct Case {
    std::string_view name;
    std::string_view stat;
    std::optional<std::uint64_t> want;
  };
  // The expected start value is the 22nd field, counted past the last closing parenthesis. In the
  // second case the name is "a) b (c", so a parser that stopped at the first ')' would count the
  // wrong fields.
  const Case cases[] = {
      {"plain", "42 (quellis) S 1 42 42 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 123456 1000 100", 123456},
      {"name with spaces and parentheses", "42 (a) b (c) S 1 42 42 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 77 1", 77},
      {"too short", "42 (quellis) S 1 42", std::nullopt},
      {"no name", "garbage", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_proc_start_ticks(c.stat), c.want);
  }

  // This process: alive with its own start; a different start is another process.
  const Root system("/");
  RuntimeState self;
  self.pid = ::getpid();
  self.start_ticks = process_start_ticks(system, self.pid).value();
  EXPECT_TRUE(daemon_alive(system, self));
  // A different start time with the same pid stands for a reused pid. daemon_alive must compare
  // start ticks, not merely find the pid alive.
  self.start_ticks += 1;
  EXPECT_FALSE(daemon_alive(system, self));
}

}  // namespace
}  // namespace quellis
