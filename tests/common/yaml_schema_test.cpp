/*
 * Tests check_yaml_schema, format_problem and nearest_word against one schema, KEYS. Each YamlKey
 * names a key by a dotted path, with "items[]" standing for every element of a map list, and gives
 * its type. It may also give a set of allowed words, a required flag and an extra check. Each case
 * parses text, checks the tree against KEYS and formats every YamlProblem for "f.yaml", then
 * compares the messages in order.
 */
#include "common/yaml_schema.hpp"

#include <array>

#include <gtest/gtest.h>

namespace quellis {
namespace {

// Allowed words for mode. Problem messages list them in this order.
constexpr std::array<std::string_view, 2> MODES = {"observe", "enforce"};
// Allowed words for each item of section.colours.
constexpr std::array<std::string_view, 3> COLOURS = {"red", "green", "blue"};

// Extra check for name: nullopt accepts the text, and any returned string becomes the problem text
// after "name: ".
std::optional<std::string> no_spaces(std::string_view text) {
  if (text.find(' ') == std::string_view::npos) return std::nullopt;
  return "holds a space";
}

// Fields in order are path, type, allowed words, required flag and extra check. "limit" as
// U32OrMap takes a number or a mapping whose keys are checked as "limit.*". "extra" as Any accepts
// the nested lists and maps shown in the sound case.
const std::array KEYS = {
    YamlKey{"mode", YamlType::Text, MODES},
    YamlKey{"name", YamlType::Text, {}, true, no_spaces},
    YamlKey{"section", YamlType::Map},
    YamlKey{"section.count", YamlType::U32},
    YamlKey{"section.ratio", YamlType::F64},
    YamlKey{"section.colours", YamlType::TextList, COLOURS},
    YamlKey{"items", YamlType::MapList},
    YamlKey{"items[].on", YamlType::Bool},
    YamlKey{"limit", YamlType::U32OrMap},
    YamlKey{"limit.value", YamlType::U32, {}, true},
    YamlKey{"labels", YamlType::TextMap},
    YamlKey{"extra", YamlType::Any},
};

TEST(YamlSchema, EachFaultNamesLineAndKey) {
  struct Case {
    std::string_view name, text;
    std::vector<std::string> want;  // formatted for the file "f.yaml"
  };
  const std::vector<Case> cases = {
      {"sound", "name: a\nmode: enforce\nsection: {count: 3, ratio: 0.5, colours: [red]}\n"
                "items: [{on: true}, {}]\nlimit: {value: 2}\nlabels: {a: b}\nextra: [{x: [1]}]\n",
       {}},
      {"nulls count as absent", "name: a\nmode: ~\nsection:\nitems: ~\n", {}},
      {"word outside the set", "name: a\nmode: enforcing\n",
       {"f.yaml:2: mode: \"enforcing\" is not one of observe, enforce; did you mean enforce?"}},
      {"no close word", "name: a\nmode: zzz\n", {"f.yaml:2: mode: \"zzz\" is not one of observe, enforce"}},
      {"unknown keys at each level", "name: a\nsectoin: {}\nsection: {cuont: 1}\nitems: [{of: true}]\n",
       {"f.yaml:2: sectoin: unknown key; did you mean section?",
        "f.yaml:3: section.cuont: unknown key; did you mean count?",
        "f.yaml:4: items[0].of: unknown key; did you mean on?"}},
      {"numbers that do not parse", "name: a\nsection:\n  count: five\n  ratio: high\nlimit: -1\n",
       {"f.yaml:3: section.count: \"five\" is not a whole number from 0 to 4294967295",
        "f.yaml:4: section.ratio: \"high\" is not a number",
        "f.yaml:5: limit: \"-1\" is not a whole number from 0 to 4294967295"}},
      {"kinds", "name: [a]\nsection: 1\nitems: {on: true}\nlabels: {a: [b]}\n",
       {"f.yaml:1: name: expected text, found a sequence", "f.yaml:2: section: expected a mapping, found text",
        "f.yaml:3: items: expected a list, found a mapping", "f.yaml:4: labels.a: expected text, found a sequence"}},
      {"list items", "name: a\nsection: {colours: [red, gren, ~]}\n",
       {"f.yaml:2: section.colours[1]: \"gren\" is not one of red, green, blue; did you mean green?",
        "f.yaml:2: section.colours[2]: expected text, found null"}},
      {"required keys", "mode: observe\nlimit: {}\n",
       {"f.yaml:2: limit.value: required key is missing", "f.yaml:1: name: required key is missing"}},
      {"duplicates", "name: a\nname: b\n", {"f.yaml:2: name: given twice (first at line 1)"}},
      {"extra check", "name: a b\n", {"f.yaml:1: name: holds a space"}},
      {"control bytes are shown escaped", "name: a\nmode: \"x\\ty\"\n",
       {"f.yaml:2: mode: \"x\\x09y\" is not one of observe, enforce"}},
      {"not a mapping", "- a\n", {"f.yaml:1: (top level): expected a mapping, found a sequence"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto doc = parse_yaml_document(c.text, "f.yaml");
    // On failure the parse error is streamed, and on success the empty string keeps error() from
    // being called.
    ASSERT_TRUE(doc.has_value() && doc->has_value()) << (doc ? "" : doc.error().message);
    std::vector<std::string> got;
    // format_problem turns each problem into "f.yaml:line: path: text".
    for (const YamlProblem& p : check_yaml_schema(**doc, KEYS)) got.push_back(format_problem("f.yaml", p));
    EXPECT_EQ(got, c.want);
  }
}

TEST(YamlSchema, AFileOfFaultsIsNamedWithItsFirstTwenty) {
  std::string text = "name: a\n";
  for (int i = 0; i < 1000; ++i) text += "k" + std::to_string(i) + ": 1\n";
  const auto doc = parse_yaml_document(text, "f.yaml");
  ASSERT_TRUE(doc.has_value() && doc->has_value());
  const auto problems = check_yaml_schema(**doc, KEYS);
  ASSERT_EQ(problems.size(), 21u);
  EXPECT_EQ(format_problem("f.yaml", problems[0]), "f.yaml:2: k0: unknown key");
  EXPECT_EQ(format_problem("f.yaml", problems[20]), "f.yaml:22: k20: and further faults, not listed");
}

TEST(YamlSchema, NearestWord) {
  constexpr std::array<std::string_view, 4> WORDS = {"nftables", "iptables", "enforce", "auth_fail"};
  struct Case {
    std::string_view text;
    std::optional<std::string_view> want;
  };
  // Matching ignores letter case (NFTABLES). It finds a word from a shorter or a longer form (nft,
  // iptable, enforcing, auth_failure). It gives nothing for a word far from every candidate, for
  // the empty string and for a single letter.
  const Case cases[] = {
      {"nft", "nftables"},      {"iptable", "iptables"},    {"NFTABLES", "nftables"},
      {"enforcing", "enforce"}, {"auth_failure", "auth_fail"}, {"ipfw", std::nullopt},
      {"", std::nullopt},       {"x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(nearest_word(c.text, WORDS), c.want);
  }
}

}  // namespace
}  // namespace quellis
