/*
 * Checks how correlation rule files become an engine, and how a match becomes an audit record and
 * a firewall decision. The fixture writes YAML files into a temporary directory that a RuleSet
 * reads. load_and_build mirrors start-up and reload: it calls load, then make_correlation_engine
 * with the fixture's CorrelationConfig, at(0) and 64, the prefix length whose /64 chain key
 * ConfiguredPrefixReachesTheEngine looks up. The tests expect a null engine when correlation is
 * switched off or no enabled correlation rule is left, and each rebuild to reflect only the files
 * as they stand, with no chains from the engine it replaces.
 */
#include "correlation/correlation_rules.hpp"

#include <gtest/gtest.h>

#include "correlation_test_support.hpp"
#include "support/temp_dir.hpp"

namespace quellis {
namespace {

using test::at;
using test::event;

constexpr std::string_view IP = "203.0.113.5";

// Text of a correlation rule whose sequence is one auth_success stage. `extra` is appended after
// the sequence as top-level keys, so it must end with a newline. An empty `extra` still gives a
// rule that counts as enabled, as the "one enabled of two" case relies on.
std::string rule_file(std::string_view id, std::string_view extra) {
  return "rule_id: " + std::string(id) +
         "\ntype: correlation\nsequence:\n  - {event: auth_success}\n" + std::string(extra);
}

class CorrelationRules : public ::testing::Test {
 protected:
  void write(std::string_view name, std::string_view text) { dir.write(name, text); }
  // What the daemon does at start-up and on SIGHUP: load the directory, then build.
  std::unique_ptr<CorrelationEngine> load_and_build() {
    // Rereads the directory, so files written or rewritten since the last load take effect here.
    rules.load();
    return make_correlation_engine(config, rules, at(0), 64);
  }

  test::TempDir dir;
  // Built from dir.path(), so dir must stay declared above it: members are constructed in
  // declaration order.
  RuleSet rules{dir.path()};
  CorrelationConfig config;
};

// Only enabled rules of type correlation are expected, in load order: b from 10-b comes before a
// from 30-a, although a sorts first by id. Action and ttl, whether given at the top level or under
// `then`, come out as top-level keys. The ttl becomes whole seconds as text (2h gives 7200s, 5m
// gives 300s), and priority is not carried.
TEST_F(CorrelationRules, MappingsOfTheEnabledRulesInLoadOrder) {
  write("10-b.yaml", rule_file("b", "action: block\nttl: 2h\npriority: 70\n"));
  write("20-off.yaml", rule_file("off", "enabled: false\n"));
  write("30-a.yaml", rule_file("a", "then: {action: log, ttl: 5m}\n"));
  write("40-regular.yaml",
        "rule_id: regular\nwhen: {events: [auth_fail]}\nmatch: {threshold: 5}\nthen: {action: block}\n");
  rules.load();
  const nlohmann::json stage = {{"event", "auth_success"}};
  EXPECT_EQ(build_correlation_rules(rules),
            (std::vector<nlohmann::json>{
                {{"rule_id", "b"}, {"type", "correlation"}, {"sequence", {stage}}, {"action", "block"}, {"ttl", "7200s"}},
                {{"rule_id", "a"}, {"type", "correlation"}, {"sequence", {stage}}, {"action", "log"}, {"ttl", "300s"}},
            }));
}

TEST_F(CorrelationRules, EngineOnlyWhenEnabledAndRulesExist) {
  struct Case {
    std::string_view name;
    bool enabled;
    std::vector<std::pair<std::string, std::string>> files;
    std::size_t want_rules;  // 0: no engine
  };
  // want_rules 0 stands for a null engine, which the count below reads as zero rules.
  const std::vector<Case> cases = {
      {"no rules", true, {}, 0},
      {"only disabled rules", true, {{"a.yaml", rule_file("a", "enabled: false\n")}}, 0},
      {"correlation switched off", false, {{"a.yaml", rule_file("a", "")}}, 0},
      {"one enabled of two", true, {{"a.yaml", rule_file("a", "")}, {"b.yaml", rule_file("b", "enabled: false\n")}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory and RuleSet, so no file of one case is seen by another.
    test::TempDir d;
    for (const auto& [name, text] : c.files) d.write(name, text);
    RuleSet set(d.path());
    set.load();
    CorrelationConfig cfg;
    cfg.enabled = c.enabled;
    const auto engine = make_correlation_engine(cfg, set, at(0), 64);
    EXPECT_EQ(engine ? engine->rule_count() : 0U, c.want_rules);
  }
}

// The first of the two stages matches, so process returns no match. It still opens one chain for
// rule 0, keyed by the event's /64 network, 2001:db8:1:2::/64, rather than by its full address.
TEST_F(CorrelationRules, ConfiguredPrefixReachesTheEngine) {
  write("a.yaml", "rule_id: two\ntype: correlation\nsequence:\n  - {event: auth_fail}\n"
                  "  - {event: auth_success}\n");
  const auto engine = load_and_build();
  ASSERT_TRUE(engine);
  EXPECT_FALSE(engine->process(event("auth_fail", "2001:db8:1:2::5"), at(1)));
  EXPECT_TRUE(engine->find_chain(0, "2001:db8:1:2::/64"));
  EXPECT_EQ(engine->chain_count(), 1U);
}

TEST_F(CorrelationRules, ConfiguredCapReachesTheEngine) {
  write("a.yaml", rule_file("a", ""));
  config.max_chains = 42;
  EXPECT_EQ(load_and_build()->max_chains(), 42U);
}

// Two builds from the same files must give the same ttl. The one-stage rule matches on a single
// auth_success, and 2h must come through as 7200 seconds after each load.
TEST_F(CorrelationRules, RebuildKeepsTheRuleTtl) {
  write("a.yaml", rule_file("a", "action: block\nttl: 2h\n"));
  for (int build = 0; build < 2; ++build) {  // start-up, then a SIGHUP
    SCOPED_TRACE(build);
    const auto engine = load_and_build();
    ASSERT_TRUE(engine);
    const std::optional<CorrelationMatch> match = engine->process(event("auth_success", IP), at(1));
    ASSERT_TRUE(match);
    EXPECT_EQ(match->ttl_seconds, 7200U);
  }
}

TEST_F(CorrelationRules, RebuildFollowsEnablingAndDisabling) {
  // Started without rules: no engine.
  auto engine = load_and_build();
  EXPECT_FALSE(engine);

  // A SIGHUP that finds an enabled rule builds one.
  write("a.yaml", rule_file("a", ""));
  write("b.yaml", "rule_id: b\ntype: correlation\nsequence:\n  - {event: auth_fail}\n  - {event: auth_success}\n");
  engine = load_and_build();
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->rule_count(), 2U);
  // Only b starts with auth_fail; a's single stage needs auth_success, so this event opens exactly
  // one chain.
  engine->process(event("auth_fail", IP), at(1));
  EXPECT_EQ(engine->chain_count(), 1U);

  // Disabling one: the rebuilt engine holds the other only, and no chains.
  write("a.yaml", rule_file("a", "enabled: false\n"));
  // The rebuilt engine starts empty, so the chain opened above is gone even though b is unchanged.
  engine = load_and_build();
  ASSERT_TRUE(engine);
  ASSERT_EQ(engine->rule_count(), 1U);
  EXPECT_EQ(engine->rules()[0].rule_id, "b");
  EXPECT_EQ(engine->chain_count(), 0U);

  // Disabling the last one: nothing is left to match or to hold chains.
  write("b.yaml", "rule_id: b\nenabled: false\ntype: correlation\nsequence:\n  - {event: auth_fail}\n");
  engine = load_and_build();
  EXPECT_FALSE(engine);
}

// The audit record takes events_count from the size of events and carries duration_seconds but not
// the ttl. The decision carries the ttl and evidence holding the event count. A "block" action is
// reported with severity "high".
TEST(CorrelationMatchHandling, AuditRecordAndDecision) {
  CorrelationMatch match;
  match.rule_id = "brute";
  match.events = {event("auth_fail", IP), event("auth_success", IP)};
  match.action = "block";
  match.explanation = "Correlation matched (2 events)";
  match.duration_seconds = 42;
  match.ttl_seconds = 7200;
  EXPECT_EQ(correlation_audit_record(match, IP), (nlohmann::json{{"type", "correlation_match"},
                                                                 {"rule", "brute"},
                                                                 {"ip", IP},
                                                                 {"action", "block"},
                                                                 {"severity", "high"},
                                                                 {"events_count", 2},
                                                                 {"duration_seconds", 42},
                                                                 {"explanation", "Correlation matched (2 events)"}}));
  EXPECT_EQ(correlation_decision(match, IP),
            (Decision{"block", std::string(IP), "brute", 7200, {{"correlation", true}, {"events", 2}}}));

  // Actuation reads the ttl as signed 32-bit: a larger one must not turn negative.
  match.ttl_seconds = 4'000'000'000U;
  EXPECT_EQ(correlation_decision(match, IP).ttl_seconds, 2147483647U);
}

}  // namespace
}  // namespace quellis
