// The shipped defaults: they must load without a warning and mean what their comments say.

#include <algorithm>

#include <gtest/gtest.h>

#include "common/command_runner.hpp"
#include "common/fs.hpp"
#include "config/config.hpp"
#include "pipeline/allowlist.hpp"
#include "engine/security_event.hpp"
#include "rule_loader/rule_set.hpp"
#include "support/temp_dir.hpp"

namespace quellis {
namespace {

// Built from the compile-time QUELLIS_SOURCE_DIR, so every test here reads the files in the source
// tree's packaging directory and never an installed copy.
const std::filesystem::path PACKAGING = std::filesystem::path(QUELLIS_SOURCE_DIR) / "packaging";

TEST(Packaging, ConfigurationObservesWithEverySectionWrittenOut) {
  const std::string text = read_file(PACKAGING / "config.yaml").value();
  // Each key is searched with a newline in front of it, so it must start a line. A key that
  // appears only after indentation, or inside a comment after other text, does not count as a
  // written-out section.
  for (std::string_view section : {"mode:", "paths:", "collectors:", "actuator:", "audit:", "log:", "ingest:",
                                   "safety:", "syslog:", "baseline:", "correlation:", "private_networks:"}) {
    SCOPED_TRACE(section);
    EXPECT_NE(text.find("\n" + std::string(section)), std::string::npos);
  }
  // The parse gets a distribution whose authentication log is set. That lets the collector check
  // below see the empty list resolved to this path rather than to some other default.
  DistroInfo distro;
  distro.auth_log = "/var/log/secure";
  const Result<Config> config = parse_config(text, distro);
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->mode, "observe");
  EXPECT_EQ(config->paths.rules, "/etc/quellis/rules.d");
  EXPECT_EQ(config->paths.allowlist, "/etc/quellis/allowlist");
  // The empty list stands for the distribution's authentication log.
  ASSERT_EQ(config->collectors.size(), 1u);
  EXPECT_EQ(config->collectors[0].path, "/var/log/secure");
  // Written out, every value equals the built-in default.
  const Config built_in = parse_config("paths:\nlog:\nprivate_networks: [10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16]\n", distro).value();
  // The reference config names only paths, log and private_networks, so every other section falls
  // back to its built-in default. Each comparison then shows that the shipped file writes out that
  // default. The three private ranges are given by hand, so the last check pins the shipped list
  // to exactly them.
  EXPECT_EQ(config->actuator.backend, built_in.actuator.backend);
  EXPECT_EQ(config->audit.path, built_in.audit.path);
  EXPECT_EQ(config->log.level, built_in.log.level);
  EXPECT_EQ(config->safety.max_blocks_per_minute, built_in.safety.max_blocks_per_minute);
  EXPECT_EQ(config->ingest.resume_max_seconds, built_in.ingest.resume_max_seconds);
  EXPECT_EQ(config->ingest.resume_max_lines, built_in.ingest.resume_max_lines);
  EXPECT_EQ(config->syslog.emit, built_in.syslog.emit);
  EXPECT_EQ(config->baseline.anomaly_sensitivity, built_in.baseline.anomaly_sensitivity);
  EXPECT_EQ(config->correlation.max_active_states, built_in.correlation.max_active_states);
  EXPECT_EQ(config->private_networks, built_in.private_networks);
}

TEST(Packaging, RulesCoverSshSudoAndEveryWebFamily) {
  RuleSet rules(PACKAGING / "rules.d");
  // The count must be exactly 8, so adding or removing a shipped rule means changing this number
  // too.
  EXPECT_EQ(rules.load(), 8u);
  EXPECT_TRUE(rules.errors().empty());
  std::vector<std::string> covered;
  for (const Rule& rule : rules.enabled_rules_by_priority()) {
    SCOPED_TRACE(rule.rule_id);
    // A threshold above one means no single event can trigger a shipped rule on its own.
    EXPECT_GT(rule.threshold, 1u);
    EXPECT_GT(rule.window_seconds, 0u);
    EXPECT_GT(rule.ttl_seconds, 0u);
    for (const std::string& event : rule.events) {
      // An event name outside EVENT_TYPES would be a rule that never matches. Checking every name
      // catches a misspelling that would otherwise load without error.
      EXPECT_NE(std::find(EVENT_TYPES.begin(), EVENT_TYPES.end(), event), EVENT_TYPES.end()) << event;
      covered.push_back(event);
    }
  }
  // Coverage is judged over all enabled rules together, so each of these eight types only needs
  // one rule that lists it.
  for (std::string_view event : {AUTH_FAIL, INVALID_USER, SUDO_FAIL, SQL_INJECTION, XSS_ATTEMPT, PATH_TRAVERSAL,
                                 WEB_SCAN, API_ABUSE}) {
    SCOPED_TRACE(event);
    EXPECT_NE(std::find(covered.begin(), covered.end(), event), covered.end());
  }
}

TEST(Packaging, AllowlistTemplateListsOnlyLoopback) {
  Allowlist allowlist(PACKAGING / "allowlist");
  // The counts are single addresses first and networks second: two addresses, meaning IPv4 and
  // IPv6 loopback, and no networks.
  EXPECT_EQ(allowlist.load_allowlist(), (AllowlistCounts{2, 0}));
  EXPECT_TRUE(allowlist.is_allowed("127.0.0.1"));
  EXPECT_TRUE(allowlist.is_allowed("::1"));
  // Any address other than loopback must stay blockable under the template.
  EXPECT_FALSE(allowlist.is_allowed("203.0.113.10"));
}

TEST(Packaging, UnitNotifiesReloadsWithSighupAndKeepsThePidFileInItsRuntimeDirectory) {
  const std::string unit = read_file(PACKAGING / "quellis.service.in").value();
  // Each directive is matched with its trailing newline. For example, a shipped WatchdogSec=300
  // would not satisfy WatchdogSec=30.
  for (std::string_view line : {"Type=notify\n", "NotifyAccess=main\n", "WatchdogSec=30\n",
                                "ExecStart=@QUELLIS_BINARY_PATH@ start\n", "ExecReload=/bin/kill -HUP $MAINPID\n",
                                "RuntimeDirectory=quellis\n",
                                "ExecStartPost=/bin/sh -c 'echo $MAINPID > /run/quellis/quellis.pid'\n",
                                "ExecStopPost=/bin/rm -f /run/quellis/quellis.pid\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(unit.find(line), std::string::npos);
  }
}

// systemd's own rating of the unit's sandboxing: 0 is locked down, 10 unprotected.
TEST(Packaging, SystemdRatesTheUnitsExposureAtMostThreeAndAHalf) {
  SystemCommandRunner runner;
  const auto version = runner.run({"systemd-analyze", "--version"}, std::chrono::seconds(30));
  // The tool is run once just to see that it exists and exits successfully; otherwise the test is
  // skipped rather than failed.
  if (!version || !wait_status_success(version->wait_status)) {
    GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd, from scripts/install-deps)";
  }
  test::TempDir dir;
  std::string unit = read_file(PACKAGING / "quellis.service.in").value();
  // 21 is the length of @QUELLIS_BINARY_PATH@. Only its first occurrence is replaced, which gives
  // the rating tool a concrete ExecStart.
  unit.replace(unit.find("@QUELLIS_BINARY_PATH@"), 21, "/usr/bin/quellis");
  const auto file = dir.write("quellis.service", unit);
  // With --offline=yes the unit file is rated as written, without a running service manager
  // loading it.
  const auto rated = runner.run({"systemd-analyze", "security", "--offline=yes", "--no-pager", file.string()},
                                std::chrono::seconds(60));
  ASSERT_TRUE(rated.has_value());
  const std::string& out = rated->stdout_text;
  constexpr std::string_view LABEL = "Overall exposure level for quellis.service: ";
  const auto at = out.find(LABEL);
  ASSERT_NE(at, std::string::npos) << out << rated->stderr_text;
  // std::stod reads only the leading number after the label and ignores the rest of the line.
  const double exposure = std::stod(out.substr(at + LABEL.size()));
  EXPECT_LE(exposure, 3.5) << out;
  // The directives the rating cannot see the reason for, held in place here.
  for (std::string_view line :
       {"CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_DAC_READ_SEARCH CAP_SYS_PTRACE\n",
        "RestrictAddressFamilies=AF_UNIX AF_NETLINK AF_INET AF_INET6\n", "ProtectSystem=strict\n",
        "SystemCallFilter=~@privileged @debug @mount\n"}) {
    // Each of these lines is matched in full with its newline, so widening or reordering a
    // directive's list fails here even if the exposure score would stay within bounds.
    SCOPED_TRACE(line);
    EXPECT_NE(unit.find(line), std::string::npos);
  }
}

}  // namespace
}  // namespace quellis
