#include "circuit_breaker/breaker_config.hpp"

#include <charconv>

#include <yaml-cpp/yaml.h>

#include "common/fs.hpp"

namespace quellis {
namespace {

// Quoted scalars carry the tag "!": "5" and 'true' are text, never numbers or switches.
bool is_plain_scalar(const YAML::Node& node) {
  return node.IsDefined() && node.IsScalar() && node.Tag() != "!";
}

template <typename Int>
std::optional<Int> as_integer(const YAML::Node& node) {
  if (!is_plain_scalar(node)) {
    return std::nullopt;
  }
  std::string_view s = node.Scalar();
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
  }
  Int value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;  // fractions, words, overflow, and for unsigned types "-1"
  }
  return value;
}

std::optional<bool> as_bool(const YAML::Node& node) {
  if (!is_plain_scalar(node)) {
    return std::nullopt;
  }
  const std::string& s = node.Scalar();
  if (s == "true" || s == "True" || s == "TRUE") {
    return true;
  }
  if (s == "false" || s == "False" || s == "FALSE") {
    return false;
  }
  return std::nullopt;
}

template <typename T, typename Read>
void take(const YAML::Node& map, const char* key, T& out, Read read) {
  if (const auto value = read(map[key])) {
    out = *value;
  }
}

FleetSyncConfig read_fleet_sync(const YAML::Node& node) {
  FleetSyncConfig out;
  take(node, "enabled", out.enabled, as_bool);
  if (const YAML::Node dir = node["directory"]; dir.IsDefined() && dir.IsScalar() && !dir.IsNull()) {
    out.directory = dir.Scalar();
  }
  take(node, "import_interval_seconds", out.import_interval_seconds, as_integer<std::uint64_t>);
  take(node, "max_age_hours", out.max_age_hours, as_integer<std::int64_t>);
  if (const auto wanted = as_bool(node["import"])) {
    out.import_enabled = *wanted;
  }
  take(node, "max_imports_per_pass", out.max_imports_per_pass, as_integer<std::uint64_t>);
  take(node, "max_tracked_imports", out.max_tracked_imports, as_integer<std::uint64_t>);
  return out;
}

}  // namespace

CircuitBreakerConfig parse_breaker_config(std::string_view text) {
  CircuitBreakerConfig out;
  try {
    const YAML::Node doc = YAML::Load(std::string(text));
    if (!doc.IsMap()) {
      return out;
    }
    take(doc, "cooling_period_minutes", out.cooling_period_minutes, as_integer<std::uint32_t>);
    take(doc, "min_detections", out.min_detections, as_integer<std::uint32_t>);
    take(doc, "propagation_enabled", out.propagation_enabled, as_bool);
    // A missing key gives an invalid node, on which every test but IsDefined throws.
    if (const YAML::Node fleet = doc["fleet_sync"]; fleet.IsDefined() && fleet.IsMap()) {
      out.fleet_sync = read_fleet_sync(fleet);
    }
  } catch (const YAML::Exception&) {
    return CircuitBreakerConfig{};
  }
  return out;
}

CircuitBreakerConfig load_breaker_config(const Root& root) {
  const auto text = read_file(root.resolve("/etc/quellis/circuit_breaker.yaml"));
  return text ? parse_breaker_config(*text) : CircuitBreakerConfig{};
}

}  // namespace quellis
