/*
 * Reads the circuit breaker YAML into CircuitBreakerConfig. read_breaker_config parses the text
 * and checks it against BREAKER_KEYS, then copies each present, non-null value over the struct's
 * defaults. try_load_breaker_config adds locating and reading the file under the root.
 * parse_breaker_config and load_breaker_config turn any failure into plain defaults, and the
 * latter logs it first.
 */
#include "circuit_breaker/breaker_config.hpp"

#include <array>
#include <cerrno>
#include <system_error>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/yaml_doc.hpp"
#include "common/yaml_schema.hpp"

namespace quellis {
namespace {

using T = YamlType;

// Add a key here, then read it below.
const std::array BREAKER_KEYS = {
    YamlKey{"cooling_period_minutes", T::U32},
    YamlKey{"min_detections", T::U32},
    YamlKey{"propagation_enabled", T::Bool},
    YamlKey{"fleet_sync", T::Map},
    YamlKey{"fleet_sync.enabled", T::Bool},
    YamlKey{"fleet_sync.directory", T::Text},
    YamlKey{"fleet_sync.import_interval_seconds", T::U64},
    YamlKey{"fleet_sync.max_age_hours", T::I64},
    YamlKey{"fleet_sync.import", T::Bool},
    YamlKey{"fleet_sync.max_imports_per_pass", T::U64},
    YamlKey{"fleet_sync.max_tracked_imports", T::U64},
};

// A key whose value is present and not null; the schema check has vouched for its kind.
const YamlNode* present(const YamlNode& map, std::string_view key) {
  const YamlNode* value = map.find(key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

// Leaves out at its default when the key is absent, null, or the reader returns nothing.
template <typename V>
void take(const YamlNode& map, std::string_view key, V& out, std::optional<V> (*read)(const YamlNode&)) {
  if (const YamlNode* value = present(map, key)) {
    if (const auto v = read(*value)) out = *v;
  }
}

FleetSyncConfig read_fleet_sync(const YamlNode& node) {
  FleetSyncConfig out;
  take(node, "enabled", out.enabled, yaml_bool);
  if (const YamlNode* dir = present(node, "directory")) out.directory = dir->text;
  take(node, "import_interval_seconds", out.import_interval_seconds, yaml_u64);
  take(node, "max_age_hours", out.max_age_hours, yaml_i64);
  return out;
}

}  // namespace

Result<CircuitBreakerConfig> read_breaker_config(std::string_view text, std::string_view name) {
  QUELLIS_TRY_ASSIGN(const std::optional<YamlNode> doc, parse_yaml_document(text, name));
  CircuitBreakerConfig out;
  // An empty document or an explicit null yields the defaults.
  if (!doc || doc->is_null()) return out;
  // The schema is checked before anything is copied, so one unknown key or wrong kind rejects the
  // whole file.
  if (const auto problems = check_yaml_schema(*doc, BREAKER_KEYS); !problems.empty()) {
    return fail("{}", format_problems(name, problems));
  }
  take(*doc, "cooling_period_minutes", out.cooling_period_minutes, yaml_u32);
  take(*doc, "min_detections", out.min_detections, yaml_u32);
  take(*doc, "propagation_enabled", out.propagation_enabled, yaml_bool);
  // fleet_sync is set only when the mapping exists, and its unread fields keep FleetSyncConfig's
  // defaults.
  if (const YamlNode* fleet = present(*doc, "fleet_sync")) {
    out.fleet_sync = read_fleet_sync(*fleet);
  }
  return out;
}

CircuitBreakerConfig parse_breaker_config(std::string_view text) {
  // value_or discards the error message.
  return read_breaker_config(text, "circuit_breaker.yaml").value_or(CircuitBreakerConfig{});
}

Result<CircuitBreakerConfig> try_load_breaker_config(const Root& root) {
  const std::filesystem::path path = root.resolve(BREAKER_CONFIG_PATH);
  std::error_code ec;
  // Only "not found with no error" means a missing file. If exists() itself fails, control falls
  // through and read_file reports the problem.
  if (!std::filesystem::exists(path, ec) && !ec) {
    return CircuitBreakerConfig{};
  }
  QUELLIS_TRY_ASSIGN(const std::string text, read_file(path));
  return read_breaker_config(text, path.string());
}

CircuitBreakerConfig load_breaker_config(const Root& root) {
  auto config = try_load_breaker_config(root);
  if (!config) {
    log::circuit_breaker()->error("Circuit breaker configuration not used (propagation stays off): {}",
                                  config.error().message);
    return CircuitBreakerConfig{};
  }
  return *config;
}

}  // namespace quellis
