// The pipeline's gates, one table for every path that judges events (the daemon and the
// replay both run this code): each case sets up the pipeline's state, feeds one event or
// decision, and checks how it left and what the sink heard.

#include "pipeline/event_pipeline.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/rule.hpp"
#include "rule_loader/rule_set.hpp"
#include "support/temp_dir.hpp"

namespace quellis {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives EventPipeline through one table of cases and two tests of its decision path, using a
// RecordingSink that turns each sink callback into a short text so that the order of calls can be
// compared exactly. Each table case builds its own allowlist from a temporary file, plus a
// MemoryHistory, pre-inserted block-table entries and a fixed list of local addresses. It then
// judges one auth_fail event against a single rule "r" and checks the verdict, the sink's texts,
// the block table's entries and the history's offence count. Every time is an offset from the
// fixed instant T0, so expiries come out as whole seconds such as "+1800".
const TimePoint T0{seconds(1'700'000'000)};

// What the sink heard, as short texts.
class RecordingSink final : public PipelineSink {
 public:
  // Records the rule id rather than the address, so "decided r" appears before whatever outcome
  // follows it.
  void decided(const Decision& d) override { heard.push_back("decided " + d.rule_id); }
  void log_only(const Decision& d) override { heard.push_back("log " + d.ip); }
  void alert(const Decision& d) override { heard.push_back("alert " + d.ip); }
  // The refusal's pacing time is ignored; only the address and the refusal's name are kept.
  void refused(const Decision& d, BlockRefusal why, PaceTime) override {
    heard.push_back(fmt::format("refused {} {}", d.ip, refusal_name(why)));
  }
  void rate_limited(const Decision& d, std::uint32_t n) override {
    heard.push_back(fmt::format("rate_limited {} {}", d.ip, n));
  }
  // Produces text such as "enforce 2001:db8:5:5::/64 7200 2001:db8:5:5::1": the entry, the kernel
  // TTL in seconds (or "permanent"), then each entry the plan replaces. It returns world_takes, so
  // a case can make enforcement fail.
  bool enforce(const BlockPlan& plan) override {
    std::string replaces;
    for (const auto& e : plan.replaces) replaces += " " + e;
    heard.push_back(fmt::format("enforce {} {}{}", plan.decision.ip,
                                plan.kernel_ttl ? std::to_string(plan.kernel_ttl->count()) : "permanent", replaces));
    return world_takes;
  }
  // The expiry is printed relative to the plan's own time. For example, a block made at T0 that
  // ends at T0+1800 prints "until +1800".
  void blocked(const BlockPlan& plan, const EscalationResult& esc, TimePoint expiry) override {
    heard.push_back(fmt::format("blocked {} #{} until +{}", plan.decision.ip, esc.offense_number,
                                std::chrono::duration_cast<seconds>(expiry - plan.now).count()));
  }
  void lapsed(const std::string& entry) override { heard.push_back("lapsed " + entry); }

  std::vector<std::string> heard;
  // When false, enforce reports failure, and the case expects NotEnforced, no "blocked" text and
  // an empty table.
  bool world_takes = true;
};

struct Setup {
  std::string allowlist;
  SafetyConfig safety;
  std::vector<std::string> local;                         // this host's addresses
  // A negative offset makes an entry that has already expired at T0. For example, -1 makes the
  // judge lift it ("lapsed ...") and then judge the event afresh.
  std::vector<std::pair<std::string, std::int64_t>> blocks;  // entry, expiry in seconds from T0
  bool world_takes = true;
};

struct Case {
  std::string name;
  Setup setup;
  // With the text "local", which is not an address, the event stops at NoAddress before any rule
  // runs.
  std::string ip;    // of one auth_fail event; a rule blocks at the first
  Verdict verdict;
  std::vector<std::string> heard;
  std::vector<std::string> table_after;  // the block table's entries afterwards
};

// Groups IPv6 sources by /64. In the cases, "2001:db8:3:3::9" is enforced as "2001:db8:3:3::/64",
// unless that /64 holds an allowlisted or local address.
SafetyConfig prefix64() {
  SafetyConfig s;
  s.ipv6_prefix = 64;
  return s;
}

// Every first block expects 1800 seconds. The replacing case expects 7200 because the new /64 is
// held at least as long as the entry it swallows, which ran to T0+7200.
std::vector<Case> cases() {
  const SafetyConfig plain;
  return {
      {"no remote address", {}, "local", Verdict::NoAddress, {}, {}},
      {"an allowlisted address", {"192.0.2.10\n", plain, {}, {}}, "192.0.2.10", Verdict::Allowlisted, {}, {}},
      {"an address inside an allowlisted network", {"198.51.100.0/24\n", plain, {}, {}}, "198.51.100.77",
       Verdict::Allowlisted, {}, {}},
      {"a /64 key holding an allowlisted address", {"2001:db8:2:2::7\n", prefix64(), {}, {}}, "2001:db8:2:2::1",
       Verdict::Allowlisted, {}, {}},
      {"an address blocked until later", {"", plain, {}, {{"203.0.113.50", 60}}}, "203.0.113.50",
       Verdict::WhileBlocked, {}, {"203.0.113.50"}},
      {"an address inside a blocked wider network", {"", prefix64(), {}, {{"2001:db8:1::/48", 60}}},
       "2001:db8:1:1::5", Verdict::WhileBlocked, {}, {"2001:db8:1::/48"}},
      {"an expired block is lifted and the event judged again",
       {"", plain, {}, {{"203.0.113.51", -1}}},
       "203.0.113.51",
       Verdict::Blocked,
       {"lapsed 203.0.113.51", "decided r", "enforce 203.0.113.51 1800", "blocked 203.0.113.51 #1 until +1800"},
       {"203.0.113.51"}},
      {"an IPv6 source is counted and blocked by its /64",
       {"", prefix64(), {}, {}},
       "2001:db8:3:3::9",
       Verdict::Blocked,
       {"decided r", "enforce 2001:db8:3:3::/64 1800", "blocked 2001:db8:3:3::/64 #1 until +1800"},
       {"2001:db8:3:3::/64"}},
      {"a /64 holding this host's address blocks the single address",
       {"", prefix64(), {"2001:db8:4:4::1"}, {}},
       "2001:db8:4:4::9",
       Verdict::Blocked,
       {"decided r", "enforce 2001:db8:4:4::9 1800", "blocked 2001:db8:4:4::9 #1 until +1800"},
       {"2001:db8:4:4::9"}},
      {"a loopback source is never blocked", {"", plain, {}, {}}, "127.0.0.1", Verdict::Refused,
       {"decided r", "refused 127.0.0.1 loopback"}, {}},
      {"this host's own address is never blocked", {"", plain, {"10.99.0.1"}, {}}, "10.99.0.1", Verdict::Refused,
       {"decided r", "refused 10.99.0.1 local_interface"}, {}},
      {"a block the world refuses leaves no trace",
       {"", plain, {}, {}, false},
       "203.0.113.60",
       Verdict::NotEnforced,
       {"decided r", "enforce 203.0.113.60 1800"},
       {}},
      {"a wider block replaces the narrower ones inside and outlasts them",
       {"", prefix64(), {}, {{"2001:db8:5:5::1", 7200}}},
       "2001:db8:5:5::2",
       Verdict::Blocked,
       {"decided r", "enforce 2001:db8:5:5::/64 7200 2001:db8:5:5::1", "blocked 2001:db8:5:5::/64 #1 until +7200"},
       {"2001:db8:5:5::/64"}},
  };
}

// Lets gtest print the case's name instead of a byte dump when a case fails.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Gates : public ::testing::TestWithParam<Case> {};

TEST_P(Gates, EachEventLeavesThePipelineWhereItShould) {
  const Case& c = GetParam();
  test::TempDir dir;
  Allowlist allowlist(dir.write("allowlist", c.setup.allowlist));
  allowlist.load_allowlist();
  MemoryHistory history;
  EventPipeline pipeline(allowlist, history, c.setup.safety);
  const std::vector<std::string> local = c.setup.local;
  // The list is captured by copy, so the lambda does not point into the test parameter.
  pipeline.set_interface_source([local] { return local; });
  for (const auto& [entry, in] : c.setup.blocks) pipeline.blocks().insert(entry, T0 + seconds(in));
  // This set is never loaded from its path; its only rule is inserted directly below.
  RuleSet rules("/nonexistent");
  rules.insert_rule(Rule{"r", {"auth_fail"}, "block", 100, 1, 60, 600, true});
  RecordingSink sink;
  sink.world_takes = c.setup.world_takes;

  SecurityEvent event;
  event.type = "auth_fail";
  event.ip = c.ip;
  const Verdict verdict = pipeline.judge(event, PipelineTime::of_line(T0), PipelineStages{rules}, sink);
  // Verdicts are compared through their names so that a failure prints readable text.
  EXPECT_EQ(verdict_name(verdict), verdict_name(c.verdict));
  EXPECT_EQ(sink.heard, c.heard);
  std::vector<std::string> table;
  for (const auto& [entry, expiry] : pipeline.blocks().entries()) table.push_back(entry);
  EXPECT_EQ(table, c.table_after);
  // A block is one offence of what was blocked; nothing the world refused, and nothing
  // stopped before the plan, counts as one.
  const std::string offender = verdict == Verdict::Blocked ? c.table_after.back() : c.ip;
  EXPECT_EQ(history.preview(offender, 0, T0).offense_number, verdict == Verdict::Blocked ? 2u : 1u);
}

// gtest needs test names made of letters, digits and underscores, so every other character becomes
// '_'. For example, "a /64 key" becomes "a__64_key".
INSTANTIATE_TEST_SUITE_P(Table, Gates, ::testing::ValuesIn(cases()), [](const auto& info) {
  std::string name;
  for (const char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

// The decision path alone: log and alert reach the sink unchanged; blocks pass the
// per-minute limit, whose window starts with the first block and restarts a minute later.
TEST(DecisionPath, LogAndAlertPassAndBlocksMeetTheRateLimit) {
  test::TempDir dir;
  Allowlist allowlist(dir.write("allowlist", ""));
  MemoryHistory history;
  SafetyConfig safety;
  safety.max_blocks_per_minute = 2;
  EventPipeline pipeline(allowlist, history, safety);
  RecordingSink sink;
  const auto at = [](std::int64_t s) { return PipelineTime::of_line(T0 + seconds(s)); };
  const auto decision = [](std::string action, std::string ip) {
    return Decision{std::move(action), std::move(ip), "r", 600, nlohmann::json::object()};
  };
  // Log and alert decisions pass straight to the sink and do not use up the block limit; the first
  // block counted is the one at 10.
  EXPECT_EQ(pipeline.act(decision("log", "203.0.113.1"), at(0), sink), Verdict::Logged);
  EXPECT_EQ(pipeline.act(decision("alert", "203.0.113.1"), at(0), sink), Verdict::Alerted);
  EXPECT_EQ(pipeline.act(decision("block", "203.0.113.1"), at(10), sink), Verdict::Blocked);
  EXPECT_EQ(pipeline.act(decision("block", "203.0.113.2"), at(20), sink), Verdict::Blocked);
  // The window opened by the block at 10 still covers 70, exactly 60 seconds later, so the third
  // block is held back with the limit of 2 reported. At 71 the window has restarted, and the same
  // address is blocked.
  EXPECT_EQ(pipeline.act(decision("block", "203.0.113.3"), at(70), sink), Verdict::RateLimited);
  EXPECT_EQ(pipeline.act(decision("block", "203.0.113.3"), at(71), sink), Verdict::Blocked);
  EXPECT_THAT(sink.heard,
              ElementsAre("decided r", "log 203.0.113.1", "decided r", "alert 203.0.113.1", "decided r",
                          "enforce 203.0.113.1 1800", "blocked 203.0.113.1 #1 until +1800", "decided r",
                          "enforce 203.0.113.2 1800", "blocked 203.0.113.2 #1 until +1800", "decided r",
                          "rate_limited 203.0.113.3 2", "decided r", "enforce 203.0.113.3 1800",
                          "blocked 203.0.113.3 #1 until +1800"));
}

// The history seam: a second block of one address within a day is escalated, and the
// memory history answers as the ledger's levels do.
TEST(DecisionPath, RepeatedBlocksEscalateOnTheHistory) {
  test::TempDir dir;
  Allowlist allowlist(dir.write("allowlist", ""));
  MemoryHistory history;
  EventPipeline pipeline(allowlist, history, SafetyConfig{});
  RecordingSink sink;
  const Decision d{"block", "203.0.113.9", "r", 600, nlohmann::json::object()};
  EXPECT_EQ(pipeline.act(d, PipelineTime::of_line(T0), sink), Verdict::Blocked);
  // Coming 3600 seconds after the first block, this block is the address's second offence, so it
  // is held 21600 seconds and ends at T0+25200.
  EXPECT_EQ(pipeline.act(d, PipelineTime::of_line(T0 + seconds(3600)), sink), Verdict::Blocked);
  EXPECT_THAT(sink.heard, ::testing::Contains("blocked 203.0.113.9 #2 until +21600"));
  EXPECT_EQ(pipeline.blocks().expiry("203.0.113.9"), T0 + seconds(3600 + 21600));
}

}  // namespace
}  // namespace quellis
