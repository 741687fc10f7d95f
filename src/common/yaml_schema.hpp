#pragma once
// The keys a strict YAML file may hold, declared as one table per file, and the check of a
// parsed document against it. Every strict file (config.yaml, rule files,
// circuit_breaker.yaml, the egress policy) is checked here before its reader takes values,
// so an unknown key, a word outside its set or a number that does not parse is an error
// naming the file, the line and the key, never a silent default.
//
// Adding a key: add one row to the file's table (its dotted path, its type, and for a
// closed set of words the allowed ones), then read it in the file's reader. A key present
// in the table but not yet read is accepted and has no effect.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/yaml_doc.hpp"

namespace quellis {

enum class YamlType {
  Text,       // any scalar, taken as written (`window: 90` is the text "90")
  Bool,       // true/false
  U32,        // unsigned decimal within 32 bits
  U64,
  I32,        // signed decimal within 32 bits
  I64,
  F64,
  TextList,   // a sequence of scalars
  Map,        // a mapping whose keys are the rows under this path
  MapList,    // a sequence of mappings whose keys are the rows under "path[]"
  U32OrMap,   // an unsigned 32-bit number, or a mapping of the rows under this path
  TextMap,    // a mapping of any keys to scalars
  Any,        // anything; not looked into
};

/// One allowed key. `path` is dotted from the top ("actuator.backend"); the keys of the
/// mappings in a MapList sit under "name[]" ("collectors[].source_type").
struct YamlKey {
  std::string_view path;
  YamlType type;
  /// For Text and TextList: the closed set of words; empty means any text.
  std::span<const std::string_view> words = {};
  /// Required whenever its parent mapping is present.
  bool required = false;
  /// For Text and TextList: an extra check of the text; returns what is wrong, or nullopt.
  std::optional<std::string> (*check)(std::string_view text) = nullptr;
};

/// One fault found in a file: the 1-based line (0 when unknown), the key as written
/// ("collectors[0].source_type") and what is wrong with it.
struct YamlProblem {
  std::size_t line = 0;
  std::string key;
  std::string message;
};

/// "{file}:{line}: {key}: {message}" (the line left out when unknown).
std::string format_problem(std::string_view file, const YamlProblem& problem);

/// The problems of `doc` against `keys`; empty when it conforms. Null values count as
/// absent everywhere. A document that is not a mapping is one problem. At most 20 are
/// listed, then one "and further faults, not listed".
std::vector<YamlProblem> check_yaml_schema(const YamlNode& doc, std::span<const YamlKey> keys);

/// All problems formatted, one per line, for an Error message.
std::string format_problems(std::string_view file, const std::vector<YamlProblem>& problems);

/// The closest word of `words` to `text` when one is close enough to be a likely typo
/// (differs by case only, at most two edits, or one is a prefix of the other).
std::optional<std::string_view> nearest_word(std::string_view text,
                                             std::span<const std::string_view> words);

}  // namespace quellis
