/*
 * Turns config.yaml text into a Config record and works out the host's distribution. parse_config
 * parses the text, checks it against config_keys() with check_yaml_schema, and only then lets
 * read_config walk the sections through Fields. A range or meaning fault found by a section reader
 * is thrown as ConfigError and caught in parse_config, where it becomes an Error naming the file,
 * line and key. After reading, the distro is filled in and, when no collector was given, one file
 * collector for the auth log is added. load_config supplies defaults when the file cannot be
 * examined, and detect_distro picks the auth log from os-release and the files present under the
 * root.
 */
#include "config/config.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <system_error>

#include "common/fs.hpp"
#include "common/yaml_doc.hpp"
#include "common/yaml_schema.hpp"
#include "config/config_schema.hpp"

namespace quellis {
namespace {

// Thrown inside this file only; parse_config turns it into an Error so that no exception
// crosses the module boundary. The schema check has already refused unknown keys and
// values of the wrong kind, so what is thrown here is a fault of range or of meaning.
struct ConfigError {
  // Carries the line, the dotted key and the message through to format_problem in parse_config.
  YamlProblem problem;
};

// The value of each key is taken from the document that check_yaml_schema accepted; a
// null value (`key: ~` or `key:` alone) counts as absent, so the key default applies, as
// it does for a whole section written empty.
class Fields {
 public:
  // `section` is the dotted prefix used in messages (empty at the top level); `node` may be null
  // for a missing section, and then every reader below leaves its output untouched, so the
  // struct's own defaults stay.
  Fields(std::string section, const YamlNode* node) : m_section(std::move(section)), m_node(node) {}

  // Every reader goes through this, so a missing section, a missing key and a null value all look
  // the same and leave the default in place.
  const YamlNode* get(std::string_view name) const {
    const YamlNode* value = m_node == nullptr ? nullptr : m_node->find(name);
    return value == nullptr || value->is_null() ? nullptr : value;
  }
  // At the top level "mode" stays "mode"; with the section "collectors[2]" the name "type" gives
  // "collectors[2].type".
  std::string key(std::string_view name) const {
    return m_section.empty() ? std::string(name) : fmt::format("{}.{}", m_section, name);
  }

  // The scalar is copied as written, so `chain: 90` gives the text "90".
  void text(std::string_view name, std::string& out) const {
    if (const YamlNode* n = get(name)) out = n->text;
  }
  void opt_text(std::string_view name, std::optional<std::string>& out) const {
    if (const YamlNode* n = get(name)) out = n->text;
  }
  void flag(std::string_view name, bool& out) const {
    // A present value that yaml_bool cannot read is refused by take; the numeric readers below
    // work the same way.
    if (const YamlNode* n = get(name)) out = take(name, *n, yaml_bool(*n));
  }
  void u32(std::string_view name, std::uint32_t& out) const {
    if (const YamlNode* n = get(name)) out = take(name, *n, yaml_u32(*n));
  }
  void u64(std::string_view name, std::uint64_t& out) const {
    if (const YamlNode* n = get(name)) out = take(name, *n, yaml_u64(*n));
  }
  void f64(std::string_view name, double& out) const {
    if (const YamlNode* n = get(name)) out = take(name, *n, yaml_f64(*n));
  }
  // A present list replaces the default whole rather than adding to it: `emit: [block]` leaves
  // only "block" in SyslogConfig::emit.
  void texts(std::string_view name, std::vector<std::string>& out) const {
    if (const YamlNode* n = get(name)) {
      out.clear();
      for (const YamlNode& item : n->items) out.push_back(item.text);
    }
  }

  /// A range or meaning fault of the key `name`.
  [[noreturn]] void refuse(std::string_view name, std::string message) const {
    // The node is looked up again only to get its line; a fault in a value that came from a
    // default has no node, so the line is 0 and format_problem leaves it out.
    const YamlNode* n = get(name);
    throw ConfigError{YamlProblem{n != nullptr ? n->line : 0, key(name), std::move(message)}};
  }

 private:
  // The schema check guarantees the reading; a mismatch between the table and this reader
  // is still refused rather than defaulted.
  template <typename V>
  V take(std::string_view name, const YamlNode& node, std::optional<V> value) const {
    // The optional from the yaml_* reader is empty when the text does not parse as V.
    if (!value) throw ConfigError{YamlProblem{node.line, key(name), "value of the wrong kind"}};
    return *value;
  }

  std::string m_section;
  const YamlNode* m_node;
};

// Each section reader starts from the key defaults: a present section (even an empty one)
// takes them, while a missing section keeps the record's section default.

PathsConfig read_paths(const YamlNode* node) {
  // PathsConfig has no member defaults, so the key defaults are given here; read_config calls this
  // only when the section is present.
  PathsConfig out{"/etc/quellis/allowlist", "/etc/quellis/rules.d"};
  const Fields f("paths", node);
  f.text("allowlist", out.allowlist);
  f.text("rules", out.rules);
  return out;
}

// The index goes into the key, so a fault in the second collector reads "collectors[1].enabled".
CollectorConfig read_collector(const YamlNode& node, std::size_t index) {
  CollectorConfig out;
  const Fields f(fmt::format("collectors[{}]", index), &node);
  f.text("type", out.type);
  f.opt_text("path", out.path);
  f.opt_text("source_type", out.source_type);
  f.texts("services", out.services);
  f.flag("enabled", out.enabled);
  return out;
}

std::vector<CollectorConfig> read_collectors(const YamlNode* node) {
  std::vector<CollectorConfig> out;
  // An absent, null or empty list all give no collectors; parse_config then adds the default auth
  // collector.
  if (node == nullptr || node->is_null()) return out;
  for (std::size_t i = 0; i < node->items.size(); ++i) {
    out.push_back(read_collector(node->items[i], i));
  }
  return out;
}

// The name is spliced into nft's own command language, where a space, a brace or a
// semicolon would start another statement: only a plain identifier is let through.
void check_firewall_name(const Fields& f, std::string_view name, const std::string& value) {
  // Checked character by character against ASCII ranges, so no locale can widen the set.
  const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
  // The empty test is needed because all_of is true for an empty string. "QUELLIS" passes; "my
  // chain" fails on the space; a 65-character name fails on length.
  if (value.empty() || value.size() > MAX_FIREWALL_NAME_LENGTH || !plain) {
    f.refuse(name, fmt::format("invalid value \"{}\": expected 1 to {} characters of A-Z, a-z, 0-9, _ and -",
                               value, MAX_FIREWALL_NAME_LENGTH));
  }
}

ActuatorConfig read_actuator(const YamlNode* node) {
  ActuatorConfig out;
  const Fields f("actuator", node);
  f.text("backend", out.backend);
  f.text("chain", out.chain);
  f.text("table", out.table);
  // Run after both names are read, so defaults are checked too; they pass.
  check_firewall_name(f, "chain", out.chain);
  check_firewall_name(f, "table", out.table);
  return out;
}

AuditConfig read_audit(const YamlNode* node) {
  AuditConfig out;
  const Fields f("audit", node);
  f.text("path", out.path);
  f.flag("verify_on_startup", out.verify_on_startup);
  f.u32("keep", out.keep);
  return out;
}

LogConfig read_log(const YamlNode* node) {
  // LogConfig has no member default for level, so "INFO" is set here; a missing log section never
  // reaches this and keeps level empty.
  LogConfig out{"INFO", std::nullopt};
  const Fields f("log", node);
  f.text("level", out.level);
  f.opt_text("path", out.path);
  return out;
}

SafetyConfig read_safety(const YamlNode* node) {
  SafetyConfig out;
  const Fields f("safety", node);
  f.u32("max_blocks_per_minute", out.max_blocks_per_minute);
  f.u32("max_tracked_addresses", out.max_tracked_addresses);
  f.u32("ipv6_prefix", out.ipv6_prefix);
  // The schema only proves the value fits in 32 bits; 0 and 129 are refused here.
  if (out.ipv6_prefix < 1 || out.ipv6_prefix > 128) {
    f.refuse("ipv6_prefix", fmt::format("invalid value {}: expected 1 to 128", out.ipv6_prefix));
  }
  // Zero is refused; any other 32-bit value is taken.
  if (out.max_tracked_addresses == 0) {
    f.refuse("max_tracked_addresses", "invalid value 0: expected at least 1");
  }
  return out;
}

SyslogConfig read_syslog(const YamlNode* node) {
  SyslogConfig out;
  const Fields f("syslog", node);
  f.text("mode", out.mode);
  f.text("tag", out.tag);
  f.text("facility", out.facility);
  f.texts("emit", out.emit);
  f.u32("rate_limit_seconds", out.rate_limit_seconds);
  return out;
}

BaselineConfig read_baseline(const YamlNode* node) {
  BaselineConfig out;
  const Fields f("baseline", node);
  f.flag("enabled", out.enabled);
  f.u32("min_samples", out.min_samples);
  f.u32("min_hours", out.min_hours);
  f.u32("learning_period_hours", out.learning_period_hours);
  f.u32("save_interval_seconds", out.save_interval_seconds);
  f.f64("anomaly_sensitivity", out.anomaly_sensitivity);
  f.u32("max_metrics", out.max_metrics);
  return out;
}

CorrelationConfig read_correlation(const YamlNode* node) {
  CorrelationConfig out;
  const Fields f("correlation", node);
  f.flag("enabled", out.enabled);
  f.u32("max_active_states", out.max_active_states);
  f.u32("state_timeout_minutes", out.state_timeout_minutes);
  f.u32("cleanup_interval_seconds", out.cleanup_interval_seconds);
  f.u32("max_chains", out.max_chains);
  return out;
}

IngestConfig read_ingest(const YamlNode* node) {
  IngestConfig out;
  const Fields f("ingest", node);
  f.u64("resume_max_seconds", out.resume_max_seconds);
  f.u64("resume_max_lines", out.resume_max_lines);
  return out;
}

// Starts from a default Config, so private_networks stays empty unless the file lists it; the
// three private ranges come only from Config::defaults.
Config read_config(const YamlNode& doc) {
  Config config;  // section defaults; an empty document has every section missing
  if (doc.is_null()) return config;
  const Fields f("", &doc);
  f.text("mode", config.mode);
  // A section present but empty takes the key defaults; absent, the section default.
  if (doc.find("paths") != nullptr) config.paths = read_paths(f.get("paths"));
  // The other sections are read whether present or not: with a null node each reader returns its
  // struct defaults unchanged, except for the firewall-name and range checks, which the defaults
  // pass.
  config.collectors = read_collectors(f.get("collectors"));
  config.actuator = read_actuator(f.get("actuator"));
  config.audit = read_audit(f.get("audit"));
  if (doc.find("log") != nullptr) config.log = read_log(f.get("log"));
  config.safety = read_safety(f.get("safety"));
  config.syslog = read_syslog(f.get("syslog"));
  config.baseline = read_baseline(f.get("baseline"));
  config.correlation = read_correlation(f.get("correlation"));
  config.ingest = read_ingest(f.get("ingest"));
  f.texts("private_networks", config.private_networks);
  return config;
}

// The error_code overload makes an unreadable path count as absent instead of throwing.
bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::string lower(std::string_view text) {
  std::string out(text);
  // Each char goes through unsigned char because std::tolower on a negative char value is
  // undefined.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Whole-string match, so "ubuntu" matches only "ubuntu", not "ubuntu-core".
bool one_of(const std::string& id, std::initializer_list<std::string_view> ids) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Substring match, so ID_LIKE "rhel centos fedora" matches "rhel".
bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

// Paths stay empty here; with_rooted_paths rewrites only the two shipped paths, so they stay empty
// through load_config as well.
Config Config::defaults(const Root& root) {
  Config config;
  config.private_networks = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"};
  config.distro = detect_distro(root);
  return config;
}

Result<Config> parse_config(std::string_view text, const DistroInfo& distro, std::string_view name) {
  // No document at all is replaced by a default YamlNode, and read_config returns the section
  // defaults when that node is null.
  QUELLIS_TRY_ASSIGN(const std::optional<YamlNode> doc, parse_yaml_document(text, name));
  const YamlNode empty;
  const YamlNode& root = doc ? *doc : empty;
  // Every schema problem is reported at once, but read_config stops at its first range fault, so
  // at most one of those is reported.
  if (const auto problems = check_yaml_schema(root, config_keys()); !problems.empty()) {
    return fail("{}", format_problems(name, problems));
  }
  Config config;
  try {
    config = read_config(root);
  } catch (const ConfigError& e) {
    return fail("{}", format_problem(name, e.problem));
  }
  // Set after reading because read_config never touches distro.
  config.distro = distro;
  // The default collector reads the distro's auth log as "auth" with default_auth_services().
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

namespace {

// The shipped locations are fixed paths like every other: under an injected root (a test's
// temporary tree) they resolve there, never to the host's own /etc/quellis.
Config with_rooted_paths(Config config, const Root& root) {
  // Only an exact match to the shipped path is moved under the root; any other path written in the
  // file is kept as is.
  if (config.paths.allowlist == "/etc/quellis/allowlist") {
    config.paths.allowlist = root.allowlist_file().string();
  }
  if (config.paths.rules == "/etc/quellis/rules.d") {
    config.paths.rules = root.rules_dir().string();
  }
  return config;
}

}  // namespace

Result<Config> load_config(const std::filesystem::path& path, const Root& root) {
  std::error_code ec;
  // Uses the error_code overload so that any failure to examine the path gives defaults instead of
  // an exception.
  const auto status = std::filesystem::status(path, ec);
  // Any failure to examine the path (missing, permission, dangling parent) means defaults.
  if (ec || !std::filesystem::exists(status)) {
    return with_rooted_paths(Config::defaults(root), root);
  }
  // Once the path exists, a read failure is returned as an error, not turned into defaults.
  QUELLIS_TRY_ASSIGN(const std::string text, read_file(path));
  QUELLIS_TRY_ASSIGN(Config config, parse_config(text, detect_distro(root), path.string()));
  return with_rooted_paths(std::move(config), root);
}

// Collects KEY=VALUE lines into a map, strips any number of leading and trailing quotes of either
// kind, and lets a later duplicate key win. Lines with no '=' are ignored. `ID="ubuntu"` gives
// values["ID"] = "ubuntu".
DistroInfo parse_os_release(std::string_view text) {
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  // `<=` with the break below lets the last line be read when the text has no final newline.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Lines ending in CRLF lose the '\r' before splitting.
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
  // Falls back from PRETTY_NAME to NAME to "Unknown".
  info.pretty_name = get("PRETTY_NAME").value_or(get("NAME").value_or("Unknown"));
  info.version_id = get("VERSION_ID").value_or("");
  const std::string like = lower(get("ID_LIKE").value_or(""));

  // The first branch that matches wins, in this order. ID "linuxmint" gives debian; ID "rocky"
  // with ID_LIKE "rhel centos fedora" gives redhat; anything unmatched gives "unknown" with
  // /var/log/auth.log.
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

// With no os-release the DistroInfo member defaults stand.
DistroInfo detect_distro(const Root& root) {
  DistroInfo info;
  if (auto text = read_file(root.os_release())) {
    info = parse_os_release(*text);
  }
  // When the family's auth log is missing under the root, the first candidate that exists is taken
  // in this fixed order; if none exists, the family's choice is kept.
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
