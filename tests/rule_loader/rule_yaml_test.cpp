#include "rule_loader/rule_yaml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quellis {
namespace {

Rule rule_from(std::string_view text) {
  const auto yaml = parse_rule_yaml(text, "test.yaml");
  EXPECT_TRUE(yaml.has_value()) << (yaml ? "" : yaml.error().message);
  return yaml ? build_rule(*yaml) : Rule{};
}

TEST(RuleYaml, RegularRuleFields) {
  const Rule full = rule_from(R"(
rule_id: ssh_bruteforce
priority: 100
explain: five failures in five minutes
when:
  events: [auth_fail, invalid_user]
  conditions: ["anything"]
match:
  threshold: 5
  window: 5m
  modifiers: [1, {a: b}]
then:
  action: block
  ttl: 1h
unknown_key: {whatever: [1, 2]}
)");
  EXPECT_EQ(full, (Rule{"ssh_bruteforce", {"auth_fail", "invalid_user"}, "block", 100, 5, 300,
                        3600, true}));

  const Rule bare = rule_from("rule_id: lonely\n");
  EXPECT_EQ(rule_from("---\nrule_id: lonely\n...\n"), bare);
  EXPECT_EQ(bare, (Rule{"lonely", {}, "block", 50, 5, 60, 1800, true}));
}

TEST(RuleYaml, ValueInterpretation) {
  struct Case {
    std::string name;
    std::string body;  // appended to "rule_id: r\n"
    Rule want;
  };
  const auto r = [](auto&&... change) {
    Rule x{"r", {}, "block", 50, 5, 60, 1800, true};
    (change(x), ...);
    return x;
  };
  const Case cases[] = {
      {"threshold mapping with value", "match: {threshold: {value: 3, expression: 'x > 3'}}\n",
       r([](Rule& x) { x.threshold = 3; })},
      {"threshold 0", "match: {threshold: 0}\n", r([](Rule& x) { x.threshold = 0; })},
      {"threshold fraction", "match: {threshold: 2.5}\n", r([](Rule&) {})},
      {"threshold negative", "match: {threshold: -1}\n", r([](Rule&) {})},
      {"threshold text", "match: {threshold: \"7\"}\n", r([](Rule&) {})},
      {"threshold mapping without value", "match: {threshold: {expression: x}}\n",
       r([](Rule&) {})},
      {"threshold past 32 bits", "match: {threshold: 4294967296}\n", r([](Rule&) {})},
      {"threshold null", "match: {threshold: ~}\n", r([](Rule&) {})},
      {"window as bare number is text 90", "match: {window: 90}\n",
       r([](Rule& x) { x.window_seconds = 90; })},
      {"window upper-case unit", "match: {window: 10M}\n",
       r([](Rule& x) { x.window_seconds = 600; })},
      {"window unparsable is 0", "match: {window: abc}\n",
       r([](Rule& x) { x.window_seconds = 0; })},
      {"window null keeps the default", "match: {window: }\n", r([](Rule&) {})},
      {"ttl 1d", "then: {ttl: 1d}\n", r([](Rule& x) { x.ttl_seconds = 86400; })},
      {"ttl written as an integer", "then: {ttl: 3600}\n",
       r([](Rule& x) { x.ttl_seconds = 3600; })},
      {"action as written", "then: {action: Quarantine}\n",
       r([](Rule& x) { x.action = "Quarantine"; })},
      {"escapes for NEL and no-break space come out as UTF-8",
       "then: {action: \"x\\Ny\\_z\\L\"}\n",
       r([](Rule& x) { x.action = "x\u0085y\u00a0z\u2028"; })},
      {"text key takes a boolean scalar as written", "then: {action: yes}\n",
       r([](Rule& x) { x.action = "yes"; })},
      {"event list items as written", "when: {events: [auth_fail, 12]}\n",
       r([](Rule& x) { x.events = {"auth_fail", "12"}; })},
      {"clauses swapped: keys ignored in the wrong clause",
       "match: {events: [auth_fail]}\nwhen: {threshold: 1}\n", r([](Rule&) {})},
      {"disabled", "enabled: false\n", r([](Rule& x) { x.enabled = false; })},
      {"negative priority", "priority: -3\n", r([](Rule& x) { x.priority = -3; })},
      {"quoted key", "\"priority\": 7\n", r([](Rule& x) { x.priority = 7; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rule_from("rule_id: r\n" + c.body), c.want);
  }
}

TEST(RuleYaml, FilesThatFail) {
  struct Case {
    std::string name;
    std::string text;
    std::string_view error_part;
  };
  const Case cases[] = {
      {"empty", "", "no YAML document"},
      {"comments only", "# nothing\n", "no YAML document"},
      {"two documents", "rule_id: a\n---\nrule_id: b\n", "more than one YAML document"},
      {"stray comma at the top", ",\nrule_id: a\n", "YAML document"},
      {"not a mapping", "- rule_id: a\n", "expected a mapping"},
      {"missing rule_id", "priority: 1\n", "rule_id"},
      {"null rule_id", "rule_id: ~\n", "rule_id"},
      {"syntax error", "rule_id: [a\n", "line"},
      {"duplicate top-level key", "rule_id: a\npriority: 1\npriority: 2\n",
       "duplicate key `priority` at line 3"},
      {"duplicate clause key", "rule_id: a\nmatch:\n  window: 1m\n  window: 2m\n",
       "duplicate key `window`"},
      {"duplicate key in a stage", "rule_id: a\ntype: correlation\nsequence:\n  - {event: x, event: y}\n",
       "duplicate key `event`"},
      {"duplicate unknown key", "rule_id: a\nfoo: 1\nfoo: 2\n", "duplicate key `foo`"},
      {"priority as text", "rule_id: a\npriority: \"5\"\n", "priority"},
      {"priority fraction", "rule_id: a\npriority: 1.5\n", "priority"},
      {"priority past 32 bits", "rule_id: a\npriority: 2147483648\n", "priority"},
      {"enabled not a boolean", "rule_id: a\nenabled: yes\n", "enabled"},
      {"rule_id a list", "rule_id: [a]\n", "rule_id"},
      {"events not a list", "rule_id: a\nwhen: {events: auth_fail}\n", "when.events"},
      {"event item a mapping", "rule_id: a\nwhen: {events: [{a: b}]}\n", "when.events"},
      {"when a list", "rule_id: a\nwhen: [1]\n", "when"},
      {"sequence a mapping", "rule_id: a\nsequence: {a: 1}\n", "sequence"},
      {"bytes that are not UTF-8", "rule_id: a\xff\n", "not valid UTF-8"},
      {"escaped lone surrogate", "rule_id: a\nexplain: \"\\ud800\"\n", "invalid unicode"},
      {"alias bomb",
       "a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
       "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\nrule_id: a\n",
       "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_rule_yaml(c.text, "file.yaml");
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message.find(c.error_part), std::string::npos)
        << c.name << ": " << got.error().message;
  }
}

TEST(RuleYaml, CorrelationRules) {
  const auto yaml = parse_rule_yaml(R"(
rule_id: brute_then_login
type: correlation
sequence:
  - event: auth_fail
    count: 5
    capture: {attacker: $source_ip}
  - event: auth_success
    within: 10m
    from: $attacker
    count: "600"
    flag: true
    none: ~
    big: 0x10
    real: 1.5e3
action: block
ttl: 24h
)",
                                    "c.yaml");
  ASSERT_TRUE(yaml.has_value()) << yaml.error().message;
  ASSERT_TRUE(is_correlation(*yaml));
  const auto rule = build_correlation_rule(*yaml);
  ASSERT_TRUE(rule.has_value());
  EXPECT_EQ(rule->rule_id, "brute_then_login");
  EXPECT_EQ(rule->action, "block");
  EXPECT_EQ(rule->ttl_seconds, 86400u);
  EXPECT_TRUE(rule->enabled);
  const nlohmann::json want = nlohmann::json::parse(R"([
    {"event": "auth_fail", "count": 5, "capture": {"attacker": "$source_ip"}},
    {"event": "auth_success", "within": "10m", "from": "$attacker", "count": "600",
     "flag": true, "none": null, "big": 16, "real": 1500.0}
  ])");
  EXPECT_EQ(nlohmann::json(rule->sequence), want);

  struct Case {
    std::string name;
    std::string body;
    std::string action;
    std::uint32_t ttl;
  };
  const Case cases[] = {
      {"top-level action wins over then", "action: block\nthen: {action: log, ttl: 1h}\n",
       "block", 3600},
      {"then as fallback", "then: {action: log, ttl: 2h}\n", "log", 7200},
      {"neither", "", "alert", 1800},
      {"top-level ttl wins", "ttl: 5m\nthen: {ttl: 1h}\n", "alert", 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto y = parse_rule_yaml("rule_id: c\ntype: correlation\nsequence: [{event: x}]\n" +
                                       c.body,
                                   "c.yaml");
    ASSERT_TRUE(y.has_value()) << y.error().message;
    const auto cr = build_correlation_rule(*y);
    ASSERT_TRUE(cr.has_value());
    EXPECT_EQ(cr->action, c.action);
    EXPECT_EQ(cr->ttl_seconds, c.ttl);
  }

  for (const std::string body : {"", "sequence: []\n", "sequence: ~\n"}) {
    SCOPED_TRACE(body);
    const auto y = parse_rule_yaml("rule_id: c\ntype: correlation\n" + body, "c.yaml");
    ASSERT_TRUE(y.has_value());
    EXPECT_FALSE(build_correlation_rule(*y).has_value());
  }
  // Only the exact text selects a correlation rule.
  const auto upper = parse_rule_yaml("rule_id: c\ntype: Correlation\n", "c.yaml");
  ASSERT_TRUE(upper.has_value());
  EXPECT_FALSE(is_correlation(*upper));
}

}  // namespace
}  // namespace quellis
