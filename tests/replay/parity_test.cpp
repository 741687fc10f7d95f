// The replay must answer "would this log have been blocked?" as the daemon would have: the
// same small logs go through the real daemon (its clock set to each line's time, a
// recording runner, observe mode) and through the replay, and both must decide the same
// blocks, in the same order, by the same rule, for the same time.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "common/time_text.hpp"
#include "correlation/correlation_rules.hpp"
#include "daemon/daemon_fixture.hpp"
#include "replay/replay.hpp"

namespace quellis::replay {
namespace {

using std::chrono::seconds;

// One log line before its stamp is added; stamped turns the offset into the RFC 3339 prefix that
// both paths read.
struct LogLine {
  std::int64_t at;  // seconds after the fixture's start
  std::string text;  // without the time stamp
};

struct ParityCase {
  std::string name;
  // This text is handed to write_config as extra configuration for both the daemon and the replay.
  std::string config;     // extra configuration text
  std::string allowlist;  // empty: the fixture's
  std::vector<std::pair<std::string, std::string>> rules;  // extra rule files
  std::vector<LogLine> lines;
  // "ip rule seconds @at" (or "ip rule permanent @at"), in order: what both must decide,
  // and when (seconds after the start).
  std::vector<std::string> blocks;
};

void PrintTo(const ParityCase& c, std::ostream* os) { *os << c.name; }

std::string failed(std::string_view ip) {
  return fmt::format("host sshd[7]: Failed password for root from {} port 22 ssh2", ip);
}
// A successful login. The chain case expects this line to complete its second step 30 seconds
// after two failures.
std::string accepted(std::string_view ip) {
  return fmt::format("host sshd[7]: Accepted password for root from {} port 22 ssh2", ip);
}

// Three failures of `ip` a second apart from `at`.
std::vector<LogLine> attack(std::string_view ip, std::int64_t at, int n = 3) {
  std::vector<LogLine> out;
  for (int i = 0; i < n; ++i) out.push_back({at + i, failed(ip)});
  return out;
}

std::vector<LogLine> join(std::initializer_list<std::vector<LogLine>> parts) {
  std::vector<LogLine> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string described(std::string_view ip, std::string_view rule, std::optional<std::uint64_t> duration,
                      TimePoint at) {
  return fmt::format("{} {} {} @{}", ip, rule, duration ? std::to_string(*duration) : "permanent",
                     std::chrono::duration_cast<seconds>(at - TimePoint(test::FIXTURE_START)).count());
}

// Limit case: .1 and .2 are blocked at 2 and 5, so the attacks of .3 and .4 fall inside the minute
// and are held back; .3 is blocked only by its failure at 70, and .4 never is. Eviction case: with
// two tracked addresses, the failures of .21 and .22 push out .20's two early hits, so .20 needs
// three fresh failures and is blocked at 6. Escalation: 3600, then 21600, then 604800 seconds.
std::vector<ParityCase> cases() {
  return {
      {"an IPv6 /64 attack is counted and blocked as one source",
       "safety:\n  ipv6_prefix: 64\n",
       "",
       {},
       {{0, failed("2001:db8::1")}, {1, failed("2001:db8::2")}, {2, failed("2001:db8::3")}},
       {"2001:db8::/64 ssh_bruteforce 3600 @2"}},
      {"a correlation chain completes and blocks",
       "",
       "",
       {{"chain.yaml",
         "rule_id: fail_then_success\ntype: correlation\naction: block\nttl: 24h\nsequence:\n"
         "  - {event: auth_fail, count: 2}\n  - {event: auth_success, within: 10m}\n"}},
       {{0, failed("203.0.113.5")}, {1, failed("203.0.113.5")}, {30, accepted("203.0.113.5")}},
       {"203.0.113.5 fail_then_success 86400 @30"}},
      {"an allowlisted network, and a /64 holding an allowlisted address, are never blocked",
       "safety:\n  ipv6_prefix: 64\n",
       "198.51.100.0/24\n2001:db8:2:2::7\n",
       {},
       join({attack("198.51.100.7", 0),
             {{10, failed("2001:db8:2:2::1")}, {11, failed("2001:db8:2:2::2")}, {12, failed("2001:db8:2:2::3")}},
             attack("203.0.113.9", 20)}),
       {"203.0.113.9 ssh_bruteforce 3600 @22"}},
      {"the per-minute block limit holds blocks back until its window restarts",
       "safety:\n  max_blocks_per_minute: 2\n",
       "",
       {},
       join({attack("203.0.113.1", 0), attack("203.0.113.2", 3), attack("203.0.113.3", 6),
             attack("203.0.113.4", 9), {{70, failed("203.0.113.3")}}}),
       {"203.0.113.1 ssh_bruteforce 3600 @2", "203.0.113.2 ssh_bruteforce 3600 @5",
        "203.0.113.3 ssh_bruteforce 3600 @70"}},
      {"repeated blocks of one address escalate",
       "",
       "",
       {},
       join({attack("203.0.113.7", 0), attack("203.0.113.7", 3700), attack("203.0.113.7", 25400)}),
       {"203.0.113.7 ssh_bruteforce 3600 @2", "203.0.113.7 ssh_bruteforce 21600 @3702",
        "203.0.113.7 ssh_bruteforce 604800 @25402"}},
      {"a flood past max_tracked_addresses evicts the oldest source's hits",
       "safety:\n  max_tracked_addresses: 2\n",
       "",
       {},
       join({attack("203.0.113.20", 0, 2), {{2, failed("203.0.113.21")}, {3, failed("203.0.113.22")}},
             attack("203.0.113.20", 4, 3)}),
       {"203.0.113.20 ssh_bruteforce 3600 @6"}},
  };
}

class Parity : public test::DaemonFixture, public ::testing::WithParamInterface<ParityCase> {
 protected:
  // The stamp the replay reads each line's time from.
  static std::string stamped(const LogLine& l) {
    // Both runs see the same UTC stamp, so the daemon's clock and the replay's LineClock agree on
    // each line's time.
    return format_rfc3339_utc(TimePoint(test::FIXTURE_START) + seconds(l.at)) + " " + l.text;
  }

  std::vector<std::string> daemon_blocks(const ParityCase& c) {
    auto d = make_daemon();
    load_rules(*d);
    d->allowlist.load_allowlist();
    // The engine is built from d->rules, so it must come after load_rules.
    d->correlation = make_correlation_engine(d->config.correlation, d->rules, clock.now(), d->config.safety.ipv6_prefix);
    for (const LogLine& l : c.lines) {
      // The fixture's clock is set before each line, so the daemon stamps its decisions with the
      // line's time, as the replay does.
      clock.set(TimePoint(test::FIXTURE_START) + seconds(l.at));
      process_line(*d, stamped(l), "auth");
    }
    std::vector<std::string> out;
    for (const auto& r : audit_records_of("decision")) {
      // A permanent block is described without reading a ttl; every other decision supplies its
      // ttl in seconds.
      const bool permanent = r["decision"] == "permanent_block";
      out.push_back(described(r["ip"].get<std::string>(), r["rule"].get<std::string>(),
                              permanent ? std::nullopt : std::optional(r["ttl"].get<std::uint64_t>()),
                              parse_rfc3339(r["timestamp"].get<std::string>()).value()));
    }
    return out;
  }

  std::vector<std::string> replay_blocks(const ParityCase& c) {
    // Reads the configuration file the fixture wrote, so the replay sees the same rules, allowlist
    // and safety settings as the daemon.
    const auto config = load_config(root.config_file(), root);
    EXPECT_TRUE(config.has_value());
    RuleSet rules(config->paths.rules);
    rules.load();
    Allowlist allowlist(config->paths.allowlist);
    allowlist.load_allowlist();
    Replayer replayer(rules, allowlist, config->safety, config->correlation, std::nullopt);
    std::vector<std::string> out;
    // Blocks are collected in the order the replay reports them, which the comparison below relies
    // on.
    replayer.on_block([&](const ReplayBlockDecision& b) { out.push_back(described(b.ip, b.rule, b.duration, b.time)); });
    LineClock line_clock(TimePoint(test::FIXTURE_START));
    std::uint64_t n = 0;
    // Line numbers start at 1 and rise with each line fed.
    for (const LogLine& l : c.lines) replayer.feed(stamped(l), line_clock, "parity.log", ++n);
    return out;
  }
};

TEST_P(Parity, DaemonAndReplayDecideTheSameBlocks) {
  const ParityCase& c = GetParam();
  // The case's files are written before write_config and before either run, so both paths read
  // them.
  if (!c.allowlist.empty()) dir.write("etc/quellis/allowlist", c.allowlist);
  for (const auto& [name, text] : c.rules) dir.write("etc/quellis/rules.d/" + name, text);
  write_config("observe", c.config);

  const std::vector<std::string> daemon = daemon_blocks(c);
  const std::vector<std::string> replay = replay_blocks(c);
  // The daemon is checked against the table first, so a failure shows whether the daemon or the
  // replay went astray.
  EXPECT_EQ(daemon, c.blocks) << "daemon";
  EXPECT_EQ(replay, daemon) << "replay against daemon";
}

INSTANTIATE_TEST_SUITE_P(Logs, Parity, ::testing::ValuesIn(cases()), [](const auto& info) {
  std::string name;
  for (const char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

}  // namespace
}  // namespace quellis::replay
