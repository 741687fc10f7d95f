/*
 * Tests parse_yaml_document and the readers yaml_u32, yaml_i32 and yaml_bool. The first test feeds
 * hostile or malformed text and compares the exact error message. The second walks a parsed tree
 * for kinds, lines, alias copies and escape handling. The third checks that each scalar reader
 * returns a value only for the forms it accepts. A parse result holds either an error or an
 * optional root, so text with no document parses without error but gives no root.
 */
#include "common/yaml_doc.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quellis {
namespace {

// Builds a flow sequence nested depth levels deep, e.g. depth 3 gives "[[[]]]". It is used exactly
// at YAML_MAX_DEPTH and one level past it.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(YamlDocument, HostileShapesAreRefusedWithFileAndLine) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // the whole error message
  };
  const Case cases[] = {
      // The rule file the fuzzer found: the alias on line 4 names the mapping that holds
      // it. Walking the node graph yaml-cpp builds for it never ends.
      {"alias to an enclosing anchor",
       "vulJ_ilJ_idl,hen:\n  &ctithen:\n  &hectionlb dl,hen:\n  *ctithen:\n  &helb ",
       "f.yaml:4: alias refers to an enclosing anchor (a cycle)"},
      {"alias to its own sequence", "a: &s [1, *s]\n", "f.yaml:1: alias refers to an enclosing anchor (a cycle)"},
      {"nested past the bound", nested(YAML_MAX_DEPTH + 1), "f.yaml:1: nested deeper than 64 levels"},
      {"alias bomb",
       "a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
       "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\n",
       "f.yaml:5: document too large (more than 100000 nodes)"},
      {"unknown alias", "a: *nothing\n", "f.yaml:1: the referenced anchor is not defined"},
      {"two documents", "a: 1\n---\nb: 2\n", "f.yaml: holds more than one YAML document"},
      {"bytes that are not UTF-8", "a: \xff\n", "f.yaml: not valid UTF-8 text"},
      {"syntax error", "a: [1\n", "f.yaml:2: end of sequence flow not found"},
  };
  // SCOPED_TRACE names the failing case, since every case runs in this one loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_yaml_document(c.text, "f.yaml");
    // ASSERT ends this case before error() could be read from a successful result.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.want);
  }
}

TEST(YamlDocument, TreeKeepsKindsTagsLinesAndCopiesAliases) {
  // Empty text and comment-only text both succeed, but the inner optional holds no root.
  EXPECT_FALSE(parse_yaml_document("", "f.yaml")->has_value());
  EXPECT_FALSE(parse_yaml_document("# only a comment\n", "f.yaml")->has_value());
  // Exactly YAML_MAX_DEPTH levels is accepted, so the depth bound is inclusive.
  ASSERT_TRUE(parse_yaml_document(nested(YAML_MAX_DEPTH), "f.yaml").has_value());

  // b is an alias of the anchored mapping under a, c is null, d holds a plain scalar with a
  // backslash, and e is a double-quoted scalar with a \N escape.
  const auto doc = parse_yaml_document("a: &x {n: 5, q: \"5\"}\nb: *x\nc: ~\nd: [x\\_y]\ne: \"x\\Ny\"\n", "f.yaml");
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  // Two dereferences: one through the result, one through the optional root.
  const YamlNode& root = **doc;
  ASSERT_TRUE(root.is_map());
  ASSERT_EQ(root.entries.size(), 5u);
  const YamlNode* b = root.find("b");
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(b->is_map());
  EXPECT_EQ(b->line, 1u);  // the copy keeps the anchored node's position
  EXPECT_EQ(yaml_u32(*b->find("n")), 5u);
  EXPECT_FALSE(yaml_u32(*b->find("q")).has_value());  // quoted: text
  EXPECT_TRUE(root.find("c")->is_null());
  EXPECT_EQ(root.find("d")->items.at(0).text, "x\\_y");  // plain: no escapes
  EXPECT_EQ(root.find("e")->text, "x\u0085y");          // written back as UTF-8
  EXPECT_EQ(root.find("e")->line, 5u);
  // A missing key gives nullptr rather than an error.
  EXPECT_EQ(root.find("zz"), nullptr);
}

TEST(YamlDocument, ScalarReadingsNeverGuess) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> u32;
    std::optional<std::int32_t> i32;
    std::optional<bool> flag;
  };
  // Only decimal digits with an optional leading + read as numbers. "-1" fits i32 but not u32,
  // 4294967295 is the u32 maximum, and one more fails both readers. Fractions, hex and quoted
  // digits fail all three. True and FALSE read as booleans, while yes and quoted 'true' do not.
  const Case cases[] = {
      {"5", 5u, 5, std::nullopt},
      {"+7", 7u, 7, std::nullopt},
      {"-1", std::nullopt, -1, std::nullopt},
      {"4294967295", 4294967295u, std::nullopt, std::nullopt},
      {"4294967296", std::nullopt, std::nullopt, std::nullopt},
      {"2.5", std::nullopt, std::nullopt, std::nullopt},
      {"five", std::nullopt, std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt, std::nullopt},
      {"\"5\"", std::nullopt, std::nullopt, std::nullopt},
      {"True", std::nullopt, std::nullopt, true},
      {"FALSE", std::nullopt, std::nullopt, false},
      {"yes", std::nullopt, std::nullopt, std::nullopt},
      {"'true'", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto doc = parse_yaml_document(c.text, "f.yaml");
    // Both layers must hold: the parse succeeded and a root exists.
    ASSERT_TRUE(doc.has_value() && doc->has_value());
    EXPECT_EQ(yaml_u32(**doc), c.u32);
    EXPECT_EQ(yaml_i32(**doc), c.i32);
    EXPECT_EQ(yaml_bool(**doc), c.flag);
  }
}

}  // namespace
}  // namespace quellis
