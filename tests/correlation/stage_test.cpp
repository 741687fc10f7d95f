/*
 * Checks the three steps applied to each sequence stage. compile_stage turns one sequence entry of
 * a rule mapping into a Stage; stage_matches tests an event against it using the captures gathered
 * so far; apply_captures copies event fields into those captures. Every stage is written as YAML
 * and passed through test::rule, so a quoted "3" arrives as text and a bare 3 as a number. The
 * tables pin down how each of these shapes is read.
 */
#include "correlation/stage.hpp"

#include <gtest/gtest.h>

#include "correlation_test_support.hpp"

namespace quellis {
namespace {

using test::event;
using test::rule;

// The first stage as the engine compiles it from a rule file's text.
Stage first_stage(std::string_view stage_yaml) {
  // The stage text is placed after "  - " on one line, so it must be a single flow value such as a
  // {…} mapping.
  const nlohmann::json mapping = rule("r", "sequence:\n  - " + std::string(stage_yaml) + "\n");
  return compile_stage(mapping.at("sequence").at(0));
}

// need falls back to 1 unless count is a non-negative integer; 0 and values past 32 bits are kept
// as given. within is read only from text: a bare 600 sets no limit, "600" or 10m gives 600, and
// text that does not parse gives 0.
TEST(Stage, CountAndWithinKeepTheirYamlTypes) {
  struct Case {
    std::string_view name, yaml;
    std::uint64_t need;
    std::optional<std::uint32_t> within;
  };
  const std::vector<Case> cases = {
      {"defaults", "{event: auth_fail}", 1, std::nullopt},
      {"bare count", "{count: 3}", 3, std::nullopt},
      {"quoted count is text", "{count: \"3\"}", 1, std::nullopt},
      {"zero count", "{count: 0}", 0, std::nullopt},
      {"negative count", "{count: -2}", 1, std::nullopt},
      {"fractional count", "{count: 2.5}", 1, std::nullopt},
      {"count past 32 bits", "{count: 5000000000}", 5'000'000'000ULL, std::nullopt},
      {"bare within is no limit", "{within: 600}", 1, std::nullopt},
      {"quoted within", "{within: \"600\"}", 1, 600},
      {"within with unit", "{within: 10m}", 1, 600},
      {"unparsable within is zero", "{within: soon}", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Stage stage = first_stage(c.yaml);
    EXPECT_TRUE(stage.is_mapping);
    EXPECT_EQ(stage.need, c.need);
    EXPECT_EQ(stage.within_seconds, c.within);
  }
}

// The event type must match exactly, and a stage without a text event accepts any type. from:
// $name compares the event's ip with the captured value after stripping every leading dollar. A
// name never captured sets no limit, and an empty capture matches nothing. A stage that is not a
// mapping never matches.
TEST(Stage, Matching) {
  const Captures captured = {{"attacker", "203.0.113.5"}, {"blank", ""}};
  struct Case {
    std::string_view name, yaml;
    SecurityEvent event;
    bool want;
  };
  const std::vector<Case> cases = {
      {"type equal", "{event: auth_fail}", event("auth_fail", "203.0.113.5"), true},
      {"type differs", "{event: auth_fail}", event("auth_success", "203.0.113.5"), false},
      {"type compared exactly", "{event: Auth_Fail}", event("auth_fail", "203.0.113.5"), false},
      {"no event key: any type", "{count: 2}", event("web_scan", "203.0.113.5"), true},
      {"event not text: any type", "{event: 7}", event("web_scan", "203.0.113.5"), true},
      {"from equal to captured", "{from: $attacker}", event("auth_success", "203.0.113.5"), true},
      {"from differs from captured", "{from: $attacker}", event("auth_success", "198.51.100.7"), false},
      {"from with several dollars", "{from: $$$attacker}", event("auth_success", "198.51.100.7"), false},
      {"from never captured", "{from: $nobody}", event("auth_success", "198.51.100.7"), true},
      {"from captured empty is unmatchable", "{from: $blank}", event("auth_success", "198.51.100.7"), false},
      {"not a mapping", "auth_fail", event("auth_fail", "203.0.113.5"), false},
      {"a list", "[auth_fail]", event("auth_fail", "203.0.113.5"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stage_matches(first_stage(c.yaml), c.event, captured), c.want);
  }
}

// $source_ip reads the ip, and any other $name, with any number of dollars, reads the field of
// that name; an unknown field gives empty text. Values that are not a dollar reference are
// skipped. A new value replaces the old one for the same name, and other names are kept.
TEST(Stage, CapturesTakeEventFieldsAndReplaceEarlierValues) {
  struct Case {
    std::string_view name, yaml;
    Captures before, want;
  };
  const SecurityEvent e = event("auth_fail", "203.0.113.5", "admin");
  const std::vector<Case> cases = {
      {"source_ip means ip", "{capture: {attacker: $source_ip}}", {}, {{"attacker", "203.0.113.5"}}},
      {"any field by name", "{capture: {who: $user, kind: $$type}}", {},
       {{"kind", "auth_fail"}, {"who", "admin"}}},
      {"missing field is empty text", "{capture: {port: $port}}", {}, {{"port", ""}}},
      {"not a reference is ignored", "{capture: {a: source_ip, b: 5, c: \"\"}}", {}, {}},
      {"replaces an earlier value", "{capture: {attacker: $user}}",
       {{"attacker", "198.51.100.7"}, {"other", "x"}}, {{"attacker", "admin"}, {"other", "x"}}},
      {"capture not a mapping", "{capture: $source_ip}", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a copy of the case's earlier captures shows both the replacement and that
    // other names survive.
    Captures captures = c.before;
    apply_captures(first_stage(c.yaml), e, captures);
    EXPECT_EQ(captures, c.want);
  }
}

}  // namespace
}  // namespace quellis
