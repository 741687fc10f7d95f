/*
 * Checks the egress policy and baseline readers. The built-in deny and allow sets come first. A
 * YAML file's names join those sets and its two switches replace the defaults. Faults name the
 * file, line and key. A JSON baseline maps programs to destination addresses and is written back
 * indented.
 */
#include <gtest/gtest.h>

#include "egress/egress_policy.hpp"

namespace quellis {
namespace {

TEST(EgressPolicy, BuiltInNames) {
  const EgressPolicy p = builtin_egress_policy();
  // The set sizes are pinned, so adding or dropping a built-in name must update these counts.
  EXPECT_EQ(p.deny.size(), 16u);
  EXPECT_EQ(p.allow.size(), 18u);
  EXPECT_TRUE(p.deny.contains("sshd") && p.deny.contains("postfix"));
  EXPECT_TRUE(p.allow.contains("curl") && p.allow.contains("node_exporter"));
  EXPECT_TRUE(p.container_support && p.udp_monitoring);
}

TEST(EgressPolicy, PolicyFileOnTopOfTheBuiltIns) {
  struct Case {
    std::string_view name, yaml;
    std::set<std::string> deny_added, allow_added;
    bool container_support = true, udp_monitoring = true;
  };
  // Any fault discards the whole file, including a valid udp_monitoring: false beside it, so those
  // cases expect the built-ins with both switches on. Faults include invalid YAML or UTF-8, an
  // unknown key, a null or nested entry, a quoted or unrecognised boolean, and one text where a
  // list belongs. Unquoted false, False and FALSE count as booleans; no and off do not. Scalars
  // such as 1 and true become names as written.
  const Case cases[] = {
      {"empty file", "", {}, {}},
      {"lists and switches",
       "deny_egress: [backupd, 'cron']\nallow_egress:\n  - \"ansible\"\ncontainer_support: false\n"
       "udp_monitoring: False\n",
       {"backupd", "cron"}, {"ansible"}, false, false},
      {"scalar entries are names as written", "deny_egress: [1, true, '2', x1]\n", {"1", "true", "2", "x1"}, {}},
      {"a list or null entry spoils the file", "deny_egress: [~, [a], {b: c}, x1]\nudp_monitoring: false\n", {}, {}},
      {"a single text is not a list", "deny_egress: backupd\nallow_egress: backupd\n", {}, {}},
      {"a quoted boolean is text", "container_support: 'false'\nudp_monitoring: \"false\"\n", {}, {}},
      {"other boolean spellings are not booleans", "container_support: no\nudp_monitoring: off\n", {}, {}},
      {"upper-case boolean", "udp_monitoring: FALSE\n", {}, {}, true, false},
      {"a list is not a mapping", "- deny_egress\n", {}, {}},
      {"an empty mapping", "{}\n", {}, {}},
      {"invalid YAML", "deny_egress: [backupd\ncontainer_support: false\n", {}, {}},
      {"an unknown key spoils the file", "egress_deny: [backupd]\nudp_monitoring: false\n", {}, {}},
      {"invalid UTF-8", "deny_egress: [\"b\xff\"]\nudp_monitoring: false\n", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EgressPolicy p = parse_egress_policy(c.yaml);
    // The expected sets are the built-ins joined with the case's additions, because the file only
    // adds names.
    EgressPolicy want = builtin_egress_policy();
    want.deny.insert(c.deny_added.begin(), c.deny_added.end());
    want.allow.insert(c.allow_added.begin(), c.allow_added.end());
    EXPECT_EQ(p.deny, want.deny);
    EXPECT_EQ(p.allow, want.allow);
    EXPECT_EQ(p.container_support, c.container_support);
    EXPECT_EQ(p.udp_monitoring, c.udp_monitoring);
  }
}

TEST(EgressPolicy, FaultsNameFileLineAndKey) {
  struct Case {
    std::string_view name, yaml, want;
  };
  // Messages read file:line: key: problem, with the line of the offending key (2 in the first
  // case). A near miss of a known key adds a suggestion, and a fault outside any key is reported
  // at (top level).
  const Case cases[] = {
      {"unknown key", "deny_egress: [x]\negress_deny: [backupd]\n",
       "egress.yaml:2: egress_deny: unknown key"},
      {"misspelt switch", "udp_monitor: false\n", "egress.yaml:1: udp_monitor: unknown key; did you mean udp_monitoring?"},
      {"switch as a word", "container_support: no\n", "egress.yaml:1: container_support: \"no\" is not true or false"},
      {"a single text is not a list", "deny_egress: backupd\n", "egress.yaml:1: deny_egress: expected a list, found text"},
      {"not a mapping", "- deny_egress\n", "egress.yaml:1: (top level): expected a mapping, found a sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read_egress_policy(c.yaml, "egress.yaml");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.want);
  }
}

TEST(EgressBaseline, FileContent) {
  struct Case {
    std::string_view name, json;
    EgressBaseline want;
  };
  // A repeated address in one list is kept once, and a repeated key keeps its later list. Any
  // fault, trailing text or truncation yields an empty baseline, not the part read so far.
  const Case cases[] = {
      {"programs with destinations", R"({"curl": ["1.1.1.1", "8.8.8.8", "1.1.1.1"], "backupd": []})",
       {{"curl", {"1.1.1.1", "8.8.8.8"}}, {"backupd", {}}}},
      {"the later of two equal keys wins", R"({"a": ["1.1.1.1"], "a": ["2.2.2.2"]})", {{"a", {"2.2.2.2"}}}},
      {"empty object", "{}", {}},
      {"a value that is not an array spoils all", R"({"curl": ["1.1.1.1"], "x": "2.2.2.2"})", {}},
      {"a non-text address spoils all", R"({"curl": ["1.1.1.1"], "x": [1]})", {}},
      {"not an object", R"([["curl"]])", {}},
      {"two documents", R"({"curl": []} {})", {}},
      {"half-written", R"({"curl": ["1.1.1.1"], "backupd": ["2.2.)", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_egress_baseline(c.json), c.want);
  }
}

TEST(EgressBaseline, WrittenIndentedAndReadBack) {
  const EgressBaseline b = {{"backupd", {}}, {"curl", {"1.1.1.1", "2001:db8::1"}}};
  // The output uses a two-space indent and one address per line, [] for an empty list, and no line
  // feed after the closing brace.
  EXPECT_EQ(serialize_egress_baseline(b),
            "{\n  \"backupd\": [],\n  \"curl\": [\n    \"1.1.1.1\",\n    \"2001:db8::1\"\n  ]\n}");
  EXPECT_EQ(parse_egress_baseline(serialize_egress_baseline(b)), b);
  EXPECT_EQ(serialize_egress_baseline({}), "{}");
}

}  // namespace
}  // namespace quellis
