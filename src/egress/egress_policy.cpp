#include "egress/egress_policy.hpp"

#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace quellis {
namespace {

bool is_digits(std::string_view s, bool (*digit)(char)) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!digit(c)) return false;
  }
  return true;
}
bool dec(char c) { return c >= '0' && c <= '9'; }
bool oct(char c) { return c >= '0' && c <= '7'; }
bool hex(char c) { return dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool core_null(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> core_bool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

bool core_number(std::string_view s) {
  if (s.starts_with("0o")) return is_digits(s.substr(2), oct);
  if (s.starts_with("0x")) return is_digits(s.substr(2), hex);
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  // [0-9]* ( . [0-9]* )? ( [eE] [-+]? [0-9]+ )? with at least one digit in the mantissa
  std::size_t i = 0;
  std::size_t mantissa = 0;
  while (i < s.size() && dec(s[i])) ++i, ++mantissa;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && dec(s[i])) ++i, ++mantissa;
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    return is_digits(s.substr(i), dec);
  }
  return i == s.size();
}

// A YAML text value: a quoted scalar, or a plain one that the core schema does not read as
// null, a boolean or a number (so `- 8080` in a name list is not a name).
std::optional<std::string> yaml_text(const YAML::Node& node) {
  if (!node.IsDefined() || !node.IsScalar()) return std::nullopt;
  const std::string& tag = node.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return node.Scalar();
  if (tag != "?") return std::nullopt;
  const std::string& s = node.Scalar();
  if (core_null(s) || core_bool(s) || core_number(s)) return std::nullopt;
  return s;
}

std::optional<bool> yaml_bool(const YAML::Node& node) {
  // A missing key is an invalid node, on which anything but IsDefined() throws.
  if (!node.IsDefined() || !node.IsScalar() || node.Tag() != "?") return std::nullopt;
  return core_bool(node.Scalar());
}

void add_names(const YAML::Node& list, NameSet& into) {
  if (!list.IsDefined() || !list.IsSequence()) return;
  for (const YAML::Node& entry : list) {
    if (auto name = yaml_text(entry)) into.insert(std::move(*name));
  }
}

}  // namespace

EgressPolicy builtin_egress_policy() {
  EgressPolicy policy;
  policy.deny.insert(BUILTIN_DENY.begin(), BUILTIN_DENY.end());
  policy.allow.insert(BUILTIN_ALLOW.begin(), BUILTIN_ALLOW.end());
  return policy;
}

EgressPolicy parse_egress_policy(std::string_view yaml_text_in) {
  EgressPolicy policy = builtin_egress_policy();
  if (!is_valid_utf8(yaml_text_in)) {
    return policy;
  }
  try {
    const YAML::Node doc = YAML::Load(std::string(yaml_text_in));
    if (!doc.IsMap() || doc.size() == 0) {
      return policy;
    }
    // Keys are looked up as plain texts; a key written twice is a YAML error (caught).
    add_names(doc["deny_egress"], policy.deny);
    add_names(doc["allow_egress"], policy.allow);
    if (const auto v = yaml_bool(doc["container_support"])) policy.container_support = *v;
    if (const auto v = yaml_bool(doc["udp_monitoring"])) policy.udp_monitoring = *v;
  } catch (const YAML::Exception&) {
    return builtin_egress_policy();
  }
  return policy;
}

EgressBaseline parse_egress_baseline(std::string_view json_text) {
  const nlohmann::json doc = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) {
    return {};
  }
  EgressBaseline out;
  for (const auto& [program, addresses] : doc.items()) {
    if (!addresses.is_array()) return {};
    std::set<std::string> set;
    for (const auto& address : addresses) {
      if (!address.is_string()) return {};
      set.insert(address.get<std::string>());
    }
    out[program] = std::move(set);
  }
  return out;
}

std::string serialize_egress_baseline(const EgressBaseline& baseline) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [program, addresses] : baseline) {
    doc[program] = nlohmann::json::array();
    for (const std::string& address : addresses) doc[program].push_back(address);
  }
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quellis
