#include "config/config.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <system_error>

#include <yaml-cpp/yaml.h>

#include "common/fs.hpp"

namespace quellis {
namespace {

// Thrown inside this file only; parse_config turns it into an Error so that no exception
// crosses the module boundary.
struct ConfigError {
  std::string message;
};

std::string where(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) {
    return {};
  }
  return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

std::string kind_of(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence: return "sequence";
    case YAML::NodeType::Map: return "map";
    case YAML::NodeType::Null: return "unit value";
    case YAML::NodeType::Scalar: return fmt::format("string \"{}\"", node.Scalar());
    default: return "undefined value";
  }
}

[[noreturn]] void wrong_type(const std::string& key, const YAML::Node& node,
                             std::string_view expected) {
  throw ConfigError{
      fmt::format("{}: invalid type: {}, expected {}{}", key, kind_of(node), expected, where(node))};
}

// A null value (`key: ~` or `key:` alone) counts as absent everywhere: the key default
// applies, as it does for a whole section written empty.
bool is_absent(const YAML::Node& node) { return !node.IsDefined() || node.IsNull(); }

// A plain scalar was written without quotes; only those can be numbers or booleans.
bool is_plain(const YAML::Node& node) { return node.Tag() != "!"; }

std::string as_text(const std::string& key, const YAML::Node& node) {
  if (!node.IsScalar()) {
    wrong_type(key, node, "a string");
  }
  return node.Scalar();
}

bool as_bool(const std::string& key, const YAML::Node& node) {
  if (node.IsScalar() && is_plain(node)) {
    const std::string& s = node.Scalar();
    if (s == "true" || s == "True" || s == "TRUE") {
      return true;
    }
    if (s == "false" || s == "False" || s == "FALSE") {
      return false;
    }
  }
  wrong_type(key, node, "a boolean");
}

std::uint32_t as_u32(const std::string& key, const YAML::Node& node) {
  if (node.IsScalar() && is_plain(node)) {
    std::string_view s = node.Scalar();
    if (!s.empty() && s.front() == '+') {
      s.remove_prefix(1);
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) {
      return value;
    }
    if (ec == std::errc::result_out_of_range) {
      throw ConfigError{fmt::format("{}: invalid value: integer `{}`, expected u32{}", key,
                                    node.Scalar(), where(node))};
    }
  }
  wrong_type(key, node, "u32");
}

double as_f64(const std::string& key, const YAML::Node& node) {
  if (node.IsScalar() && is_plain(node)) {
    const std::string& s = node.Scalar();
    if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf") {
      return HUGE_VAL;
    }
    if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
      return -HUGE_VAL;
    }
    if (s == ".nan" || s == ".NaN" || s == ".NAN") {
      return std::numeric_limits<double>::quiet_NaN();
    }
    // strtod would also take "inf", "0x1p3" and friends; YAML does not.
    const bool digits_only = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
      return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    });
    if (digits_only) {
      char* end = nullptr;
      errno = 0;
      const double v = std::strtod(s.c_str(), &end);
      if (end == s.c_str() + s.size() && errno == 0) {
        return v;
      }
    }
  }
  wrong_type(key, node, "f64");
}

std::vector<std::string> as_text_list(const std::string& key, const YAML::Node& node) {
  if (!node.IsSequence()) {
    wrong_type(key, node, "a sequence");
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < node.size(); ++i) {
    out.push_back(as_text(fmt::format("{}[{}]", key, i), node[i]));
  }
  return out;
}

// Collects the known keys of one mapping, refusing a known key given twice. yaml-cpp keeps
// duplicate entries in a map node instead of rejecting them, so this is checked here.
class Fields {
 public:
  Fields(std::string section, const YAML::Node& node, std::initializer_list<std::string_view> known)
      : m_section(std::move(section)) {
    if (!node.IsMap()) {
      wrong_type(m_section.empty() ? "config" : m_section, node,
                 m_section.empty() ? "struct Config" : fmt::format("struct {}", m_section));
    }
    for (const auto& entry : node) {
      if (!entry.first.IsScalar()) {
        continue;
      }
      const std::string& name = entry.first.Scalar();
      if (std::find(known.begin(), known.end(), name) == known.end()) {
        continue;
      }
      if (!m_values.emplace(name, entry.second).second) {
        throw ConfigError{fmt::format("{}duplicate field `{}`{}", prefix(), name, where(entry.first))};
      }
    }
  }

  /// The value of `name`, or an undefined node when the key is missing.
  YAML::Node get(const std::string& name) const {
    const auto it = m_values.find(name);
    return it == m_values.end() ? YAML::Node(YAML::NodeType::Undefined) : it->second;
  }
  std::string key(std::string_view name) const {
    return m_section.empty() ? std::string(name) : fmt::format("{}.{}", m_section, name);
  }

  void text(const char* name, std::string& out) const {
    if (const YAML::Node n = get(name); !is_absent(n)) out = as_text(key(name), n);
  }
  void opt_text(const char* name, std::optional<std::string>& out) const {
    if (const YAML::Node n = get(name); !is_absent(n)) out = as_text(key(name), n);
  }
  void flag(const char* name, bool& out) const {
    if (const YAML::Node n = get(name); !is_absent(n)) out = as_bool(key(name), n);
  }
  void u32(const char* name, std::uint32_t& out) const {
    if (const YAML::Node n = get(name); !is_absent(n)) out = as_u32(key(name), n);
  }
  void f64(const char* name, double& out) const {
    if (const YAML::Node n = get(name); !is_absent(n)) out = as_f64(key(name), n);
  }
  void texts(const char* name, std::vector<std::string>& out) const {
    if (const YAML::Node n = get(name); !is_absent(n)) out = as_text_list(key(name), n);
  }

 private:
  std::string prefix() const { return m_section.empty() ? std::string() : m_section + ": "; }

  std::string m_section;
  std::map<std::string, YAML::Node> m_values;
};

// Each section reader starts from the key defaults: a present section (even an empty one)
// takes them, while a missing section keeps the record's section default.

PathsConfig read_paths(const YAML::Node& node) {
  PathsConfig out{"/etc/quellis/allowlist", "/etc/quellis/rules.d"};
  if (is_absent(node)) return out;
  const Fields f("paths", node, {"allowlist", "rules"});
  f.text("allowlist", out.allowlist);
  f.text("rules", out.rules);
  return out;
}

CollectorConfig read_collector(const YAML::Node& node, std::size_t index) {
  CollectorConfig out;
  if (is_absent(node)) return out;
  const Fields f(fmt::format("collectors[{}]", index), node,
                 {"type", "path", "source_type", "services", "enabled"});
  f.text("type", out.type);
  f.opt_text("path", out.path);
  f.opt_text("source_type", out.source_type);
  f.texts("services", out.services);
  f.flag("enabled", out.enabled);
  return out;
}

std::vector<CollectorConfig> read_collectors(const YAML::Node& node) {
  std::vector<CollectorConfig> out;
  if (is_absent(node)) return out;
  if (!node.IsSequence()) wrong_type("collectors", node, "a sequence");
  for (std::size_t i = 0; i < node.size(); ++i) {
    out.push_back(read_collector(node[i], i));
  }
  return out;
}

// The name is spliced into nft's own command language, where a space, a brace or a
// semicolon would start another statement: only a plain identifier is let through.
void check_firewall_name(const std::string& key, const std::string& name) {
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
  if (name.empty() || name.size() > MAX_FIREWALL_NAME_LENGTH || !plain) {
    throw ConfigError{fmt::format(
        "{}: invalid value \"{}\": expected 1 to {} characters of A-Z, a-z, 0-9, _ and -", key,
        name, MAX_FIREWALL_NAME_LENGTH)};
  }
}

ActuatorConfig read_actuator(const YAML::Node& node) {
  ActuatorConfig out;
  if (is_absent(node)) return out;
  const Fields f("actuator", node, {"backend", "chain", "table"});
  f.text("backend", out.backend);
  f.text("chain", out.chain);
  f.text("table", out.table);
  check_firewall_name(f.key("chain"), out.chain);
  check_firewall_name(f.key("table"), out.table);
  return out;
}

AuditConfig read_audit(const YAML::Node& node) {
  AuditConfig out;
  if (is_absent(node)) return out;
  const Fields f("audit", node, {"path", "verify_on_startup"});
  f.text("path", out.path);
  f.flag("verify_on_startup", out.verify_on_startup);
  return out;
}

LogConfig read_log(const YAML::Node& node) {
  LogConfig out{"INFO", std::nullopt};
  if (is_absent(node)) return out;
  const Fields f("log", node, {"level", "path"});
  f.text("level", out.level);
  f.opt_text("path", out.path);
  return out;
}

SafetyConfig read_safety(const YAML::Node& node) {
  SafetyConfig out;
  if (is_absent(node)) return out;
  const Fields f("safety", node,
                 {"max_blocks_per_minute", "max_tracked_addresses", "ipv6_prefix"});
  f.u32("max_blocks_per_minute", out.max_blocks_per_minute);
  f.u32("max_tracked_addresses", out.max_tracked_addresses);
  f.u32("ipv6_prefix", out.ipv6_prefix);
  if (out.ipv6_prefix < 1 || out.ipv6_prefix > 128) {
    throw ConfigError{fmt::format("safety.ipv6_prefix: invalid value {}: expected 1 to 128{}",
                                  out.ipv6_prefix, where(f.get("ipv6_prefix")))};
  }
  if (out.max_tracked_addresses == 0) {
    throw ConfigError{fmt::format("safety.max_tracked_addresses: invalid value 0: expected at least 1{}",
                                  where(f.get("max_tracked_addresses")))};
  }
  return out;
}

SyslogConfig read_syslog(const YAML::Node& node) {
  SyslogConfig out;
  if (is_absent(node)) return out;
  const Fields f("syslog", node, {"mode", "tag", "facility", "emit", "rate_limit_seconds"});
  f.text("mode", out.mode);
  f.text("tag", out.tag);
  f.text("facility", out.facility);
  f.texts("emit", out.emit);
  f.u32("rate_limit_seconds", out.rate_limit_seconds);
  return out;
}

BaselineConfig read_baseline(const YAML::Node& node) {
  BaselineConfig out;
  if (is_absent(node)) return out;
  const Fields f("baseline", node,
                 {"enabled", "min_samples", "min_hours", "learning_period_hours",
                  "save_interval_seconds", "anomaly_sensitivity", "max_metrics"});
  f.flag("enabled", out.enabled);
  f.u32("min_samples", out.min_samples);
  f.u32("min_hours", out.min_hours);
  f.u32("learning_period_hours", out.learning_period_hours);
  f.u32("save_interval_seconds", out.save_interval_seconds);
  f.f64("anomaly_sensitivity", out.anomaly_sensitivity);
  f.u32("max_metrics", out.max_metrics);
  return out;
}

CorrelationConfig read_correlation(const YAML::Node& node) {
  CorrelationConfig out;
  if (is_absent(node)) return out;
  const Fields f("correlation", node,
                 {"enabled", "max_active_states", "state_timeout_minutes",
                  "cleanup_interval_seconds", "max_chains"});
  f.flag("enabled", out.enabled);
  f.u32("max_active_states", out.max_active_states);
  f.u32("state_timeout_minutes", out.state_timeout_minutes);
  f.u32("cleanup_interval_seconds", out.cleanup_interval_seconds);
  f.u32("max_chains", out.max_chains);
  return out;
}

IngestConfig read_ingest(const YAML::Node& node) {
  IngestConfig out;
  if (is_absent(node)) return out;
  const Fields f("ingest", node, {"resume_max_seconds", "resume_max_lines"});
  f.u32("resume_max_seconds", out.resume_max_seconds);
  f.u32("resume_max_lines", out.resume_max_lines);
  return out;
}

Config read_config(const YAML::Node& doc) {
  Config config;  // section defaults; an empty document has every section missing
  if (is_absent(doc)) return config;
  const Fields f("", doc,
                 {"mode", "paths", "collectors", "actuator", "audit", "log", "safety", "syslog",
                  "baseline", "correlation", "ingest", "private_networks"});
  f.text("mode", config.mode);
  if (f.get("paths").IsDefined()) config.paths = read_paths(f.get("paths"));
  config.collectors = read_collectors(f.get("collectors"));
  config.actuator = read_actuator(f.get("actuator"));
  config.audit = read_audit(f.get("audit"));
  if (f.get("log").IsDefined()) config.log = read_log(f.get("log"));
  config.safety = read_safety(f.get("safety"));
  config.syslog = read_syslog(f.get("syslog"));
  config.baseline = read_baseline(f.get("baseline"));
  config.correlation = read_correlation(f.get("correlation"));
  config.ingest = read_ingest(f.get("ingest"));
  f.texts("private_networks", config.private_networks);
  return config;
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool one_of(const std::string& id, std::initializer_list<std::string_view> ids) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

Config Config::defaults(const Root& root) {
  Config config;
  config.private_networks = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"};
  config.distro = detect_distro(root);
  return config;
}

Result<Config> parse_config(std::string_view text, const DistroInfo& distro) {
  Config config;
  try {
    const std::vector<YAML::Node> docs = YAML::LoadAll(std::string(text));
    if (docs.size() > 1) {
      return fail("deserializing from YAML containing more than one document is not supported");
    }
    config = read_config(docs.empty() ? YAML::Node() : docs.front());
  } catch (const ConfigError& e) {
    return tl::unexpected(Error{e.message});
  } catch (const YAML::Exception& e) {
    return tl::unexpected(Error{e.what()});
  }
  config.distro = distro;
  if (config.collectors.empty()) {
    CollectorConfig auth;
    auth.type = "file";
    auth.path = distro.auth_log;
    auth.source_type = "auth";
    auth.services = default_auth_services();
    auth.enabled = true;
    config.collectors.push_back(std::move(auth));
  }
  return config;
}

Result<Config> load_config(const std::filesystem::path& path, const Root& root) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // Any failure to examine the path (missing, permission, dangling parent) means defaults.
  if (ec || !std::filesystem::exists(status)) {
    return Config::defaults(root);
  }
  QUELLIS_TRY_ASSIGN(const std::string text, read_file(path));
  return parse_config(text, detect_distro(root));
}

DistroInfo parse_os_release(std::string_view text) {
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const std::size_t eq = line.find('='); eq != std::string_view::npos) {
      std::string_view value = line.substr(eq + 1);
      while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
      values[std::string(line.substr(0, eq))] = std::string(value);
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  const auto get = [&](const char* key) -> std::optional<std::string> {
    const auto it = values.find(key);
    return it == values.end() ? std::nullopt : std::optional(it->second);
  };

  DistroInfo info;
  info.id = lower(get("ID").value_or(""));
  info.pretty_name = get("PRETTY_NAME").value_or(get("NAME").value_or("Unknown"));
  info.version_id = get("VERSION_ID").value_or("");
  const std::string like = lower(get("ID_LIKE").value_or(""));

  if (one_of(info.id, {"ubuntu", "debian", "pop", "kali", "zorin", "linuxmint", "elementary"}) ||
      contains(like, "debian") || contains(like, "ubuntu")) {
    info.family = "debian";
    info.auth_log = "/var/log/auth.log";
  } else if (one_of(info.id, {"fedora", "rhel", "centos", "rocky", "alma", "oracle", "amazon",
                              "cloudlinux"}) ||
             contains(like, "rhel") || contains(like, "fedora")) {
    info.family = "redhat";
    info.auth_log = "/var/log/secure";
  } else if (one_of(info.id, {"opensuse", "suse", "sles"}) || contains(like, "suse")) {
    info.family = "suse";
    info.auth_log = "/var/log/messages";
  } else if (one_of(info.id, {"arch", "manjaro", "endeavouros", "garuda"}) ||
             contains(like, "arch")) {
    info.family = "arch";
    info.auth_log = "/var/log/auth.log";
  } else {
    info.family = "unknown";
    info.auth_log = "/var/log/auth.log";
  }
  return info;
}

DistroInfo detect_distro(const Root& root) {
  DistroInfo info;
  if (auto text = read_file(root.os_release())) {
    info = parse_os_release(*text);
  }
  if (!path_exists(root.resolve(info.auth_log))) {
    for (const char* candidate : {"/var/log/auth.log", "/var/log/secure", "/var/log/messages"}) {
      if (path_exists(root.resolve(candidate))) {
        info.auth_log = candidate;
        break;
      }
    }
  }
  return info;
}

}  // namespace quellis
