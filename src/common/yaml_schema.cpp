/*
 * Checks a parsed YAML document against a flat table of YamlKey entries, whose paths join names
 * with dots and mark items of a list of mappings with "[]". check_yaml_schema hands the top-level
 * mapping to a Checker, which looks each key's path up in the table, checks its value by the
 * declared type, and recurses into nested mappings; afterwards it reports required keys that are
 * absent or null. Faults are collected with their lines rather than stopping at the first, up to a
 * cap. Unknown keys and words outside an allowed list get a suggestion from nearest_word.
 */
#include "common/yaml_schema.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>


namespace quellis {
namespace {

// Long enough for any key or word of ours; longer texts are never a typo of one.
constexpr std::size_t MAX_COMPARED = 64;
// A hostile or badly broken file is named with its first faults, not with thousands.
constexpr std::size_t MAX_PROBLEMS = 20;

// Folds ASCII letters only; bytes outside 'A'..'Z' compare exactly, and texts of different length
// never match.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// Levenshtein distance kept in one row: row[j] holds the distance from a[0..i) to b[0..j), and
// diagonal carries the previous row's row[j-1]. "nft" to "nftables" is 5.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // Deletion from the row above, insertion from the left, or substitution from the diagonal,
      // which costs nothing when the characters match.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string joined(std::span<const std::string_view> words) {
  std::string out;
  for (const std::string_view word : words) {
    if (!out.empty()) out += ", ";
    out += word;
  }
  return out;
}

std::string quoted(std::string_view text) {
  // The text may come from a hostile file and ends up in a terminal or a log line.
  std::string out = "\"";
  // Only the first MAX_COMPARED bytes are shown; control bytes and DEL become \xNN, so "a<TAB>b"
  // is written "a\x09b", while bytes from 0x80 up pass unchanged.
  for (const char c : text.substr(0, MAX_COMPARED)) {
    const auto byte = static_cast<unsigned char>(c);
    out += byte < 0x20 || byte == 0x7F ? fmt::format("\\x{:02x}", byte) : std::string(1, c);
  }
  return out + (text.size() > MAX_COMPARED ? "...\"" : "\"");
}

// Holds only a view of the key table, which must outlive the Checker; problems are kept in the
// order found.
class Checker {
 public:
  explicit Checker(std::span<const YamlKey> keys) : m_keys(keys) {}

  std::vector<YamlProblem> problems;

  // `schema` is the mapping's path in the table, `shown` its path as the operator wrote it.
  void check_map(const YamlNode& node, const std::string& schema, const std::string& shown) {
    // Duplicates are compared case-sensitively; the second occurrence is reported and its value is
    // not checked.
    std::map<std::string, std::size_t> seen;  // key -> line first seen
    for (const YamlEntry& entry : node.entries) {
      if (!entry.key.is_scalar()) {
        add(entry.key.line, shown.empty() ? "(top level)" : shown, "a key must be plain text");
        continue;
      }
      const std::string& name = entry.key.text;
      const std::string key_shown = join(shown, name);
      if (const auto [it, fresh] = seen.emplace(name, entry.key.line); !fresh) {
        add(entry.key.line, key_shown, fmt::format("given twice (first at line {})", it->second));
        continue;
      }
      // Inside a list item the schema path ends in "[]", so the lookup is for a path such as
      // "rules[].name".
      const YamlKey* key = find(join(schema, name));
      if (key == nullptr) {
        // Suggestions are drawn only from keys at the same level of the table.
        const std::vector<std::string_view> siblings = children(schema);
        std::string message = "unknown key";
        if (const auto near = nearest_word(name, siblings)) {
          message += fmt::format("; did you mean {}?", *near);
        }
        add(entry.key.line, key_shown, message);
        continue;
      }
      check_value(entry.value, *key, key_shown);
    }
    // A null value counts as missing, matching check_value, which lets null stand for the default.
    for (const YamlKey& key : m_keys) {
      if (!key.required || parent_of(key.path) != schema) continue;
      const std::string_view last = key.path.substr(schema.empty() ? 0 : schema.size() + 1);
      const YamlNode* value = node.find(last);
      if (value == nullptr || value->is_null()) {
        // The missing key has no line of its own, so the enclosing mapping's line is used.
        add(node.line, join(shown, last), "required key is missing");
      }
    }
  }

 private:
  static std::string join(std::string_view prefix, std::string_view name) {
    return prefix.empty() ? std::string(name) : fmt::format("{}.{}", prefix, name);
  }

  // "a.b.c" gives "a.b" and "a" gives the empty top level; "rules[].name" gives "rules[]".
  static std::string_view parent_of(std::string_view path) {
    const auto dot = path.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : path.substr(0, dot);
  }

  const YamlKey* find(std::string_view path) const {
    for (const YamlKey& key : m_keys) {
      if (key.path == path) return &key;
    }
    return nullptr;
  }

  std::vector<std::string_view> children(std::string_view schema) const {
    std::vector<std::string_view> out;
    for (const YamlKey& key : m_keys) {
      if (parent_of(key.path) == schema) {
        out.push_back(key.path.substr(schema.empty() ? 0 : schema.size() + 1));
      }
    }
    return out;
  }

  // The first MAX_PROBLEMS faults are kept, the next one is replaced by a single marker and later
  // ones are dropped, so at most 21 entries.
  void add(std::size_t line, std::string key, std::string message) {
    if (problems.size() > MAX_PROBLEMS) return;
    if (problems.size() == MAX_PROBLEMS) {
      problems.push_back(YamlProblem{line, std::move(key), "and further faults, not listed"});
      return;
    }
    problems.push_back(YamlProblem{line, std::move(key), std::move(message)});
  }

  void wrong_kind(const YamlNode& node, const std::string& shown, std::string_view expected) {
    add(node.line, shown, fmt::format("expected {}, found {}", expected, yaml_kind_name(node)));
  }

  void check_text(const YamlNode& node, const YamlKey& key, const std::string& shown) {
    if (!node.is_scalar()) {
      wrong_kind(node, shown, "text");
      return;
    }
    // An empty words list accepts any text; otherwise the match is exact and case-sensitive, and
    // key.check runs only on text that passed the list.
    if (!key.words.empty() &&
        std::find(key.words.begin(), key.words.end(), node.text) == key.words.end()) {
      std::string message = fmt::format("{} is not one of {}", quoted(node.text), joined(key.words));
      if (const auto near = nearest_word(node.text, key.words)) {
        message += fmt::format("; did you mean {}?", *near);
      }
      add(node.line, shown, message);
      return;
    }
    if (key.check != nullptr) {
      if (auto problem = key.check(node.text)) add(node.line, shown, std::move(*problem));
    }
  }

  void check_number(const YamlNode& node, const std::string& shown, bool ok, std::string_view expected) {
    if (ok) return;
    // A quoted "5" is a scalar, so it is reported as "is not", not as the wrong kind.
    if (!node.is_scalar()) {
      wrong_kind(node, shown, expected);
    } else {
      add(node.line, shown, fmt::format("{} is not {}", quoted(node.text), expected));
    }
  }

  void check_value(const YamlNode& node, const YamlKey& key, const std::string& shown) {
    if (node.is_null()) return;  // absent: the key's default
    // Copied into a std::string because the MapList case appends "[]" to it.
    const std::string path(key.path);
    switch (key.type) {
      case YamlType::Text:
        check_text(node, key, shown);
        return;
      case YamlType::Bool:
        check_number(node, shown, yaml_bool(node).has_value(), "true or false");
        return;
      case YamlType::U32:
        check_number(node, shown, yaml_u32(node).has_value(), "a whole number from 0 to 4294967295");
        return;
      case YamlType::U64:
        check_number(node, shown, yaml_u64(node).has_value(), "a whole number of at least 0");
        return;
      case YamlType::I32:
        check_number(node, shown, yaml_i32(node).has_value(), "a whole number within 32 bits");
        return;
      case YamlType::I64:
        check_number(node, shown, yaml_i64(node).has_value(), "a whole number within 64 bits");
        return;
      case YamlType::F64:
        check_number(node, shown, yaml_f64(node).has_value(), "a number");
        return;
      case YamlType::TextList:
        if (!node.is_sequence()) {
          wrong_kind(node, shown, "a list");
          return;
        }
        for (std::size_t i = 0; i < node.items.size(); ++i) {
          // Each item is checked against the same words and check as a single text value, and is
          // named by its index.
          check_text(node.items[i], key, fmt::format("{}[{}]", shown, i));
        }
        return;
      case YamlType::Map:
        if (!node.is_map()) {
          wrong_kind(node, shown, "a mapping");
          return;
        }
        check_map(node, path, shown);
        return;
      case YamlType::MapList:
        if (!node.is_sequence()) {
          wrong_kind(node, shown, "a list");
          return;
        }
        for (std::size_t i = 0; i < node.items.size(); ++i) {
          const YamlNode& item = node.items[i];
          const std::string item_shown = fmt::format("{}[{}]", shown, i);
          if (!item.is_map()) {
            wrong_kind(item, item_shown, "a mapping");
            continue;
          }
          check_map(item, path + "[]", item_shown);
        }
        return;
      case YamlType::U32OrMap:
        // A mapping is checked under this key's own path; anything else must read as a 32-bit
        // unsigned number.
        if (node.is_map()) {
          check_map(node, path, shown);
        } else {
          check_number(node, shown, yaml_u32(node).has_value(), "a whole number from 0 to 4294967295");
        }
        return;
      case YamlType::TextMap:
        if (!node.is_map()) {
          wrong_kind(node, shown, "a mapping");
          return;
        }
        // Keys are free here and duplicates are not reported; a null value is not a scalar and so
        // is named as the wrong kind.
        for (const YamlEntry& entry : node.entries) {
          if (!entry.key.is_scalar()) {
            add(entry.key.line, shown, "a key must be plain text");
          } else if (!entry.value.is_scalar()) {
            wrong_kind(entry.value, join(shown, entry.key.text), "text");
          }
        }
        return;
      // Nothing below this key is checked, nested mappings included.
      case YamlType::Any:
        return;
    }
  }

  std::span<const YamlKey> m_keys;
};

}  // namespace

std::string format_problem(std::string_view file, const YamlProblem& problem) {
  if (problem.line == 0) return fmt::format("{}: {}: {}", file, problem.key, problem.message);
  return fmt::format("{}:{}: {}: {}", file, problem.line, problem.key, problem.message);
}

std::string format_problems(std::string_view file, const std::vector<YamlProblem>& problems) {
  std::string out;
  for (const YamlProblem& problem : problems) {
    if (!out.empty()) out += '\n';
    out += format_problem(file, problem);
  }
  return out;
}

std::vector<YamlProblem> check_yaml_schema(const YamlNode& doc, std::span<const YamlKey> keys) {
  Checker checker(keys);
  // A null document yields no problems, so required keys are not reported for it.
  if (doc.is_null()) return {};
  if (!doc.is_map()) {
    return {YamlProblem{doc.line, "(top level)", fmt::format("expected a mapping, found {}", yaml_kind_name(doc))}};
  }
  checker.check_map(doc, "", "");
  return std::move(checker.problems);
}

std::optional<std::string_view> nearest_word(std::string_view text,
                                             std::span<const std::string_view> words) {
  // An empty text, or one longer than MAX_COMPARED, gets no suggestion.
  if (text.empty() || text.size() > MAX_COMPARED) return std::nullopt;
  std::optional<std::string_view> best;
  std::size_t best_distance = std::numeric_limits<std::size_t>::max();
  for (const std::string_view word : words) {
    // A difference only in case wins at once, even over closer words met earlier.
    if (same_ignoring_case(text, word)) return word;
    std::size_t distance = edit_distance(text, word);
    // A shared stem counts as close: "nft" for nftables, "enforcing" for enforce,
    // "auth_failure" for auth_fail.
    const std::size_t shorter = std::min(text.size(), word.size());
    std::size_t common = 0;
    while (common < shorter && text[common] == word[common]) ++common;
    // One word a prefix of the other with at least two letters, or four or more shared leading
    // letters with at most two left in the shorter: "enforcing" against "enforce" shares 6 of 7, a
    // stem although the edit distance is 3.
    const bool stem = (common == shorter && shorter >= 2) || (common >= 4 && common + 2 >= shorter);
    if (distance > 2 && !stem) continue;
    // Capping a stem at 2 ranks it with ordinary typos; on equal distance the earlier word in the
    // table stays, since only a smaller distance replaces it.
    if (stem) distance = std::min<std::size_t>(distance, 2);
    if (distance < best_distance) {
      best = word;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace quellis
