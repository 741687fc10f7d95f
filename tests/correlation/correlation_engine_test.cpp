/*
 * Tests CorrelationEngine, which takes correlation rules as JSON objects and keeps chains keyed by
 * rule index and source key. process returns a CorrelationMatch when an event completes a rule's
 * last stage. Scenarios feed events with times from at(seconds) and compare each answer as
 * "rule_id/event count". Each scenario builds a fresh engine starting at at(0), with
 * DEFAULT_MAX_CHAINS and an IPv6 prefix length. Other tests cover the chain cap and its warning
 * line, the 1800 s quiet sweep that process runs after more than sixty whole seconds, and cleanup.
 * They read state through find_chain, chain_count and evicted_total.
 */
#include "correlation/correlation_engine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "firewall/log_capture.hpp"
#include "correlation_test_support.hpp"

namespace quellis {
namespace {

using test::at;
using test::event;
using test::rule;

// Two fixed sources from the documentation ranges: the default address and a second one.
constexpr std::string_view IP = "203.0.113.5";
constexpr std::string_view OTHER = "198.51.100.7";

// Five auth_fail events capture their source address. An auth_success from that same address
// within ten minutes then completes the rule, with a block for 24h.
const std::string BRUTE_THEN_LOGIN =
    "action: block\nttl: 24h\nsequence:\n"
    "  - {event: auth_fail, count: 5, capture: {attacker: $source_ip}}\n"
    "  - {event: auth_success, within: 10m, from: $attacker}\n";

// One event fed to the engine and what `process` must answer: "" for nothing, else
// "{rule_id}/{number of events}".
struct Step {
  // Seconds from the engine's start, passed through at().
  double at;
  std::string_view type;
  std::string_view want = "";
  // Defaults to IP, so most steps give only a time and a type.
  std::string_view ip = IP;
};

// Makes n steps of one type spaced every seconds apart, e.g. repeat(5, 1, 1, ...) gives times 1 to
// 5.
std::vector<Step> repeat(int n, double from, double every, std::string_view type,
                         std::string_view ip = IP) {
  std::vector<Step> steps;
  for (int i = 0; i < n; ++i) steps.push_back({from + i * every, type, "", ip});
  return steps;
}

// Concatenates the step lists in the order given.
std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

struct Scenario {
  std::string_view name;
  std::vector<nlohmann::json> rules;
  std::vector<Step> steps;
  // 0 and 128 key IPv6 sources by whole address, and 64 keys them by their /64.
  unsigned ipv6_prefix = 0;
};

void run_scenarios(const std::vector<Scenario>& scenarios) {
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    // A new engine for each scenario, so no chains carry over between scenarios.
    CorrelationEngine engine(s.rules, at(0), DEFAULT_MAX_CHAINS, s.ipv6_prefix);
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
      const Step& step = s.steps[i];
      // A nested trace names the failing step, its time, type and source.
      SCOPED_TRACE(fmt::format("step {} at {}s: {} from {}", i, step.at, step.type, step.ip));
      const std::optional<CorrelationMatch> match = engine.process(event(step.type, step.ip), at(step.at));
      // An empty string when process returns nothing, matching Step's default want.
      const std::string got =
          match ? fmt::format("{}/{}", match->rule_id, match->events.size()) : std::string();
      EXPECT_EQ(got, step.want);
    }
  }
}

// The gap between stages is counted in whole seconds, and the within limit is inclusive: 599 s
// matches, and 600.9 s counts as 600 and still matches. A success past the limit is ignored, but
// the chain stays at its last stage. Later failures are not taken and do not restart it, so it
// ends only when a sweep finds 1800 s without a taken event.
TEST(CorrelationEngine, StagesCountsAndTimeLimits) {
  // A bare number such as 600 sets no limit, a quoted "600" limits the gap to 600 s, and
  // unparsable text allows only the same whole second (0.9 s matches, 1 s does not). On a counted
  // stage, within applies between that stage's own events: gaps of 10 s pass, but after an 11 s
  // gap no match follows.
  const nlohmann::json brute = rule("brute", BRUTE_THEN_LOGIN);
  // A quoted count counts as 1, and count 0 still needs the one event that starts the stage.
  // Events of a type no stage expects neither advance nor reset a chain. A stage that is not a
  // mapping never matches. A from naming a variable never captured places no restriction, but
  // capturing a field the event lacks makes the stage using it unmatchable.
  run_scenarios({
      {"five failures then a success within ten minutes", {brute},
       join({{{0, "auth_success"}}, repeat(5, 1, 1, "auth_fail"), {{5 + 599, "auth_success", "brute/6"}}})},
      {"fractions of a second are dropped from the elapsed time", {brute},
       join({repeat(5, 0, 1, "auth_fail"), {{4 + 600.9, "auth_success", "brute/6"}}})},
      {"success eleven minutes later: ignored until the sweep drops the chain", {brute},
       join({repeat(5, 0, 1, "auth_fail"), {{4 + 660, "auth_success"}},
             repeat(5, 700, 1, "auth_fail"), {{710, "auth_success"}},
             // 1800 s after the last failure the sweep removes the chain; a new one starts.
             repeat(5, 4 + 1800, 1, "auth_fail"), {{1810, "auth_success", "brute/6"}}})},
      {"a success from another address does not complete the chain", {brute},
       join({repeat(5, 0, 1, "auth_fail"), {{5, "auth_success", "", OTHER}, {6, "auth_success", "brute/6"}}})},
      {"other event types neither advance nor break the chain", {brute},
       join({repeat(3, 0, 1, "auth_fail"), repeat(3, 3, 1, "web_scan"), repeat(2, 6, 1, "auth_fail"),
             {{8, "auth_success", "brute/6"}}})},
      {"single stage, count 1, matches at once", {rule("one", "sequence:\n  - {event: auth_fail}\n")},
       {{0, "auth_fail", "one/1"}, {1, "auth_fail", "one/1"}}},
      {"single stage, count 3, matches on the third", {rule("three", "sequence:\n  - {event: auth_fail, count: 3}\n")},
       join({repeat(2, 0, 1, "auth_fail"), {{2, "auth_fail", "three/3"}}, repeat(2, 3, 1, "auth_fail")})},
      {"bare within is no limit",
       {rule("r", "sequence:\n  - {event: auth_fail}\n  - {event: auth_success, within: 600}\n")},
       {{0, "auth_fail"}, {1700, "auth_success", "r/2"}}},
      {"quoted within limits",
       {rule("r", "sequence:\n  - {event: auth_fail}\n  - {event: auth_success, within: \"600\"}\n")},
       {{0, "auth_fail"}, {601, "auth_success"}}},
      {"unparsable within accepts only the same second",
       {rule("r", "sequence:\n  - {event: auth_fail}\n  - {event: auth_success, within: soon}\n")},
       {{0, "auth_fail"}, {0.9, "auth_success", "r/2"}, {10, "auth_fail"}, {11, "auth_success"}}},
      {"within on a counted stage applies between its own events",
       {rule("r", "sequence:\n  - {event: auth_fail, count: 3, within: 10s}\n")},
       {{0, "auth_fail"}, {10, "auth_fail"}, {21, "auth_fail"}, {22, "auth_fail"}}},
      {"quoted count means 1",
       {rule("r", "sequence:\n  - {event: auth_fail, count: \"3\"}\n  - {event: auth_success}\n")},
       {{0, "auth_fail"}, {1, "auth_success", "r/2"}}},
      {"bare count 3 needs three",
       {rule("r", "sequence:\n  - {event: auth_fail, count: 3}\n  - {event: auth_success}\n")},
       {{0, "auth_fail"}, {1, "auth_success"}, {2, "auth_fail"}, {3, "auth_fail"}, {4, "auth_success", "r/4"}}},
      {"count 0 still takes the event that starts the stage",
       {rule("r", "sequence:\n  - {event: auth_fail}\n  - {event: web_scan, count: 0}\n  - {event: auth_success}\n")},
       {{0, "auth_fail"}, {1, "auth_success"}, {2, "web_scan"}, {3, "auth_success", "r/3"}}},
      {"a stage that is not a mapping never matches",
       {rule("r", "sequence:\n  - auth_fail\n")}, {{0, "auth_fail"}}},
      {"from a variable never captured does not restrict",
       {rule("r", "sequence:\n  - {event: auth_fail}\n  - {event: auth_success, from: $nobody}\n")},
       {{0, "auth_fail"}, {1, "auth_success", "r/2"}}},
      {"from a field the event lacks makes the stage unmatchable",
       {rule("r", "sequence:\n  - {event: auth_fail, capture: {p: $port}}\n  - {event: auth_success, from: $p}\n")},
       {{0, "auth_fail"}, {1, "auth_success"}}},
  });
}

TEST(CorrelationEngine, RuleOrder) {
  const std::string two_step = "sequence:\n  - {event: auth_fail}\n  - {event: auth_success}\n";
  // Rules see each event in order, so a rule listed before the one that completes on the event has
  // already advanced on it. Rules listed after it do not see the event at all. Rules without type
  // "correlation", with an empty sequence, or with a sequence that is not a list are skipped.
  run_scenarios({
      {"the first rule to complete hides the event from later rules",
       {rule("first", two_step), rule("second", two_step)},
       // Had "second" seen the first success, its chain would be gone and the next
       // success would give nothing.
       {{0, "auth_fail"}, {1, "auth_success", "first/2"}, {2, "auth_success", "second/2"}}},
      {"earlier rules still advance on the event a later rule completes on",
       {rule("slow", "sequence:\n  - {event: auth_fail, count: 2}\n"), rule("fast", "sequence:\n  - {event: auth_fail}\n")},
       {{0, "auth_fail", "fast/1"}, {1, "auth_fail", "slow/2"}}},
      {"rules of another type and rules without stages are passed over",
       {nlohmann::json{{"rule_id", "regular"}, {"sequence", {{{"event", "auth_fail"}}}}},
        nlohmann::json{{"rule_id", "empty"}, {"type", "correlation"}, {"sequence", nlohmann::json::array()}},
        nlohmann::json{{"rule_id", "not_a_list"}, {"type", "correlation"}, {"sequence", "auth_fail"}},
        rule("kept", "sequence:\n  - {event: auth_fail}\n")},
       {{0, "auth_fail", "kept/1"}}},
  });
}

// The rules count an IPv6 source by its prefix key; so must the chains, or an attacker who
// spreads a chain over the addresses of one /64 never completes it.
TEST(CorrelationEngine, ChainsAreKeptPerSourceKeyAsTheRulesCountSources) {
  const std::vector<nlohmann::json> brute = {rule("brute", BRUTE_THEN_LOGIN)};
  // Five failures from different addresses in 2001:db8:1:2::/64, one of them with nonzero bits in
  // its last 64, then a success from success_from at 10 s.
  const auto spread = [](std::string_view success_from) {
    std::vector<Step> steps;
    static const std::string_view FAILS[] = {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2:ffff::3",
                                             "2001:db8:1:2::4", "2001:db8:1:2::5"};
    for (int i = 0; i < 5; ++i) steps.push_back({1.0 + i, "auth_fail", "", FAILS[i]});
    steps.push_back({10, "auth_success", "", success_from});
    return steps;
  };
  // At prefix 64, a success from any address in the same /64 completes the chain.
  auto completed = spread("2001:db8:1:2::99");
  completed.back().want = "brute/6";
  auto mapped = join({repeat(5, 1, 1, "auth_fail", "::ffff:203.0.113.5"), {{10, "auth_success", "brute/6", IP}}});
  // Only the first and last rows match. The next /64, whole-address keys at 0 or 128, and distinct
  // IPv4 addresses each give a success another key.
  run_scenarios({
      {"spread over one /64", brute, completed, 64},
      {"success from the next /64", brute, spread("2001:db8:1:3::1"), 64},
      {"keyed by address", brute, spread("2001:db8:1:2::99"), 0},
      {"whole addresses at 128", brute, spread("2001:db8:1:2::99"), 128},
      {"IPv4 stays per address", brute,
       join({repeat(5, 1, 1, "auth_fail", "203.0.113.1"), {{10, "auth_success", "", "203.0.113.2"}}}), 64},
      {"an IPv4-mapped address is its IPv4 source", brute, mapped, 64},
  });
}

TEST(CorrelationEngine, MatchCarriesTheChain) {
  CorrelationEngine engine({rule("brute", BRUTE_THEN_LOGIN)}, at(0));
  std::vector<SecurityEvent> sent;
  for (int i = 0; i < 5; ++i) {
    // Each event carries a different user, so comparing events checks that the chain kept exactly
    // these six, in order.
    SecurityEvent e = event("auth_fail", IP, fmt::format("user{}", i));
    sent.push_back(e);
    ASSERT_FALSE(engine.process(e, at(10 + i * 0.5)));
  }
  sent.push_back(event("auth_success", IP));
  // 42.7 s between the first failure and the success gives duration_seconds 42, and the 24h ttl
  // becomes 86400.
  const std::optional<CorrelationMatch> match = engine.process(sent.back(), at(10 + 42.7));
  ASSERT_TRUE(match);
  EXPECT_EQ(*match, (CorrelationMatch{.rule_id = "brute",
                                      .severity = "high",
                                      .events = sent,
                                      .action = "block",
                                      .explanation = "Correlation matched (6 events)",
                                      .captures = {{"attacker", std::string(IP)}},
                                      .duration_seconds = 42,
                                      .ttl_seconds = 86400}));
  // A completed chain is removed.
  EXPECT_EQ(engine.chain_count(), 0U);
}

TEST(CorrelationEngine, RuleMappingDefaults) {
  struct Case {
    std::string_view name;
    nlohmann::json mapping;
    std::string action;
    std::uint32_t ttl;
  };
  const nlohmann::json seq = {{{"event", "auth_fail"}}};
  // A missing action becomes "alert" and a missing ttl 1800 s. ttl text with a unit reads as
  // seconds ("7200s" and "2h" both give 7200), unparsable ttl gives 0, and priority has no effect.
  const std::vector<Case> cases = {
      {"no action, no ttl", {{"rule_id", "r"}, {"type", "correlation"}, {"sequence", seq}}, "alert", 1800},
      {"ttl text", {{"rule_id", "r"}, {"type", "correlation"}, {"sequence", seq}, {"action", "log"}, {"ttl", "7200s"}},
       "log", 7200},
      {"unparsable ttl", {{"rule_id", "r"}, {"type", "correlation"}, {"sequence", seq}, {"ttl", "later"}}, "alert", 0},
      {"priority has no effect",
       {{"rule_id", "r"}, {"type", "correlation"}, {"sequence", seq}, {"ttl", "2h"}, {"priority", 99}}, "alert", 7200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CorrelationEngine engine({c.mapping}, at(0));
    // The single stage means the first auth_fail completes the rule.
    const std::optional<CorrelationMatch> match = engine.process(event("auth_fail", IP), at(1));
    ASSERT_TRUE(match);
    EXPECT_EQ(match->action, c.action);
    EXPECT_EQ(match->ttl_seconds, c.ttl);
  }
}

TEST(CorrelationEngine, EventWithoutAddressIsTrackedAsUnknown) {
  CorrelationEngine engine({rule("r", "sequence:\n  - {event: auth_fail}\n  - {event: auth_success}\n")}, at(0));
  // An event with an empty address is tracked under UNKNOWN_ADDRESS. A success from IP does not
  // continue that chain, but another success without an address does.
  EXPECT_FALSE(engine.process(event("auth_fail", ""), at(1)));
  // find_chain takes the rule's index and the source key.
  EXPECT_TRUE(engine.find_chain(0, UNKNOWN_ADDRESS));
  EXPECT_FALSE(engine.process(event("auth_success", IP), at(2)));
  EXPECT_TRUE(engine.process(event("auth_success", ""), at(3)));
}

TEST(CorrelationEngine, SweepRemovesChainsQuietForThirtyMinutes) {
  const nlohmann::json two_step = rule("r", "sequence:\n  - {event: auth_fail}\n  - {event: auth_success}\n");
  struct Case {
    std::string_view name;
    double quiet;
    bool kept;
  };
  // 1799.999 s of quiet keeps the chain and exactly 1800 s removes it.
  for (const Case& c : std::vector<Case>{{"just short of 1800 s", 1799.999, true}, {"exactly 1800 s", 1800, false}}) {
    SCOPED_TRACE(c.name);
    CorrelationEngine engine({two_step}, at(0));
    engine.process(event("auth_fail", IP), at(0));
    engine.process(event("auth_fail", OTHER), at(100));
    // cleanup sweeps at the given time. OTHER's chain, last fed at 100, is never old enough to go.
    engine.cleanup(at(c.quiet));
    EXPECT_EQ(engine.find_chain(0, IP).has_value(), c.kept);
    EXPECT_TRUE(engine.find_chain(0, OTHER));
    EXPECT_EQ(engine.chain_count(), c.kept ? 2U : 1U);
  }
}

TEST(CorrelationEngine, ProcessSweepsAfterMoreThanSixtyWholeSeconds) {
  const nlohmann::json two_step = rule("r", "sequence:\n  - {event: auth_fail}\n  - {event: auth_success}\n");
  {
    CorrelationEngine engine({two_step}, at(0));
    // At 60.9 the chain is already more than 1800 s quiet, so it survives there only because no
    // sweep runs. 60.9 s since the last sweep counts as 60 whole seconds, which is not more than
    // sixty.
    engine.process(event("auth_fail", IP), at(-1799));
    engine.process(event("web_scan", OTHER), at(60.9));  // 60 whole seconds: no sweep
    EXPECT_TRUE(engine.find_chain(0, IP));
    // 61 s since the last sweep is more than sixty, so this event triggers a sweep.
    engine.process(event("web_scan", OTHER), at(61));
    EXPECT_FALSE(engine.find_chain(0, IP));
    // The next one is counted from that sweep.
    engine.process(event("auth_fail", IP), at(-1700));
    // 110 is 49 s after the sweep at 61, so no sweep runs, although the chain started at -1700 is
    // 1810 s quiet.
    engine.process(event("web_scan", OTHER), at(110));
    EXPECT_TRUE(engine.find_chain(0, IP));
    // 122 is 61 s after the sweep at 61, so this event sweeps the chain.
    engine.process(event("web_scan", OTHER), at(122));
    EXPECT_FALSE(engine.find_chain(0, IP));
  }
  {
    // The maintenance sweep does not move the time of the engine's own sweep.
    CorrelationEngine engine({two_step}, at(0));
    engine.process(event("auth_fail", IP), at(-1745));
    // At 50 the chain is 1795 s quiet and stays. This cleanup leaves process's own sweep counted
    // from 0, so 61 still triggers a sweep, which removes the chain at 1806 s quiet.
    engine.cleanup(at(50));
    EXPECT_TRUE(engine.find_chain(0, IP));
    engine.process(event("web_scan", OTHER), at(61));
    EXPECT_FALSE(engine.find_chain(0, IP));
  }
}

TEST(CorrelationEngine, ChainHoldsOnlyTheEventsItsStagesTook) {
  CorrelationEngine engine(
      {rule("r", "sequence:\n  - {event: auth_fail, count: 2}\n  - {event: auth_success, count: 3, within: 60}\n")},
      at(0));
  double t = 0;
  for (int i = 0; i < 2; ++i) engine.process(event("auth_fail", IP), at(t++));
  // Neither events of the wrong type nor more of the first stage's type are kept.
  for (int i = 0; i < 1000; ++i) engine.process(event(i % 2 ? "web_scan" : "auth_fail", IP), at(t++));
  ASSERT_TRUE(engine.find_chain(0, IP));
  // Only the first stage's two events are held, and the chain waits at stage index 1.
  EXPECT_EQ(engine.find_chain(0, IP)->events.size(), 2U);
  EXPECT_EQ(engine.find_chain(0, IP)->stage, 1U);
  engine.process(event("auth_success", IP), at(t++));
  engine.process(event("auth_success", IP), at(t++));
  const std::optional<CorrelationMatch> match = engine.process(event("auth_success", IP), at(t++));
  ASSERT_TRUE(match);
  // Two failures plus three successes.
  EXPECT_EQ(match->events.size(), 5U);
}

TEST(CorrelationEngine, ChainCapEvictsTheChainWithTheOldestLastEvent) {
  test::LogCapture logs;
  const nlohmann::json two_step = rule("r", "sequence:\n  - {event: auth_fail, count: 3}\n  - {event: auth_success}\n");
  const nlohmann::json other = rule("o", "sequence:\n  - {event: web_scan}\n  - {event: auth_success}\n");
  // The cap of 3 counts the chains of both rules together.
  CorrelationEngine engine({two_step, other}, at(0), 3);
  engine.process(event("auth_fail", "192.0.2.1"), at(0));
  engine.process(event("web_scan", "192.0.2.2"), at(1));  // the cap counts every rule's chains
  engine.process(event("auth_fail", "192.0.2.3"), at(2));
  // This updates the existing chain for .1 rather than adding one. Last events are now .2 at 1, .3
  // at 2 and .1 at 3.
  engine.process(event("auth_fail", "192.0.2.1"), at(3));  // .1 is now the most recent
  EXPECT_TRUE(logs.take().empty());

  // A fourth source evicts .2, whose last event is oldest, not .1, whose chain started first. The
  // warning is logged at once.
  engine.process(event("auth_fail", "192.0.2.4"), at(4));
  EXPECT_EQ(engine.chain_count(), 3U);
  EXPECT_FALSE(engine.find_chain(1, "192.0.2.2"));
  // .1's chain survives with its second failure counted.
  EXPECT_EQ(engine.find_chain(0, "192.0.2.1")->stage_count, 2U);
  EXPECT_EQ(logs.take(), std::vector<std::string>{
                             "WARN Correlation chain limit 3 reached: 1 chains with the oldest last event evicted"});

  // Within the minute evictions go on without a line; the next line counts them all.
  engine.process(event("auth_fail", "192.0.2.5"), at(30));
  engine.process(event("auth_fail", "192.0.2.6"), at(63.9));
  EXPECT_TRUE(logs.take().empty());
  EXPECT_FALSE(engine.find_chain(0, "192.0.2.3"));
  EXPECT_FALSE(engine.find_chain(0, "192.0.2.1"));
  // At 64, 60 s after the last warning, a line is logged again. Its count includes .4, evicted
  // now, with .3 and .1.
  engine.process(event("auth_fail", "192.0.2.7"), at(64));
  EXPECT_EQ(logs.take(), std::vector<std::string>{
                             "WARN Correlation chain limit 3 reached: 3 chains with the oldest last event evicted"});
  // evicted_total counts every eviction: one at first, three more later.
  EXPECT_EQ(engine.evicted_total(), 4U);
  EXPECT_EQ(engine.chain_count(), 3U);

  // A flood of new addresses never takes the engine past its cap.
  for (int i = 0; i < 2000; ++i) {
    engine.process(event("auth_fail", fmt::format("2001:db8::{:x}", i)), at(100 + i * 0.001));
    ASSERT_LE(engine.chain_count(), 3U);
  }
}

TEST(CorrelationEngine, CapOfZeroKeepsNoChains) {
  CorrelationEngine engine({rule("two", "sequence:\n  - {event: auth_fail}\n  - {event: auth_success}\n"),
                            rule("one", "sequence:\n  - {event: auth_success}\n")},
                           at(0), 0);
  // With a cap of 0 no chain is kept, so the two-stage rule never advances.
  EXPECT_FALSE(engine.process(event("auth_fail", IP), at(0)));
  EXPECT_EQ(engine.chain_count(), 0U);
  // A single-stage rule still matches without keeping a chain.
  const std::optional<CorrelationMatch> match = engine.process(event("auth_success", IP), at(1));
  ASSERT_TRUE(match);
  EXPECT_EQ(match->rule_id, "one");
}

}  // namespace
}  // namespace quellis
