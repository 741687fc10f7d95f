/*
 * Tests how rule files are read. parse_rule_yaml turns a file's text into a parsed rule, or into
 * an error naming the file, the line and the key path. build_rule or build_correlation_rule then
 * makes the rule, and is_correlation says which of the two applies. Table tests cover how values
 * are read, including defaults, durations, escapes and aliases. Many rows are files that must fail
 * with a given part of the message, down to an alias nest too large to expand and an alias cycle.
 * rule_from chains parsing and building for regular rules.
 */
#include "rule_loader/rule_yaml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quellis {
namespace {

// The 71-byte rule file that crashed the loader, as the fuzzer wrote it.
constexpr std::string_view ISSUE_CYCLE_INPUT =
    "dnVsSl9pbEpfaWRsLGhlbjoKICAmY3RpdGhlbjoKICAmaGVjdGlvbmxiIGRsLGhlbjoKICAqY3RpdGhlbjoKICAmaGVsYiA=";

// Each character adds its 6-bit index to an accumulator. Whenever 8 or more bits are pending, the
// top 8 leave as one byte, and '=' ends the input. For example, "TQ" gives 19 and 16, the bits
// 010011 010000, and after 12 bits it emits 01001101, which is 0x4D.
std::string base64_decode(std::string_view text) {
  constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    // Older bits shifting out of the 32-bit value do no harm, because only the low count + 6 bits
    // are read afterwards.
    bits = (bits << 6) | static_cast<std::uint32_t>(ALPHABET.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// Builds the match and then lines for a row whose when line is written by the caller.
std::string body_tail(std::string_view match, std::string_view then) {
  return fmt::format("match: {}\nthen: {}\n", match, then);
}

Rule rule_from(std::string_view text) {
  const auto yaml = parse_rule_yaml(text, "test.yaml");
  EXPECT_TRUE(yaml.has_value()) << (yaml ? "" : yaml.error().message);
  // On a failed parse, the EXPECT above records the parser's message and Rule{} is returned, so
  // the caller's comparison fails too instead of reading an empty expected value.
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
)");
  // Going by these values, the compared fields are rule_id, events, action, priority, threshold,
  // window and ttl seconds, and enabled. explain, conditions and modifiers are accepted but take
  // no part in the comparison.
  EXPECT_EQ(full, (Rule{"ssh_bruteforce", {"auth_fail", "invalid_user"}, "block", 100, 5, 300,
                        3600, true}));

  // What a regular rule needs, and nothing more: the window and ttl take their defaults.
  constexpr std::string_view minimal =
      "rule_id: lonely\nwhen: {events: [auth_fail]}\nmatch: {threshold: 5}\nthen: {action: block}\n";
  const Rule bare = rule_from(minimal);
  // The start and end markers around a single document change nothing in the result.
  EXPECT_EQ(rule_from("---\n" + std::string(minimal) + "...\n"), bare);
  // The defaults shown are priority 50, a 60-second window, a 1800-second ttl and enabled true.
  EXPECT_EQ(bare, (Rule{"lonely", {"auth_fail"}, "block", 50, 5, 60, 1800, true}));
}

TEST(RuleYaml, ValueInterpretation) {
  struct Case {
    std::string name;
    std::string body;  // appended to "rule_id: r\n"
    Rule want;
  };
  const auto r = [](auto&&... change) {
    // This base matches what the three default clauses W, M and T build. Each lambda then changes
    // it in turn through the fold over the comma operator.
    Rule x{"r", {"auth_fail"}, "block", 50, 5, 60, 1800, true};
    (change(x), ...);
    return x;
  };
  // Each body gives the three clauses; "rule_id: r" is put in front.
  const auto body = [](std::string_view when, std::string_view match, std::string_view then) {
    return fmt::format("when: {}\nmatch: {}\nthen: {}\n", when, match, then);
  };
  constexpr std::string_view W = "{events: [auth_fail]}";
  constexpr std::string_view M = "{threshold: 5}";
  constexpr std::string_view T = "{action: block}";
  // Of a threshold mapping only value is used. A bare window of 90 is read as 90 seconds, while a
  // bare stage within is refused further down. A null window keeps 60. In the alias row,
  // conditions reuse the events list.
  const Case cases[] = {
      {"threshold mapping with value", body(W, "{threshold: {value: 3, expression: 'x > 3'}}", T),
       r([](Rule& x) { x.threshold = 3; })},
      {"threshold 0", body(W, "{threshold: 0}", T), r([](Rule& x) { x.threshold = 0; })},
      {"largest threshold", body(W, "{threshold: 4294967295}", T),
       r([](Rule& x) { x.threshold = 4294967295u; })},
      {"window as bare number is text 90", body(W, "{threshold: 5, window: 90}", T),
       r([](Rule& x) { x.window_seconds = 90; })},
      {"window upper-case unit", body(W, "{threshold: 5, window: 10M}", T),
       r([](Rule& x) { x.window_seconds = 600; })},
      {"window null keeps the default", body(W, "{threshold: 5, window: }", T), r([](Rule&) {})},
      {"ttl 1d", body(W, M, "{action: block, ttl: 1d}"), r([](Rule& x) { x.ttl_seconds = 86400; })},
      {"ttl written as an integer", body(W, M, "{action: block, ttl: 3600}"),
       r([](Rule& x) { x.ttl_seconds = 3600; })},
      {"alert", body(W, M, "{action: alert}"), r([](Rule& x) { x.action = "alert"; })},
      {"log", body(W, M, "{action: log}"), r([](Rule& x) { x.action = "log"; })},
      {"several events", body("{events: [auth_fail, invalid_user, web_scan]}", M, T),
       r([](Rule& x) { x.events = {"auth_fail", "invalid_user", "web_scan"}; })},
      {"escapes for NEL and no-break space come out as UTF-8",
       body(W, M, T) + "explain: \"x\\Ny\\_z\\L\"\n", r([](Rule&) {})},
      {"disabled", body(W, M, T) + "enabled: false\n", r([](Rule& x) { x.enabled = false; })},
      {"negative priority", body(W, M, T) + "priority: -3\n", r([](Rule& x) { x.priority = -3; })},
      {"quoted key", body(W, M, T) + "\"priority\": 7\n", r([](Rule& x) { x.priority = 7; })},
      {"an alias to an earlier anchor is a copy", "when: {events: &e [auth_fail], conditions: *e}\n" + body_tail(M, T),
       r([](Rule&) {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each body is put after "rule_id: r" and compared whole with the expected Rule.
    EXPECT_EQ(rule_from("rule_id: r\n" + c.body), c.want);
  }
  // The explain text keeps the two escapes yaml-cpp writes as single bytes, as UTF-8.
  const auto escaped = parse_rule_yaml("rule_id: r\n" + body(W, M, T) + "explain: \"x\\Ny\\_z\\L\"\n", "e.yaml");
  ASSERT_TRUE(escaped.has_value()) << escaped.error().message;
  EXPECT_EQ(escaped->explain, "x\u0085y\u00a0z\u2028");
}

TEST(RuleYaml, FilesThatFail) {
  struct Case {
    std::string name;
    std::string text;
    std::string_view error_part;
  };
  // A sound regular rule; rows append to it or replace it.
  const std::string ok = "rule_id: a\nwhen: {events: [auth_fail]}\nmatch: {threshold: 5}\nthen: {action: block}\n";
  const Case cases[] = {
      {"empty", "", "file.yaml: holds no YAML document"},
      {"comments only", "# nothing\n", "no YAML document"},
      {"two documents", "rule_id: a\n---\nrule_id: b\n", "more than one YAML document"},
      {"stray comma at the top", ",\nrule_id: a\n", "file.yaml"},
      {"not a mapping", "- rule_id: a\n", "expected a mapping"},
      {"missing rule_id", "priority: 1\n", "rule_id: required key is missing"},
      {"null rule_id", "rule_id: ~\n", "rule_id: required key is missing"},
      {"syntax error", "rule_id: [a\n", "file.yaml:"},
      {"duplicate top-level key", ok + "priority: 1\npriority: 2\n",
       "file.yaml:6: priority: given twice (first at line 5)"},
      {"duplicate clause key", "rule_id: a\nwhen: {events: [auth_fail]}\nthen: {action: block}\nmatch:\n  threshold: 1\n  window: 1m\n  window: 2m\n",
       "file.yaml:7: match.window: given twice"},
      {"duplicate key in a stage", "rule_id: a\ntype: correlation\nsequence:\n  - {event: auth_fail, event: auth_success}\n",
       "sequence[0].event: given twice"},
      {"unknown key", ok + "unknown_key: {whatever: [1, 2]}\n", "file.yaml:5: unknown_key: unknown key"},
      {"misspelt key", ok + "priorty: 5\n", "file.yaml:5: priorty: unknown key; did you mean priority?"},
      {"clause keys swapped", "rule_id: a\nmatch: {events: [auth_fail]}\nwhen: {threshold: 1}\nthen: {action: block}\n",
       "file.yaml:2: match.events: unknown key"},
      {"priority as text", ok + "priority: \"5\"\n", "priority: \"5\" is not a whole number"},
      {"priority fraction", ok + "priority: 1.5\n", "priority"},
      {"priority past 32 bits", ok + "priority: 2147483648\n", "priority"},
      {"enabled not a boolean", ok + "enabled: yes\n", "file.yaml:5: enabled: \"yes\" is not true or false"},
      {"rule_id a list", "rule_id: [a]\n", "rule_id: expected text, found a sequence"},
      {"events not a list", "rule_id: a\nwhen: {events: auth_fail}\nmatch: {threshold: 5}\nthen: {action: block}\n",
       "when.events: expected a list"},
      {"event item a mapping", "rule_id: a\nwhen: {events: [{a: b}]}\n", "when.events[0]"},
      {"event that does not exist", "rule_id: a\nwhen: {events: [auth_failure]}\nmatch: {threshold: 5}\nthen: {action: block}\n",
       "file.yaml:2: when.events[0]: \"auth_failure\" is not one of auth_fail, "},
      {"event as a number", "rule_id: a\nwhen: {events: [auth_fail, 12]}\nmatch: {threshold: 5}\nthen: {action: block}\n",
       "when.events[1]: \"12\" is not one of"},
      {"when a list", "rule_id: a\nwhen: [1]\n", "when: expected a mapping"},
      {"sequence a mapping", "rule_id: a\ntype: correlation\nsequence: {a: 1}\n", "sequence: expected a list"},
      {"threshold as a word", "rule_id: a\nwhen: {events: [auth_fail]}\nmatch:\n  threshold: five\nthen: {action: block}\n",
       "file.yaml:4: match.threshold: \"five\" is not a whole number"},
      {"threshold fraction", "rule_id: a\nwhen: {events: [auth_fail]}\nmatch: {threshold: 2.5}\nthen: {action: block}\n",
       "match.threshold: \"2.5\""},
      {"threshold negative", "rule_id: a\nwhen: {events: [auth_fail]}\nmatch: {threshold: -1}\nthen: {action: block}\n",
       "match.threshold: \"-1\""},
      {"threshold quoted", "rule_id: a\nwhen: {events: [auth_fail]}\nmatch: {threshold: \"7\"}\nthen: {action: block}\n",
       "match.threshold: \"7\""},
      {"threshold past 32 bits", "rule_id: a\nwhen: {events: [auth_fail]}\nmatch: {threshold: 4294967296}\nthen: {action: block}\n",
       "match.threshold"},
      {"threshold mapping without value", "rule_id: a\nwhen: {events: [auth_fail]}\nmatch: {threshold: {expression: x}}\nthen: {action: block}\n",
       "match.threshold.value: required key is missing"},
      {"threshold null", "rule_id: a\nwhen: {events: [auth_fail]}\nmatch: {threshold: ~}\nthen: {action: block}\n",
       "match.threshold: required for a regular rule"},
      {"window that is not a duration", "rule_id: a\nwhen: {events: [auth_fail]}\nmatch: {threshold: 5, window: abc}\nthen: {action: block}\n",
       "match.window: \"abc\" is not a duration"},
      {"ttl that is not a duration", ok + "ttl: 10min\n", "ttl: \"10min\" is not a duration"},
      {"action misspelt", "rule_id: a\nwhen: {events: [auth_fail]}\nmatch: {threshold: 5}\nthen:\n  action: alerts\n",
       "file.yaml:5: then.action: \"alerts\" is not one of block, alert, log; did you mean alert?"},
      {"action in capitals", "rule_id: a\nwhen: {events: [auth_fail]}\nmatch: {threshold: 5}\nthen: {action: Quarantine}\n",
       "then.action: \"Quarantine\""},
      {"no match and no then", "rule_id: a\nwhen: {events: [auth_fail]}\n",
       "file.yaml:1: match.threshold: required for a regular rule"},
      {"no then", "rule_id: a\nwhen: {events: [auth_fail]}\nmatch: {threshold: 5}\n",
       "then.action: required for a regular rule"},
      {"rule_id only", "rule_id: lonely\n", "when.events: required for a regular rule"},
      {"no events", "rule_id: a\nwhen: {events: []}\nmatch: {threshold: 5}\nthen: {action: block}\n",
       "when.events: lists no event"},
      {"type misspelt", ok + "type: Correlation\n", "type: \"Correlation\" is not one of correlation, regular; did you mean correlation?"},
      {"correlation rule without stages", "rule_id: c\ntype: correlation\n", "sequence: a correlation rule needs"},
      {"correlation rule with an empty sequence", "rule_id: c\ntype: correlation\nsequence: []\n", "sequence: a correlation rule needs"},
      {"stage of an unknown event", "rule_id: c\ntype: correlation\nsequence:\n  - event: auth_fial\n",
       "file.yaml:4: sequence[0].event: \"auth_fial\" is not one of"},
      {"stage key misspelt", "rule_id: c\ntype: correlation\nsequence:\n  - {event: auth_fail, cuont: 3}\n",
       "sequence[0].cuont: unknown key; did you mean count?"},
      {"stage count quoted", "rule_id: c\ntype: correlation\nsequence:\n  - {event: auth_fail, count: \"3\"}\n",
       "sequence[0].count: \"3\" is not a whole number"},
      {"stage within as a bare number", "rule_id: c\ntype: correlation\nsequence:\n  - {event: auth_fail, within: 600}\n",
       "sequence[0].within: write 600s or \"600\""},
      {"stage not a mapping", "rule_id: c\ntype: correlation\nsequence: [auth_fail]\n", "sequence[0]: expected a mapping"},
      {"bytes that are not UTF-8", "rule_id: a\xff\n", "not valid UTF-8"},
      {"escaped lone surrogate", "rule_id: a\nexplain: \"\\ud800\"\n", "invalid unicode"},
      {"alias bomb",
       "a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
       "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\nrule_id: a\n",
       "too large"},
      // Found by fuzzing: an alias naming the mapping that encloses it made a cyclic node
      // graph, and the recursive walk of the old loader overflowed the stack.
      {"alias to an enclosing anchor", base64_decode(ISSUE_CYCLE_INPUT), "file.yaml:4: alias refers to an enclosing anchor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_rule_yaml(c.text, "file.yaml");
    // ASSERT ends the test at the first row that parses, since error() below would otherwise be
    // read from a result that holds a value.
    ASSERT_FALSE(got.has_value());
    // The whole message is printed when the expected part is not in it.
    EXPECT_NE(got.error().message.find(c.error_part), std::string::npos)
        << c.name << ": " << got.error().message;
  }
}

// Stage values are kept as written, not converted: "10m" and "600" stay text and a null count
// stays null. A quoted within is accepted, unlike a bare number. The top-level ttl of 24h gives
// 86400.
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
    count: 2
  - event: session_opened
    within: "600"
    count: ~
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
    {"event": "auth_success", "within": "10m", "from": "$attacker", "count": 2},
    {"event": "session_opened", "within": "600", "count": null}
  ])");
  // The stored sequence is converted to JSON and compared whole, so each stage key, its null count
  // included, is checked.
  EXPECT_EQ(nlohmann::json(rule->sequence), want);

  struct Case {
    std::string name;
    std::string body;
    std::string action;
    std::uint32_t ttl;
  };
  // Action and ttl are resolved separately, each taking the top-level key, then the then mapping,
  // then the defaults alert and 1800. In the last row the action falls back to alert while the ttl
  // comes from the top level.
  const Case cases[] = {
      {"top-level action wins over then", "action: block\nthen: {action: log, ttl: 1h}\n",
       "block", 3600},
      {"then as fallback", "then: {action: log, ttl: 2h}\n", "log", 7200},
      {"neither", "", "alert", 1800},
      {"top-level ttl wins", "ttl: 5m\nthen: {ttl: 1h}\n", "alert", 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The one-stage sequence makes each row a valid correlation rule, so the body only adds action
    // and ttl keys.
    const auto y = parse_rule_yaml("rule_id: c\ntype: correlation\nsequence: [{event: auth_fail}]\n" +
                                       c.body,
                                   "c.yaml");
    ASSERT_TRUE(y.has_value()) << y.error().message;
    const auto cr = build_correlation_rule(*y);
    ASSERT_TRUE(cr.has_value());
    EXPECT_EQ(cr->action, c.action);
    EXPECT_EQ(cr->ttl_seconds, c.ttl);
  }

  // Only a rule whose type is exactly "correlation" is one.
  const auto regular = parse_rule_yaml(
      "rule_id: c\ntype: regular\nwhen: {events: [auth_fail]}\nmatch: {threshold: 1}\nthen: {action: log}\n", "c.yaml");
  ASSERT_TRUE(regular.has_value()) << regular.error().message;
  // "regular" parses as a known type but is not "correlation", so is_correlation is false.
  EXPECT_FALSE(is_correlation(*regular));
}

}  // namespace
}  // namespace quellis
