/*
 * Holds the table of every config.yaml key, with its YamlType and, for closed sets, the allowed
 * words. config_keys hands it to check_yaml_schema in parse_config before any value is read.
 * Section rows ("paths", Map) sit beside their dotted children, and the "collectors" MapList has
 * its children under "collectors[]". No row sets required or check, so any key may be left out and
 * free text such as the chain name is checked by its reader in config.cpp.
 */
#include "config/config_schema.hpp"

#include <array>
#include <string_view>

namespace quellis {
namespace {

using sv = std::string_view;

// "enforce" must stay spelled as Config::enforcing tests it; any other word here would pass the
// schema and still only observe.
constexpr std::array<sv, 2> MODES = {"observe", "enforce"};
// The two collector types the schema admits.
constexpr std::array<sv, 2> COLLECTOR_TYPES = {"file", "journald"};
// "auth" and the names the classifier reads as web access logs (engine is_web_source).
constexpr std::array<sv, 6> SOURCE_TYPES = {"auth", "web", "http", "nginx", "apache", "access"};
constexpr std::array<sv, 2> BACKENDS = {"nftables", "iptables"};
// Both all-upper and all-lower spellings are listed; mixed case such as "Info" is refused.
constexpr std::array<sv, 16> LOG_LEVELS = {"TRACE", "DEBUG", "INFO",  "WARN",  "WARNING", "ERROR",
                                           "CRITICAL", "OFF", "trace", "debug", "info",   "warn",
                                           "warning", "error", "critical", "off"};
// Only "local" sends anything; the others say so in words instead of by a typo.
constexpr std::array<sv, 3> SYSLOG_MODES = {"local", "off", "none"};

using T = YamlType;

// The deduced array type holds YamlKey rows; each row's word array is taken as a span.
const std::array CONFIG_KEYS = {
    YamlKey{"mode", T::Text, MODES},
    YamlKey{"paths", T::Map},
    YamlKey{"paths.allowlist", T::Text},
    YamlKey{"paths.rules", T::Text},
    YamlKey{"collectors", T::MapList},
    YamlKey{"collectors[].type", T::Text, COLLECTOR_TYPES},
    YamlKey{"collectors[].path", T::Text},
    YamlKey{"collectors[].source_type", T::Text, SOURCE_TYPES},
    YamlKey{"collectors[].services", T::TextList},
    YamlKey{"collectors[].enabled", T::Bool},
    YamlKey{"actuator", T::Map},
    YamlKey{"actuator.backend", T::Text, BACKENDS},
    YamlKey{"actuator.chain", T::Text},
    YamlKey{"actuator.table", T::Text},
    YamlKey{"audit", T::Map},
    YamlKey{"audit.path", T::Text},
    YamlKey{"audit.verify_on_startup", T::Bool},
    YamlKey{"audit.keep", T::U32},
    YamlKey{"log", T::Map},
    YamlKey{"log.level", T::Text, LOG_LEVELS},
    YamlKey{"log.path", T::Text},
    YamlKey{"safety", T::Map},
    YamlKey{"safety.max_blocks_per_minute", T::U32},
    YamlKey{"safety.max_tracked_addresses", T::U32},
    YamlKey{"safety.ipv6_prefix", T::U32},
    YamlKey{"syslog", T::Map},
    YamlKey{"syslog.mode", T::Text, SYSLOG_MODES},
    YamlKey{"syslog.tag", T::Text},
    YamlKey{"syslog.facility", T::Text},
    YamlKey{"syslog.emit", T::TextList},
    YamlKey{"syslog.rate_limit_seconds", T::U32},
    YamlKey{"baseline", T::Map},
    YamlKey{"baseline.enabled", T::Bool},
    YamlKey{"baseline.min_samples", T::U32},
    YamlKey{"baseline.min_hours", T::U32},
    YamlKey{"baseline.learning_period_hours", T::U32},
    YamlKey{"baseline.save_interval_seconds", T::U32},
    YamlKey{"baseline.anomaly_sensitivity", T::F64},
    YamlKey{"baseline.max_metrics", T::U32},
    YamlKey{"correlation", T::Map},
    YamlKey{"correlation.enabled", T::Bool},
    YamlKey{"correlation.max_active_states", T::U32},
    YamlKey{"correlation.state_timeout_minutes", T::U32},
    YamlKey{"correlation.cleanup_interval_seconds", T::U32},
    YamlKey{"correlation.max_chains", T::U32},
    YamlKey{"ingest", T::Map},
    YamlKey{"ingest.resume_max_seconds", T::U64},
    YamlKey{"ingest.resume_max_lines", T::U64},
    YamlKey{"private_networks", T::TextList},
};

}  // namespace

// The span views the static array, so it stays valid for the program's life.
std::span<const YamlKey> config_keys() { return CONFIG_KEYS; }

// Exposes SOURCE_TYPES itself, so other code checks against the same words the schema admits.
std::span<const std::string_view> collector_source_types() { return SOURCE_TYPES; }

}  // namespace quellis
