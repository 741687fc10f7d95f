#include "rule_loader/rule_yaml.hpp"

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <set>
#include <string>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <sstream>

#include "common/text.hpp"
#include "rule_loader/duration.hpp"

namespace quellis {
namespace {

// Aliases let a few hundred bytes of YAML stand for an exponential tree; converting or
// walking it must stop long before memory does.
constexpr std::size_t MAX_NODES = 100000;

// Thrown inside this file only and turned into an Error by parse_rule_yaml.
struct RuleFileError {
  std::string message;
};

std::string where(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) {
    return "";
  }
  return fmt::format(" at line {}, column {}", mark.line + 1, mark.column + 1);
}

[[noreturn]] void fail_at(const YAML::Node& node, std::string message) {
  throw RuleFileError{message + where(node)};
}

std::string_view kind_name(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence: return "a sequence";
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Scalar: return "a scalar";
    case YAML::NodeType::Null: return "null";
    default: return "nothing";
  }
}

// yaml-cpp writes the escapes "\\N" (U+0085) and "\\_" (U+00A0) as the single bytes 0x85
// and 0xA0 instead of their UTF-8 form; every other escape comes out as UTF-8. Since the
// file itself is valid UTF-8, such a stray byte in a scalar can only come from those two
// escapes, and is written back as the character it stands for.
std::string scalar_text(const YAML::Node& node) {
  const std::string& raw = node.Scalar();
  if (is_valid_utf8(raw)) return raw;
  std::string out;
  out.reserve(raw.size() + 8);
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t len = utf8_sequence_len(std::string_view(raw).substr(i));
    if (len > 0) {
      out.append(raw, i, len);
      i += len;
      continue;
    }
    const auto byte = static_cast<unsigned char>(raw[i]);
    if (byte != 0x85 && byte != 0xA0) fail_at(node, "scalar is not valid UTF-8");
    out.push_back(static_cast<char>(0xC2));
    out.push_back(static_cast<char>(byte));
    ++i;
  }
  return out;
}

// Plain scalars resolve by the YAML 1.2 core schema; quoted ones are always text.
bool resolves_as_text(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  return tag == "!" || tag == "tag:yaml.org,2002:str";
}

std::optional<bool> core_bool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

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
  if (ec == std::errc::result_out_of_range) {
    // Too large for any integer type: keep it as a (floating) number all the same.
    double approx = 0;
    for (const char c : digits) {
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
    return nlohmann::json(magnitude);
  }
  if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
    return nlohmann::json(static_cast<std::int64_t>(0 - magnitude));
  }
  return nlohmann::json(-static_cast<double>(magnitude));
}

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
  return nlohmann::json(std::strtod(std::string(s).c_str(), nullptr));
}

nlohmann::json resolve_scalar(const YAML::Node& node) {
  const std::string text = scalar_text(node);
  if (resolves_as_text(node)) {
    return nlohmann::json(text);
  }
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return nlohmann::json(nullptr);
  }
  if (const auto b = core_bool(text)) return nlohmann::json(*b);
  if (auto i = core_int(text)) return std::move(*i);
  if (auto f = core_float(text)) return std::move(*f);
  return nlohmann::json(text);
}

// Walks the whole document once, rejecting duplicate keys in every mapping (YAML requires
// unique keys; yaml-cpp keeps both) and bounding the expanded size.
void check_tree(const YAML::Node& node, std::size_t& budget) {
  if (budget == 0) {
    fail_at(node, "document too large");
  }
  --budget;
  if (node.IsScalar()) {
    (void)scalar_text(node);  // fails on bytes that are not UTF-8
  }
  if (node.IsSequence()) {
    for (const auto& item : node) check_tree(item, budget);
  } else if (node.IsMap()) {
    std::set<std::string> seen;
    for (const auto& entry : node) {
      const YAML::Node& key = entry.first;
      if (key.IsScalar() || key.IsNull()) {
        const std::string text = key.IsNull() ? std::string("~") : scalar_text(key);
        if (!seen.insert(text).second) {
          fail_at(key, fmt::format("duplicate key `{}`", text));
        }
      } else {
        check_tree(key, budget);
      }
      check_tree(entry.second, budget);
    }
  }
}

nlohmann::json to_json(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar: return resolve_scalar(node);
    case YAML::NodeType::Sequence: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : node) out.push_back(to_json(item));
      return out;
    }
    case YAML::NodeType::Map: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& entry : node) {
        if (!entry.first.IsScalar()) {
          fail_at(entry.first, "mapping key is not a scalar");
        }
        out[scalar_text(entry.first)] = to_json(entry.second);
      }
      return out;
    }
    default: return nlohmann::json(nullptr);
  }
}

// Text keys take any scalar as written; null means absent.
std::optional<std::string> text_value(const YAML::Node& node, std::string_view key) {
  if (node.IsNull()) return std::nullopt;
  if (!node.IsScalar()) {
    fail_at(node, fmt::format("invalid type for `{}`: {}, expected text", key, kind_name(node)));
  }
  return scalar_text(node);
}

std::vector<std::string> text_list(const YAML::Node& node, std::string_view key) {
  std::vector<std::string> out;
  if (node.IsNull()) return out;
  if (!node.IsSequence()) {
    fail_at(node,
            fmt::format("invalid type for `{}`: {}, expected a list of text", key, kind_name(node)));
  }
  for (const auto& item : node) {
    if (!item.IsScalar()) {
      fail_at(item, fmt::format("invalid item in `{}`: {}, expected text", key, kind_name(item)));
    }
    out.push_back(scalar_text(item));
  }
  return out;
}

std::vector<nlohmann::json> value_list(const YAML::Node& node, std::string_view key) {
  std::vector<nlohmann::json> out;
  if (node.IsNull()) return out;
  if (!node.IsSequence()) {
    fail_at(node, fmt::format("invalid type for `{}`: {}, expected a list", key, kind_name(node)));
  }
  for (const auto& item : node) out.push_back(to_json(item));
  return out;
}

std::optional<bool> bool_value(const YAML::Node& node, std::string_view key) {
  if (node.IsNull()) return std::nullopt;
  if (node.IsScalar() && !resolves_as_text(node)) {
    if (const auto b = core_bool(node.Scalar())) return b;
  }
  fail_at(node, fmt::format("invalid value for `{}`: expected a boolean", key));
}

std::optional<std::int32_t> i32_value(const YAML::Node& node, std::string_view key) {
  if (node.IsNull()) return std::nullopt;
  if (node.IsScalar() && !resolves_as_text(node)) {
    if (const auto i = core_int(node.Scalar());
        i && i->is_number_integer() && !i->is_number_unsigned()) {
      const auto v = i->get<std::int64_t>();
      if (v >= std::numeric_limits<std::int32_t>::min() &&
          v <= std::numeric_limits<std::int32_t>::max()) {
        return static_cast<std::int32_t>(v);
      }
    }
  }
  fail_at(node, fmt::format("invalid value for `{}`: expected a 32-bit integer", key));
}

void require_map(const YAML::Node& node, std::string_view key) {
  if (!node.IsMap()) {
    fail_at(node, fmt::format("invalid type for `{}`: {}, expected a mapping", key, kind_name(node)));
  }
}

WhenClause parse_when(const YAML::Node& node) {
  require_map(node, "when");
  WhenClause when;
  for (const auto& entry : node) {
    const std::string key = entry.first.IsScalar() ? scalar_text(entry.first) : std::string();
    if (key == "events") {
      when.events = text_list(entry.second, "when.events");
    } else if (key == "conditions") {
      when.conditions = text_list(entry.second, "when.conditions");
    }
  }
  return when;
}

MatchClause parse_match(const YAML::Node& node) {
  require_map(node, "match");
  MatchClause match;
  for (const auto& entry : node) {
    const std::string key = entry.first.IsScalar() ? scalar_text(entry.first) : std::string();
    if (key == "threshold") {
      if (!entry.second.IsNull()) match.threshold = to_json(entry.second);
    } else if (key == "window") {
      match.window = text_value(entry.second, "match.window");
    } else if (key == "modifiers") {
      match.modifiers = value_list(entry.second, "match.modifiers");
    }
  }
  return match;
}

ThenClause parse_then(const YAML::Node& node) {
  require_map(node, "then");
  ThenClause then;
  for (const auto& entry : node) {
    const std::string key = entry.first.IsScalar() ? scalar_text(entry.first) : std::string();
    if (key == "action") {
      then.action = text_value(entry.second, "then.action");
    } else if (key == "ttl") {
      then.ttl = text_value(entry.second, "then.ttl");
    }
  }
  return then;
}

RuleYaml parse_document(const YAML::Node& doc) {
  if (!doc.IsMap()) {
    fail_at(doc, fmt::format("the document is {}, expected a mapping", kind_name(doc)));
  }
  RuleYaml rule;
  bool has_rule_id = false;
  for (const auto& entry : doc) {
    if (!entry.first.IsScalar()) continue;
    const std::string key = scalar_text(entry.first);
    const YAML::Node& value = entry.second;
    if (key == "rule_id") {
      if (auto id = text_value(value, "rule_id")) {
        rule.rule_id = std::move(*id);
        has_rule_id = true;
      }
    } else if (key == "priority") {
      rule.priority = i32_value(value, "priority");
    } else if (key == "enabled") {
      rule.enabled = bool_value(value, "enabled");
    } else if (key == "explain") {
      rule.explain = text_value(value, "explain");
    } else if (key == "type") {
      rule.type = text_value(value, "type");
    } else if (key == "when") {
      if (!value.IsNull()) rule.when = parse_when(value);
    } else if (key == "match") {
      if (!value.IsNull()) rule.match = parse_match(value);
    } else if (key == "then") {
      if (!value.IsNull()) rule.then = parse_then(value);
    } else if (key == "sequence") {
      if (!value.IsNull()) rule.sequence = value_list(value, "sequence");
    } else if (key == "severity") {
      rule.severity = text_value(value, "severity");
    } else if (key == "action") {
      rule.action = text_value(value, "action");
    } else if (key == "ttl") {
      rule.ttl = text_value(value, "ttl");
    }
  }
  if (!has_rule_id) {
    throw RuleFileError{"missing field `rule_id`"};
  }
  return rule;
}

std::uint32_t duration_or(const std::optional<std::string>& text, std::uint32_t fallback) {
  return text ? parse_duration(*text) : fallback;
}

// Counts documents without building them.
class DocumentCounter final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// 0, 1, or 2 for "two or more". yaml-cpp's own LoadAll never returns on a stray "," at
// the top level (it makes empty documents without consuming it until memory runs out),
// so the count stops at two.
int count_documents(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  DocumentCounter counter;
  int documents = 0;
  while (documents < 2 && parser.HandleNextDocument(counter)) ++documents;
  return documents;
}

}  // namespace

Result<RuleYaml> parse_rule_yaml(std::string_view text, std::string_view name) {
  // YAML text is Unicode. Bytes that are not UTF-8 would reach rule identifiers, actions
  // and correlation stages, and writing those to JSON (audit records, state) throws.
  if (!is_valid_utf8(text)) {
    return fail("{} is not valid UTF-8 text", name);
  }
  try {
    const std::string owned(text);
    const int documents = count_documents(owned);
    if (documents == 0) {
      return fail("{} holds no YAML document", name);
    }
    if (documents > 1) {
      return fail("{} holds more than one YAML document", name);
    }
    const YAML::Node doc = YAML::Load(owned);
    std::size_t budget = MAX_NODES;
    check_tree(doc, budget);
    return parse_document(doc);
  } catch (const RuleFileError& e) {
    return tl::unexpected(Error{e.message});
  } catch (const YAML::Exception& e) {
    return tl::unexpected(Error{e.what()});
  } catch (const std::exception& e) {
    return tl::unexpected(Error{e.what()});
  }
}

std::uint32_t interpret_threshold(const std::optional<nlohmann::json>& threshold) {
  constexpr std::uint32_t DEFAULT_THRESHOLD = 5;
  if (!threshold) return DEFAULT_THRESHOLD;
  const nlohmann::json* value = &*threshold;
  if (value->is_object()) {
    const auto it = value->find("value");
    if (it == value->end()) return DEFAULT_THRESHOLD;
    value = &*it;
  }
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

Rule build_rule(const RuleYaml& yaml) {
  Rule rule;
  rule.rule_id = yaml.rule_id;
  if (yaml.when) rule.events = yaml.when->events;
  if (yaml.then && yaml.then->action) rule.action = *yaml.then->action;
  rule.priority = yaml.priority.value_or(50);
  rule.threshold = interpret_threshold(yaml.match ? yaml.match->threshold : std::nullopt);
  rule.window_seconds = duration_or(yaml.match ? yaml.match->window : std::nullopt, 60);
  rule.ttl_seconds = duration_or(yaml.then ? yaml.then->ttl : std::nullopt, 1800);
  rule.enabled = yaml.enabled.value_or(true);
  return rule;
}

std::vector<std::string> duration_warnings(const RuleYaml& yaml) {
  std::vector<std::string> out;
  const auto check = [&](std::string_view key, const std::optional<std::string>& text) {
    if (text && !try_parse_duration(*text)) {
      out.push_back(fmt::format("Rule {}: {} \"{}\" is not a duration (using 0)", yaml.rule_id,
                                key, *text));
    }
  };
  if (is_correlation(yaml)) {
    // The ones build_correlation_rule reads: the top-level ttl wins over then.ttl.
    check("ttl", yaml.ttl);
    if (!yaml.ttl) check("then.ttl", yaml.then ? yaml.then->ttl : std::nullopt);
    return out;
  }
  check("match.window", yaml.match ? yaml.match->window : std::nullopt);
  check("then.ttl", yaml.then ? yaml.then->ttl : std::nullopt);
  return out;
}

std::optional<CorrelationRule> build_correlation_rule(const RuleYaml& yaml) {
  if (!yaml.sequence || yaml.sequence->empty()) {
    return std::nullopt;
  }
  CorrelationRule rule;
  rule.rule_id = yaml.rule_id;
  rule.sequence = *yaml.sequence;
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
