/*
 * Tests parse_config, load_config, parse_os_release and detect_distro. parse_config reads YAML
 * text with a given DistroInfo into a Config, or returns an error naming config.yaml, the line and
 * the key path. Two kinds of default are kept apart: a section absent from the text takes section
 * defaults (often empty), while a section present but empty or partial takes key defaults for its
 * missing keys. load_config reads a file under a Root, and detect_distro reads etc/os-release and
 * the log paths under that Root.
 */
#include "config/config.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quellis {
namespace {

using test::TempDir;

// A redhat-family distro whose auth log is /var/log/secure. The default collector takes its path
// from auth_log.
DistroInfo rocky() {
  DistroInfo d;
  d.id = "rocky";
  d.pretty_name = "Rocky Linux 9";
  d.family = "redhat";
  d.auth_log = "/var/log/secure";
  return d;
}

TEST(ParseConfig, KeyDefaultsAndSectionDefaultsDiffer) {
  struct Case {
    std::string_view name;
    std::string_view text;
    // Each case checks only the fields it is about.
    std::function<void(const Config&)> check;
  };
  const std::vector<Case> cases = {
      {"only mode: sections take section defaults, one collector for the auth log",
       "mode: enforce\n",
       [](const Config& c) {
         EXPECT_EQ(c.mode, "enforce");
         EXPECT_TRUE(c.enforcing());
         // The paths and log sections are absent here, so their values are empty. Compare the next
         // case, where the same sections are present but null.
         EXPECT_EQ(c.paths.allowlist, "");
         EXPECT_EQ(c.paths.rules, "");
         EXPECT_TRUE(c.private_networks.empty());
         EXPECT_EQ(c.log.level, "");
         EXPECT_FALSE(c.log.path.has_value());
         // With no collectors section, one file collector is made for the distro's auth log.
         ASSERT_EQ(c.collectors.size(), 1u);
         EXPECT_EQ(c.collectors[0].type, "file");
         EXPECT_EQ(c.collectors[0].path, "/var/log/secure");
         EXPECT_EQ(c.collectors[0].source_type, "auth");
         EXPECT_EQ(c.collectors[0].services,
                   (std::vector<std::string>{"sshd", "sshd-session", "sudo"}));
         EXPECT_TRUE(c.collectors[0].enabled);
         EXPECT_EQ(c.actuator.backend, "nftables");
         EXPECT_EQ(c.actuator.chain, "QUELLIS");
         EXPECT_EQ(c.actuator.table, "filter");
         EXPECT_EQ(c.audit.path, "/var/log/quellis/audit.log");
         EXPECT_EQ(c.audit.keep, 10u);
         EXPECT_EQ(c.safety.max_blocks_per_minute, 100u);
         // Sections the text never names still get these limits and counts.
         EXPECT_EQ(c.safety.max_tracked_addresses, 1'000'000u);
         EXPECT_EQ(c.safety.ipv6_prefix, 128u);
         EXPECT_EQ(c.correlation.max_chains, 100'000u);
         EXPECT_EQ(c.baseline.max_metrics, 200'000u);
         EXPECT_EQ(c.syslog.emit,
                   (std::vector<std::string>{"block", "permanent_block", "egress_alert", "critical"}));
         // The DistroInfo passed in is kept in the Config.
         EXPECT_EQ(c.distro.family, "redhat");
       }},
      {"empty paths and log sections take key defaults", "paths:\nlog: ~\n",
       [](const Config& c) {
         // "paths:" with no value and "log: ~" are both null, yet they count as present, so key
         // defaults fill them.
         EXPECT_EQ(c.paths.allowlist, "/etc/quellis/allowlist");
         EXPECT_EQ(c.paths.rules, "/etc/quellis/rules.d");
         EXPECT_EQ(c.log.level, "INFO");
         // With no mode key, mode is observe.
         EXPECT_EQ(c.mode, "observe");
       }},
      {"a present section keeps the key defaults of its missing keys",
       "paths: {rules: /srv/rules}\nsyslog:\n  rate_limit_seconds: 5\n",
       [](const Config& c) {
         EXPECT_EQ(c.paths.allowlist, "/etc/quellis/allowlist");
         EXPECT_EQ(c.paths.rules, "/srv/rules");
         EXPECT_EQ(c.syslog.rate_limit_seconds, 5u);
         // Keys missing from the syslog section keep their key defaults: mode local and the four
         // emit kinds.
         EXPECT_EQ(c.syslog.mode, "local");
         EXPECT_EQ(c.syslog.emit.size(), 4u);
       }},
      {"configured collectors replace the default one and take key defaults",
       "collectors:\n  - path: /var/log/nginx/access.log\n    source_type: web\n  - type: journald\n",
       [](const Config& c) {
         // Configured collectors replace the default one; they are not added to it.
         ASSERT_EQ(c.collectors.size(), 2u);
         EXPECT_EQ(c.collectors[0].path, "/var/log/nginx/access.log");
         EXPECT_EQ(c.collectors[0].source_type, "web");
         EXPECT_EQ(c.collectors[0].type, "file");
         EXPECT_TRUE(c.collectors[0].enabled);
         // A collector given without type becomes an enabled "file" collector, but its services
         // are not filled from the distro.
         EXPECT_TRUE(c.collectors[0].services.empty());
         EXPECT_EQ(c.collectors[1].type, "journald");
         // path and source_type are optional and stay unset when the collector does not give them.
         EXPECT_FALSE(c.collectors[1].path.has_value());
         EXPECT_FALSE(c.collectors[1].source_type.has_value());
       }},
      {"keys other branches read are accepted",
       "audit: {keep: 10}\ningest: {resume_max_seconds: 3600, resume_max_lines: 100000}\n"
       "safety: {max_blocks_per_minute: 7}\nlog: {level: debug}\nsyslog: {mode: off}\n",
       [](const Config& c) {
         // Only some of the accepted values are read back.
         EXPECT_EQ(c.safety.max_blocks_per_minute, 7u);
         EXPECT_EQ(c.log.level, "debug");
         EXPECT_EQ(c.syslog.mode, "off");
       }},
      {"typed values",
       "mode: observe\nbaseline:\n  enabled: false\n  anomaly_sensitivity: 2.5\n"
       "correlation: {enabled: False, max_active_states: +12}\nprivate_networks: [10.1.0.0/16]\n"
       "audit: {verify_on_startup: false, path: /tmp/a.log, keep: 4}\n",
       [](const Config& c) {
         EXPECT_EQ(c.mode, "observe");
         EXPECT_FALSE(c.enforcing());
         EXPECT_FALSE(c.baseline.enabled);
         // anomaly_sensitivity takes a fraction, while min_samples keeps its key default of 10.
         EXPECT_DOUBLE_EQ(c.baseline.anomaly_sensitivity, 2.5);
         EXPECT_EQ(c.baseline.min_samples, 10u);
         EXPECT_FALSE(c.correlation.enabled);
         // "+12" reads as 12 and "False" reads as false, as the YAML scalar readers allow.
         EXPECT_EQ(c.correlation.max_active_states, 12u);
         EXPECT_EQ(c.private_networks, (std::vector<std::string>{"10.1.0.0/16"}));
         EXPECT_FALSE(c.audit.verify_on_startup);
         EXPECT_EQ(c.audit.path, "/tmp/a.log");
         EXPECT_EQ(c.audit.keep, 4u);
       }},
      {"firewall names of every allowed character, 64 long; the safety limits",
       "actuator: {table: my-filter_2, chain: "
       "Q123456789012345678901234567890123456789012345678901234567890_-Z}\n"
       "safety: {ipv6_prefix: 64, max_tracked_addresses: 5000}\n",
       [](const Config& c) {
         EXPECT_EQ(c.actuator.table, "my-filter_2");
         // The chain name uses letters, digits, '_' and '-' and is exactly 64 characters long, the
         // longest accepted.
         EXPECT_EQ(c.actuator.chain.size(), 64u);
         EXPECT_EQ(c.safety.ipv6_prefix, 64u);
         EXPECT_EQ(c.safety.max_tracked_addresses, 5000u);
       }},
      {"the ingest section", "ingest: {resume_max_seconds: 30, resume_max_lines: 500}\n",
       [](const Config& c) {
         EXPECT_EQ(c.ingest.resume_max_seconds, 30u);
         EXPECT_EQ(c.ingest.resume_max_lines, 500u);
       }},
      {"an empty document has every section missing", "",
       [](const Config& c) {
         EXPECT_EQ(c.mode, "observe");
         // Ingest takes 600 s and 1000000 lines when the section is absent.
         EXPECT_EQ(c.ingest.resume_max_seconds, 600u);
         EXPECT_EQ(c.ingest.resume_max_lines, 1'000'000u);
         EXPECT_EQ(c.paths.rules, "");
         // With no document the default collector is still made for the auth log.
         EXPECT_EQ(c.collectors.size(), 1u);
         EXPECT_TRUE(c.private_networks.empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Config> config = parse_config(c.text, rocky());
    // ASSERT keeps a failed Result from being dereferenced, and the streamed message shows why it
    // failed.
    ASSERT_TRUE(config.has_value()) << config.error().message;
    c.check(*config);
  }
}

TEST(ParseConfig, DuplicateKeysAndWrongTypesAreErrors) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view message_part;
  };
  // Whole numbers fail when negative, fractional or past 4294967295, and a quoted "true" is text
  // rather than a boolean. Mode words are compared exactly, but ENFORCE still gets a suggestion of
  // enforce. A table or chain name fails with a space, ';', '}', no characters or 65 characters.
  // ipv6_prefix of 0 or 129 and max_tracked_addresses of 0 are refused.
  const std::vector<Case> cases = {
      {"duplicate top-level key", "mode: observe\nmode: enforce\n",
       "config.yaml:2: mode: given twice (first at line 1)"},
      {"duplicate key inside a section", "paths:\n  rules: /a\n  rules: /b\n",
       "config.yaml:3: paths.rules: given twice"},
      {"duplicate key inside a collector", "collectors:\n  - path: /a\n    path: /b\n",
       "config.yaml:3: collectors[0].path: given twice"},
      {"sequence where text belongs", "mode: [enforce]\n", "mode: expected text, found a sequence"},
      {"text where a number belongs", "safety:\n  max_blocks_per_minute: lots\n",
       "config.yaml:2: safety.max_blocks_per_minute: \"lots\" is not a whole number"},
      {"negative count", "safety: {max_blocks_per_minute: -1}\n", "\"-1\" is not a whole number"},
      {"count past 32 bits", "syslog: {rate_limit_seconds: 4294967296}\n",
       "syslog.rate_limit_seconds: \"4294967296\" is not a whole number from 0 to 4294967295"},
      {"word where a boolean belongs", "baseline: {enabled: maybe}\n", "is not true or false"},
      {"quoted boolean is text", "baseline: {enabled: \"true\"}\n", "is not true or false"},
      {"fraction where a count belongs", "safety: {max_blocks_per_minute: 2.5}\n", "\"2.5\" is not a whole"},
      {"number word where a float belongs", "baseline: {anomaly_sensitivity: high}\n", "\"high\" is not a number"},
      {"mapping where the collector list belongs", "collectors: {path: /a}\n", "expected a list"},
      {"sequence where a section belongs", "paths: [/a]\n", "paths: expected a mapping"},
      {"top level not a mapping", "- mode\n", "expected a mapping, found a sequence"},
      {"malformed YAML", "mode: [observe\n", "config.yaml:"},
      {"two documents", "mode: observe\n---\nmode: enforce\n", "more than one YAML document"},
      {"an alias to its enclosing anchor", "paths: &p\n  rules: *p\n", "a cycle"},
      {"mode in capitals", "mode: ENFORCE\n", "did you mean enforce?"},
      {"unknown top-level key", "colour: blue\n", "config.yaml:1: colour: unknown key"},
      {"unknown key in a section", "safety:\n  max_block_per_minute: 7\n",
       "config.yaml:2: safety.max_block_per_minute: unknown key; did you mean max_blocks_per_minute?"},
      {"unknown collector source", "collectors:\n  - path: /a\n    source_type: nginxx\n",
       "collectors[0].source_type: \"nginxx\" is not one of auth, web, http, nginx, apache, access; "
       "did you mean nginx?"},
      {"unknown syslog mode", "syslog: {mode: remote}\n", "syslog.mode: \"remote\" is not one of"},
      {"unknown log level", "log: {level: verbose}\n", "log.level"},
      // Table and chain names reach nft's command language.
      {"chain with a statement", "actuator: {chain: \"QUELLIS; flush ruleset\"}\n", "actuator.chain"},
      {"table with a space", "actuator: {table: \"filter x\"}\n", "actuator.table"},
      {"empty chain", "actuator: {chain: \"\"}\n", "actuator.chain"},
      {"chain of 65 characters", "actuator: {chain: AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA}\n",
       "actuator.chain"},
      {"table with a brace", "actuator: {table: \"t}\"}\n", "actuator.table"},
      {"IPv6 prefix past 128", "safety: {ipv6_prefix: 129}\n", "safety.ipv6_prefix"},
      {"IPv6 prefix zero", "safety: {ipv6_prefix: 0}\n", "safety.ipv6_prefix"},
      {"no tracked addresses", "safety: {max_tracked_addresses: 0}\n", "safety.max_tracked_addresses"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Config> config = parse_config(c.text, rocky());
    ASSERT_FALSE(config.has_value());
    // Each case passes if its fragment appears anywhere in the message.
    EXPECT_NE(config.error().message.find(c.message_part), std::string::npos)
        << config.error().message;
  }
}

TEST(LoadConfig, MissingFileGivesDefaultsAndExistingFileIsParsed) {
  // Root points load_config and detect_distro at this tree, so etc/os-release and var/log/secure
  // are read from it.
  TempDir dir;
  dir.write("etc/os-release", "ID=rocky\nPRETTY_NAME=\"Rocky Linux 9.3\"\n");
  dir.write("var/log/secure", "");
  const Root root(dir.path());

  // A missing file succeeds but with other defaults than empty text: no collectors at all, and
  // private_networks holds the three private IPv4 ranges instead of nothing.
  const Result<Config> missing = load_config(dir.path() / "nope.yaml", root);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->mode, "observe");
  EXPECT_TRUE(missing->collectors.empty());
  EXPECT_EQ(missing->paths.rules, "");
  EXPECT_EQ(missing->private_networks,
            (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}));
  // The distro comes from the tree's os-release.
  EXPECT_EQ(missing->distro.pretty_name, "Rocky Linux 9.3");

  const auto file = dir.write("etc/quellis/config.yaml", "mode: enforce\n");
  const Result<Config> present = load_config(file, root);
  ASSERT_TRUE(present.has_value());
  EXPECT_EQ(present->mode, "enforce");
  ASSERT_EQ(present->collectors.size(), 1u);
  // The default collector's path is written as /var/log/secure, not as a path inside the temporary
  // tree.
  EXPECT_EQ(present->collectors[0].path, "/var/log/secure");

  // A path that exists but cannot be read as a file is an error, not the defaults.
  const Result<Config> unreadable = load_config(dir.path() / "etc", root);
  EXPECT_FALSE(unreadable.has_value());

  // A file that parses but fails a check makes load_config fail too.
  const auto bad = dir.write("bad.yaml", "mode: a\nmode: b\n");
  EXPECT_FALSE(load_config(bad, root).has_value());
}

TEST(ParseOsRelease, FamiliesAndNames) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view id, pretty, family, version, auth_log;
  };
  // ID is lower-cased and unquoted, double and single quotes are removed, and CRLF endings are
  // handled. NAME is used when PRETTY_NAME is absent, and "Unknown" when neither is given. The
  // family comes from ID or a whole word of ID_LIKE, in any letter case, and debian is tried
  // before redhat. Auth logs are /var/log/secure for redhat, /var/log/messages for suse, and
  // /var/log/auth.log otherwise. A later duplicate key wins, a value keeps any '=' after the
  // first, and lines without '=' are skipped.
  const std::vector<Case> cases = {
      {"rocky", "ID=rocky\nPRETTY_NAME=\"Rocky Linux 9.3 (Blue Onyx)\"\nVERSION_ID=\"9.3\"\n",
       "rocky", "Rocky Linux 9.3 (Blue Onyx)", "redhat", "9.3", "/var/log/secure"},
      {"quoted capitalised Ubuntu with CRLF", "ID=\"Ubuntu\"\r\nNAME='Ubuntu'\r\n", "ubuntu",
       "Ubuntu", "debian", "", "/var/log/auth.log"},
      {"ID_LIKE substring", "ID=ol\nID_LIKE=\"Fedora RHEL\"\n", "ol", "Unknown", "redhat", "",
       "/var/log/secure"},
      {"identifiers are compared whole", "ID=opensuse-leap\nID_LIKE=\"suse opensuse\"\n",
       "opensuse-leap", "Unknown", "suse", "", "/var/log/messages"},
      {"arch family", "ID=manjaro\nNAME=Manjaro\n", "manjaro", "Manjaro", "arch", "",
       "/var/log/auth.log"},
      {"debian before redhat", "ID=weird\nID_LIKE=\"ubuntu rhel\"\n", "weird", "Unknown",
       "debian", "", "/var/log/auth.log"},
      {"unknown, later duplicate wins, value keeps its inner =",
       "ID=gentoo\nID=nixos\nPRETTY_NAME=a=b\nno equals here\n", "nixos", "a=b", "unknown", "",
       "/var/log/auth.log"},
      {"empty text", "", "", "Unknown", "unknown", "", "/var/log/auth.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DistroInfo d = parse_os_release(c.text);
    EXPECT_EQ(d.id, c.id);
    EXPECT_EQ(d.pretty_name, c.pretty);
    EXPECT_EQ(d.family, c.family);
    EXPECT_EQ(d.version_id, c.version);
    EXPECT_EQ(d.auth_log, c.auth_log);
  }
}

TEST(DetectDistro, AuthLogFallsBackToAnExistingCandidate) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> os_release;
    std::vector<std::string_view> logs;
    std::string_view pretty, family, auth_log;
  };
  // With no os-release the pretty name is "Unknown Linux", whereas an os-release without a name
  // gives "Unknown". When the family's log is missing, auth.log is tried before messages, and if
  // neither exists the family's log is kept.
  const std::vector<Case> cases = {
      {"no os-release", std::nullopt, {}, "Unknown Linux", "unknown", "/var/log/auth.log"},
      {"family log exists", "ID=rocky\n", {"/var/log/secure", "/var/log/auth.log"}, "Unknown",
       "redhat", "/var/log/secure"},
      {"family log missing, auth.log first", "ID=rocky\n",
       {"/var/log/auth.log", "/var/log/messages"}, "Unknown", "redhat", "/var/log/auth.log"},
      {"only messages", "ID=rocky\n", {"/var/log/messages"}, "Unknown", "redhat",
       "/var/log/messages"},
      {"none exists keeps the family log", "ID=rocky\n", {}, "Unknown", "redhat",
       "/var/log/secure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.os_release) dir.write("etc/os-release", *c.os_release);
    // substr(1) drops the leading '/', so each log file is created inside the temporary tree.
    for (std::string_view log : c.logs) dir.write(std::string(log.substr(1)), "");
    const DistroInfo d = detect_distro(Root(dir.path()));
    EXPECT_EQ(d.pretty_name, c.pretty);
    EXPECT_EQ(d.family, c.family);
    EXPECT_EQ(d.auth_log, c.auth_log);
  }
}

}  // namespace
}  // namespace quellis
