/*
 * Builds the egress policy by layering the policy YAML on the built-in deny and allow names, and
 * converts the learned baseline to and from JSON. read_egress_policy is the strict path: it parses
 * the document, checks every key against the key table, then adds list entries and copies
 * switches. parse_egress_policy and try_load_egress_policy wrap it, one replacing faults with the
 * built-in policy, the other reading the file and passing faults on. The baseline parser drops the
 * whole file on any wrongly shaped element rather than keeping the valid part.
 */
#include "egress/egress_policy.hpp"

#include <array>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/yaml_doc.hpp"
#include "common/yaml_schema.hpp"

namespace quellis {
namespace {

using T = YamlType;

// Add a key here, then read it in read_egress_policy.
const std::array EGRESS_KEYS = {
    YamlKey{"deny_egress", T::TextList},
    YamlKey{"allow_egress", T::TextList},
    YamlKey{"container_support", T::Bool},
    YamlKey{"udp_monitoring", T::Bool},
};

// An absent key leaves the set as it is. Entries are only ever added, so the file cannot remove a
// built-in name, and duplicates collapse in the set.
void add_names(const YamlNode* list, NameSet& into) {
  if (list == nullptr) return;
  for (const YamlNode& entry : list->items) into.insert(entry.text);
}

void take_bool(const YamlNode* node, bool& out) {
  if (node == nullptr) return;
  // A value yaml_bool cannot read leaves the built-in default in place.
  if (const auto v = yaml_bool(*node)) out = *v;
}

}  // namespace

EgressPolicy builtin_egress_policy() {
  EgressPolicy policy;
  policy.deny.insert(BUILTIN_DENY.begin(), BUILTIN_DENY.end());
  policy.allow.insert(BUILTIN_ALLOW.begin(), BUILTIN_ALLOW.end());
  return policy;
}

Result<EgressPolicy> read_egress_policy(std::string_view yaml_text, std::string_view name) {
  QUELLIS_TRY_ASSIGN(const std::optional<YamlNode> doc, parse_yaml_document(yaml_text, name));
  EgressPolicy policy = builtin_egress_policy();
  // Empty text or a document holding only null yields the built-in policy.
  if (!doc || doc->is_null()) return policy;
  // The schema is checked before anything is applied, so a faulty file yields an error and never a
  // partly applied policy.
  if (const auto problems = check_yaml_schema(*doc, EGRESS_KEYS); !problems.empty()) {
    return fail("{}", format_problems(name, problems));
  }
  add_names(doc->find("deny_egress"), policy.deny);
  add_names(doc->find("allow_egress"), policy.allow);
  take_bool(doc->find("container_support"), policy.container_support);
  take_bool(doc->find("udp_monitoring"), policy.udp_monitoring);
  return policy;
}

EgressPolicy parse_egress_policy(std::string_view yaml_text) {
  return read_egress_policy(yaml_text, "egress.yaml").value_or(builtin_egress_policy());
}

Result<EgressPolicy> try_load_egress_policy(const Root& root) {
  const std::filesystem::path path = root.resolve(EGRESS_POLICY_PATH);
  std::error_code ec;
  // A file that is plainly absent means the built-in policy. If the existence check itself fails,
  // the code falls through, and read_file reports that error.
  if (!std::filesystem::exists(path, ec) && !ec) {
    return builtin_egress_policy();
  }
  QUELLIS_TRY_ASSIGN(const std::string text, read_file(path));
  return read_egress_policy(text, path.string());
}

EgressBaseline parse_egress_baseline(std::string_view json_text) {
  // With exceptions off, bad JSON parses to a discarded value, which is not an object and so gives
  // an empty baseline.
  const nlohmann::json doc = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) {
    return {};
  }
  EgressBaseline out;
  for (const auto& [program, addresses] : doc.items()) {
    // Returning here drops programs already collected: one bad entry empties the whole baseline.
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
  // Non-ASCII text is written as is, and invalid UTF-8 in a name or address is replaced rather
  // than making dump throw.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quellis
