#pragma once
// What the egress monitor knows: programs denied and allowed outbound connections
// ("/etc/quellis/egress.yaml" on top of the built-in names) and the learned destinations
// per program ("/var/lib/quellis/egress_baseline.json").

#include <array>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/root.hpp"

namespace quellis {

/// Server programs that should never open connections to the outside.
inline constexpr std::array<std::string_view, 16> BUILTIN_DENY = {
    "sshd",     "nginx",        "apache2", "httpd",   "php-fpm", "php-cgi",
    "mysqld",   "mariadbd",     "postgres", "redis-server", "mongod", "vsftpd",
    "proftpd",  "pure-ftpd",    "dovecot", "postfix"};

/// Programs whose outbound connections are never judged. Command names are cut to 15
/// characters by the kernel, so "systemd-timesyncd" is listed but can never match.
inline constexpr std::array<std::string_view, 18> BUILTIN_ALLOW = {
    "apt",  "apt-get", "dpkg",  "yum",     "dnf",     "pacman",
    "curl", "wget",    "git",   "ssh",     "scp",     "rsync",
    "ntpd", "chronyd", "systemd-timesyncd", "prometheus", "telegraf", "node_exporter"};

inline constexpr std::string_view EGRESS_POLICY_PATH = "/etc/quellis/egress.yaml";
inline constexpr std::string_view EGRESS_BASELINE_PATH = "/var/lib/quellis/egress_baseline.json";

using NameSet = std::set<std::string>;
/// Program name -> destination addresses it has been seen to use.
using EgressBaseline = std::map<std::string, std::set<std::string>>;

struct EgressPolicy {
  NameSet deny;
  NameSet allow;
  bool container_support = true;
  bool udp_monitoring = true;
};

/// The built-in lists with both switches on.
EgressPolicy builtin_egress_policy();

/// The built-in policy with the policy file's text applied: `deny_egress` and
/// `allow_egress` entries are added, `container_support` and `udp_monitoring` taken. An
/// unknown key or a value of the wrong kind is a fault, one line per fault
/// "{name}:{line}: {key}: {what}"; empty text gives the built-in policy.
Result<EgressPolicy> read_egress_policy(std::string_view yaml_text, std::string_view name);

/// As read_egress_policy, but text with any fault gives the built-in policy unchanged
/// (its deny list still applies); `check` and `start` report and refuse such a file.
EgressPolicy parse_egress_policy(std::string_view yaml_text);

/// Reads EGRESS_POLICY_PATH under `root` strictly: a missing file gives the built-in
/// policy, an unreadable or faulty one an error.
Result<EgressPolicy> try_load_egress_policy(const Root& root);

/// The baseline file's text: one JSON object of arrays of texts. Anything else, even in
/// part, is an empty baseline.
EgressBaseline parse_egress_baseline(std::string_view json_text);

/// The baseline as the file holds it: JSON indented by two spaces, one element per line.
std::string serialize_egress_baseline(const EgressBaseline& baseline);

}  // namespace quellis
