#pragma once
// The one place that turns YAML text into a tree. Every YAML file the program reads (the
// configuration, rule files, circuit_breaker.yaml, the egress policy) goes through here, so
// that the hazards of the format are handled once: aliases are expanded into copies (an
// alias naming an enclosing anchor, a cycle, is refused instead of building a graph that a
// walk would follow forever), the depth and the expanded size are bounded, and yaml-cpp's
// exceptions never leave this file.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quellis {

/// Deeper nesting than any file of ours needs; bounds every recursive walk of the tree.
inline constexpr std::size_t YAML_MAX_DEPTH = 64;
/// Most nodes a document may expand to, aliases counted at their full size (a few hundred
/// bytes of aliases can otherwise stand for an exponential tree).
inline constexpr std::size_t YAML_MAX_NODES = 100'000;

struct YamlEntry;

/// One node of a parsed document. The tree owns its children and is at most
/// YAML_MAX_DEPTH deep.
struct YamlNode {
  enum class Kind { Null, Scalar, Sequence, Map };

  Kind kind = Kind::Null;
  /// The scalar's text, valid UTF-8.
  std::string text;
  /// "?" for a plain scalar without a tag, "!" for a quoted one, else the resolved tag.
  std::string tag;
  /// 1-based position in the text; an alias's copy keeps the anchored node's position.
  std::size_t line = 0;
  std::size_t column = 0;
  std::vector<YamlNode> items;     // Sequence
  std::vector<YamlEntry> entries;  // Map, in the order written (duplicates kept)

  bool is_null() const { return kind == Kind::Null; }
  bool is_scalar() const { return kind == Kind::Scalar; }
  bool is_sequence() const { return kind == Kind::Sequence; }
  bool is_map() const { return kind == Kind::Map; }
  /// A scalar written without quotes or tag: only such a scalar can be a number or a boolean.
  bool is_plain() const { return kind == Kind::Scalar && tag == "?"; }

  /// The value of the first entry whose key is the scalar `key`; nullptr when absent or
  /// when this is not a mapping.
  const YamlNode* find(std::string_view key) const;
};

struct YamlEntry {
  YamlNode key;
  YamlNode value;
};

/// Parses `text` as at most one YAML document. No document (empty text, comments only)
/// gives nullopt. Fails, with `name` and the line in the message, on a syntax error,
/// bytes that are not UTF-8, more than one document, an alias to an enclosing anchor,
/// nesting deeper than YAML_MAX_DEPTH or more than YAML_MAX_NODES nodes.
Result<std::optional<YamlNode>> parse_yaml_document(std::string_view text, std::string_view name);

/// "a sequence", "a mapping", "text", "null": for messages.
std::string_view yaml_kind_name(const YamlNode& node);

// Scalar readings by the YAML 1.2 core schema. Each takes a plain scalar only (a quoted
// "5" is text), refuses anything it does not read whole, and never falls back to a default.

/// true/True/TRUE, false/False/FALSE.
std::optional<bool> yaml_bool(const YamlNode& node);
/// Decimal digits with an optional "+", within range.
std::optional<std::uint64_t> yaml_u64(const YamlNode& node);
std::optional<std::uint32_t> yaml_u32(const YamlNode& node);
/// Decimal digits with an optional sign, within range.
std::optional<std::int64_t> yaml_i64(const YamlNode& node);
std::optional<std::int32_t> yaml_i32(const YamlNode& node);
/// A core-schema float or integer (".inf", ".nan" included).
std::optional<double> yaml_f64(const YamlNode& node);

}  // namespace quellis
