/*
 * Turns one rule file's text into a RuleYaml and builds the loaded rule types from it.
 * parse_rule_yaml parses the YAML tree and checks it against the key table. Only if that check
 * passes does it check what each kind of rule needs, and then it reads the tree into RuleYaml.
 * Values kept as free JSON (threshold, modifiers, stages) go through to_json, which resolves plain
 * scalars as YAML 1.2 core-schema booleans, integers or floats. build_rule and
 * build_correlation_rule then fill in defaults and turn duration texts into seconds.
 */
#include "rule_loader/rule_yaml.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "common/yaml_doc.hpp"
#include "common/yaml_schema.hpp"
#include "rule_loader/duration.hpp"
#include "rule_loader/rule_schema.hpp"

namespace quellis {
namespace {

// Plain scalars resolve by the YAML 1.2 core schema; quoted ones are always text.
bool resolves_as_text(const YamlNode& node) {
  // "!" is the tag a quoted scalar carries; an explicit str tag forces text the same way.
  return node.tag == "!" || node.tag == "tag:yaml.org,2002:str";
}

// Only these six spellings; "yes" or "tRUE" stay text.
std::optional<bool> core_bool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// An empty run is refused, so "0x" alone or a bare "-" is not a number.
bool all_of_class(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) {
  return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A core-schema integer; nlohmann keeps it signed, or unsigned past the signed range.
std::optional<nlohmann::json> core_int(std::string_view s) {
  // Only decimal digits may carry a sign: "-0x10" fails here and fails core_float too, so it stays
  // text.
  bool negative = false;
  int base = 10;
  std::string_view digits = s;
  if (s.starts_with("0o")) {
    base = 8;
    digits.remove_prefix(2);
    if (!all_of_class(digits, is_oct)) return std::nullopt;
  } else if (s.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
    if (!all_of_class(digits, is_hex)) return std::nullopt;
  } else {
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    if (!all_of_class(digits, is_dec)) return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // Past 64 bits the digits are folded into a double by hand, e.g. "0x1" followed by sixteen zeros
  // is 16^16, about 1.8e19, kept as a float.
  if (ec == std::errc::result_out_of_range) {
    // Too large for any integer type: keep it as a (floating) number all the same.
    double approx = 0;
    for (const char c : digits) {
      // (c | 0x20) lowercases a hex letter, so 'B' and 'b' both give 11; decimals never reach that
      // branch.
      const int d = is_dec(c) ? c - '0' : (c | 0x20) - 'a' + 10;
      approx = approx * base + d;
    }
    return nlohmann::json(negative ? -approx : approx);
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (!negative) {
    if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return nlohmann::json(static_cast<std::int64_t>(magnitude));
    }
    // Values above INT64_MAX stay unsigned, e.g. 18446744073709551615.
    return nlohmann::json(magnitude);
  }
  // Down to -2^63 fits: magnitude 9223372036854775808 wraps through 0 - magnitude to INT64_MIN,
  // and any larger magnitude becomes a negative double.
  if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
    return nlohmann::json(static_cast<std::int64_t>(0 - magnitude));
  }
  return nlohmann::json(-static_cast<double>(magnitude));
}

// The sign is read before the body, so "-.inf" is negative infinity. NaN is matched on the whole
// text, so "-.nan" is not a NaN and falls through to the grammar below, which refuses it.
std::optional<nlohmann::json> core_float(std::string_view s) {
  std::string_view body = s;
  double sign = 1;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    sign = body.front() == '-' ? -1 : 1;
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return nlohmann::json(sign * std::numeric_limits<double>::infinity());
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    return nlohmann::json(std::numeric_limits<double>::quiet_NaN());
  }
  // [0-9]+(\.[0-9]*)? or \.[0-9]+, then an optional exponent.
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < body.size() && is_dec(body[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  bool dot = false;
  if (i < body.size() && body[i] == '.') {
    dot = true;
    ++i;
    while (i < body.size() && is_dec(body[i])) ++i, ++frac_digits;
  }
  // These two tests refuse "." and "e5" but let "1." and ".5" pass.
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (int_digits == 0 && !dot) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_dec(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // The text has already matched the grammar, so strtod reads it whole, sign included.
  return nlohmann::json(std::strtod(std::string(s).c_str(), nullptr));
}

// Order decides the type: booleans, then integers, then floats, so "1" is an integer and "1.0" a
// float; a plain scalar that matches none, such as "abc", stays text.
nlohmann::json resolve_scalar(const YamlNode& node) {
  if (resolves_as_text(node)) {
    return nlohmann::json(node.text);
  }
  if (const auto b = core_bool(node.text)) return nlohmann::json(*b);
  if (auto i = core_int(node.text)) return std::move(*i);
  if (auto f = core_float(node.text)) return std::move(*f);
  return nlohmann::json(node.text);
}

// The tree is at most YAML_MAX_DEPTH deep (the adapter's bound), so this recursion is too.
nlohmann::json to_json(const YamlNode& node) {
  switch (node.kind) {
    case YamlNode::Kind::Scalar: return resolve_scalar(node);
    case YamlNode::Kind::Sequence: {
      nlohmann::json out = nlohmann::json::array();
      for (const YamlNode& item : node.items) out.push_back(to_json(item));
      return out;
    }
    case YamlNode::Kind::Map: {
      nlohmann::json out = nlohmann::json::object();
      // Map keys use the key node's text, so a repeated key would keep its last value; the schema
      // check refuses duplicates before this runs on a checked file.
      for (const YamlEntry& entry : node.entries) out[entry.key.text] = to_json(entry.value);
      return out;
    }
    case YamlNode::Kind::Null: return nlohmann::json(nullptr);
  }
  // Reached only for a kind outside the four cases above.
  return nlohmann::json(nullptr);
}

// A key whose value is present and not null.
const YamlNode* present(const YamlNode* map, std::string_view key) {
  // A null map counts as having no keys, which lets lookups chain through a missing section, as
  // need() does below.
  const YamlNode* value = map == nullptr ? nullptr : map->find(key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

std::optional<std::string> text_of(const YamlNode* map, std::string_view key) {
  if (const YamlNode* v = present(map, key)) return v->text;
  return std::nullopt;
}

std::vector<std::string> texts_of(const YamlNode* map, std::string_view key) {
  std::vector<std::string> out;
  if (const YamlNode* v = present(map, key)) {
    for (const YamlNode& item : v->items) out.push_back(item.text);
  }
  return out;
}

// An exact comparison: "Correlation" does not count.
bool is_correlation_doc(const YamlNode& doc) {
  const YamlNode* type = present(&doc, "type");
  return type != nullptr && type->text == "correlation";
}

// What the key table cannot say: which keys each kind of rule needs. A regular rule
// without its events, threshold or action used to load with defaults and block; a
// correlation rule without stages used to load as nothing.
std::vector<YamlProblem> completeness_problems(const YamlNode& doc) {
  std::vector<YamlProblem> out;
  if (is_correlation_doc(doc)) {
    const YamlNode* sequence = present(&doc, "sequence");
    // The problem goes on the sequence's line when the key exists, else on the document's.
    if (sequence == nullptr || sequence->items.empty()) {
      out.push_back({sequence != nullptr ? sequence->line : doc.line, "sequence",
                     "a correlation rule needs a non-empty list of stages"});
      return out;
    }
    for (std::size_t i = 0; i < sequence->items.size(); ++i) {
      // A stage reads `within` as text only: a bare number would set no limit at all.
      const YamlNode* within = present(&sequence->items[i], "within");
      // Only a plain scalar that reads as a core integer is refused: `within: 90` fails, while
      // `within: 90s` and `within: "90"` pass.
      if (within != nullptr && !resolves_as_text(*within) && core_int(within->text)) {
        out.push_back({within->line, fmt::format("sequence[{}].within", i),
                       fmt::format("write {}s or \"{}\": a bare number sets no limit here", within->text,
                                   within->text)});
      }
    }
    return out;
  }
  // A missing section and a missing key give the same problem, placed on the section's line when
  // the section exists; e.g. a file with no then section reports then.action on the document's
  // line.
  const auto need = [&](std::string_view section, std::string_view key, std::string_view why) {
    const YamlNode* parent = present(&doc, section);
    const YamlNode* value = present(parent, key);
    if (value == nullptr) {
      out.push_back({parent != nullptr ? parent->line : doc.line, fmt::format("{}.{}", section, key),
                     fmt::format("required for a regular rule ({})", why)});
    }
    return value;
  };
  if (const YamlNode* events = need("when", "events", "the events it counts")) {
    if (events->items.empty()) {
      out.push_back({events->line, "when.events", "lists no event, so the rule could never fire"});
    }
  }
  need("match", "threshold", "how many events make it fire");
  need("then", "action", "block, alert or log");
  return out;
}

RuleYaml read_document(const YamlNode& doc) {
  RuleYaml rule;
  // Dereferenced without a test: parse_rule_yaml_unchecked checks rule_id itself first, and
  // parse_rule_yaml calls this only after the key table check.
  rule.rule_id = present(&doc, "rule_id")->text;
  if (const YamlNode* v = present(&doc, "priority")) rule.priority = yaml_i32(*v);
  if (const YamlNode* v = present(&doc, "enabled")) rule.enabled = yaml_bool(*v);
  rule.explain = text_of(&doc, "explain");
  rule.type = text_of(&doc, "type");
  if (const YamlNode* when = present(&doc, "when")) {
    rule.when = WhenClause{texts_of(when, "events"), texts_of(when, "conditions")};
  }
  if (const YamlNode* match = present(&doc, "match")) {
    MatchClause clause;
    // Kept as JSON, so a bare 10 and a mapping {value: 10} both reach interpret_threshold.
    if (const YamlNode* t = present(match, "threshold")) clause.threshold = to_json(*t);
    clause.window = text_of(match, "window");
    if (const YamlNode* m = present(match, "modifiers")) {
      const nlohmann::json modifiers = to_json(*m);
      // A single modifier that is not a list becomes a one-item list.
      if (modifiers.is_array()) {
        clause.modifiers.assign(modifiers.begin(), modifiers.end());
      } else {
        clause.modifiers.push_back(modifiers);
      }
    }
    rule.match = std::move(clause);
  }
  if (const YamlNode* then = present(&doc, "then")) {
    rule.then = ThenClause{text_of(then, "action"), text_of(then, "ttl")};
  }
  if (const YamlNode* sequence = present(&doc, "sequence")) {
    std::vector<nlohmann::json> stages;
    // Stages keep their YAML types through to_json, unlike the text keys read above.
    for (const YamlNode& stage : sequence->items) stages.push_back(to_json(stage));
    rule.sequence = std::move(stages);
  }
  rule.severity = text_of(&doc, "severity");
  rule.action = text_of(&doc, "action");
  rule.ttl = text_of(&doc, "ttl");
  return rule;
}

// A missing text gives the fallback; a text that is present but unreadable gives parse_duration's
// 0.
std::uint32_t duration_or(const std::optional<std::string>& text, std::uint32_t fallback) {
  return text ? parse_duration(*text) : fallback;
}

}  // namespace

Result<RuleYaml> parse_rule_yaml(std::string_view text, std::string_view name) {
  QUELLIS_TRY_ASSIGN(const std::optional<YamlNode> doc, parse_yaml_document(text, name));
  if (!doc) {
    return fail("{}: holds no YAML document", name);
  }
  std::vector<YamlProblem> problems = check_yaml_schema(*doc, rule_keys());
  // Completeness is checked only once the key table found nothing, so one report never mixes the
  // two kinds of problem.
  if (problems.empty()) problems = completeness_problems(*doc);
  if (!problems.empty()) {
    return fail("{}", format_problems(name, problems));
  }
  return read_document(*doc);
}

Result<RuleYaml> parse_rule_yaml_unchecked(std::string_view text, std::string_view name) {
  QUELLIS_TRY_ASSIGN(const std::optional<YamlNode> doc, parse_yaml_document(text, name));
  // A mapping is required because every read in read_document looks up keys.
  if (!doc || !doc->is_map()) {
    return fail("{}: not a mapping", name);
  }
  const YamlNode* id = present(&*doc, "rule_id");
  if (id == nullptr || !id->is_scalar()) {
    return fail("{}: no rule_id", name);
  }
  return read_document(*doc);
}

// E.g. 10 and {value: 10} give 10; -1, 4294967296, 2.5, a mapping without value, or no threshold
// at all give 5.
std::uint32_t interpret_threshold(const std::optional<nlohmann::json>& threshold) {
  constexpr std::uint32_t DEFAULT_THRESHOLD = 5;
  if (!threshold) return DEFAULT_THRESHOLD;
  const nlohmann::json* value = &*threshold;
  if (value->is_object()) {
    const auto it = value->find("value");
    if (it == value->end()) return DEFAULT_THRESHOLD;
    value = &*it;
  }
  // core_int keeps non-negative values up to INT64_MAX signed, so signed integers of zero or more
  // are taken as well as unsigned ones.
  if (value->is_number_unsigned() ||
      (value->is_number_integer() && value->get<std::int64_t>() >= 0)) {
    const auto n = value->get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) {
      return static_cast<std::uint32_t>(n);
    }
  }
  return DEFAULT_THRESHOLD;
}

bool is_correlation(const RuleYaml& yaml) { return yaml.type && *yaml.type == "correlation"; }

// Defaults when absent: priority 50, threshold 5, window 60 s, ttl 1800 s, enabled. Without
// then.action the action stays as Rule sets it. Top-level action, ttl and severity are not read
// for a regular rule.
Rule build_rule(const RuleYaml& yaml) {
  Rule rule;
  rule.rule_id = yaml.rule_id;
  if (yaml.when) rule.events = yaml.when->events;
  if (yaml.then && yaml.then->action) rule.action = *yaml.then->action;
  rule.priority = yaml.priority.value_or(50);
  rule.threshold = interpret_threshold(yaml.match ? yaml.match->threshold : std::nullopt);
  // E.g. window "10m" gives 600 and "90" gives 90, since a bare number is seconds.
  rule.window_seconds = duration_or(yaml.match ? yaml.match->window : std::nullopt, 60);
  rule.ttl_seconds = duration_or(yaml.then ? yaml.then->ttl : std::nullopt, 1800);
  rule.enabled = yaml.enabled.value_or(true);
  return rule;
}

std::optional<CorrelationRule> build_correlation_rule(const RuleYaml& yaml) {
  if (!yaml.sequence || yaml.sequence->empty()) {
    return std::nullopt;
  }
  CorrelationRule rule;
  rule.rule_id = yaml.rule_id;
  rule.sequence = *yaml.sequence;
  // Top-level action and ttl take precedence over the then section; with neither,
  // CorrelationRule's own defaults stay (alert, 1800 s).
  if (yaml.action) {
    rule.action = *yaml.action;
  } else if (yaml.then && yaml.then->action) {
    rule.action = *yaml.then->action;
  }
  if (yaml.ttl) {
    rule.ttl_seconds = parse_duration(*yaml.ttl);
  } else if (yaml.then && yaml.then->ttl) {
    rule.ttl_seconds = parse_duration(*yaml.then->ttl);
  }
  rule.enabled = yaml.enabled.value_or(true);
  return rule;
}

}  // namespace quellis
