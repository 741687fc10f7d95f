/*
 * Tests the status, check and paths commands against a fake installation in a temporary root.
 * Files go under etc, var and proc, a recording runner answers for systemctl, nft and iptables,
 * and the clock is fixed. install writes a complete installation, and daemon_running writes
 * runtime state that matches a fake /proc stat entry for this process. write_audit and break_audit
 * produce an intact or a tampered audit chain. status and check clear out before each call, and
 * firewall_calls keeps only the recorded calls not made to systemctl, so a test can tell whether
 * the firewall was queried.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audit/audit_log.hpp"
#include "cli/handlers.hpp"
#include "daemon/runtime_state.hpp"
#include "common/command_runner.hpp"
#include "common/report.hpp"
#include "common/time_text.hpp"
#include "support/temp_dir.hpp"

namespace quellis::cli {
namespace {

namespace fs = std::filesystem;
using Runner = RecordingCommandRunner;
using Argv = std::vector<std::string>;

// The fixed instant the FakeClock reports, so audit records carry a known time.
const TimePoint NOW = *parse_rfc3339("2025-03-02T14:00:00Z");
const std::string SEP(SEPARATOR);

std::string status_banner() { return SEP + "\n  Quellis v3.9.8 - Status\n" + SEP + "\n"; }

// Closes every status report; the verdict is either "[OK] All checks passed!" or "[WARN] N
// issue(s)".
std::string summary(std::string_view verdict) { return "\n" + SEP + "\n  " + std::string(verdict) + "\n" + SEP + "\n"; }

class DiagnosticsTest : public ::testing::Test {
 protected:
  // A complete installation: configuration, two addresses and one network allowed, two
  // regular rules and one correlation rule, an egress baseline of two programs.
  void install() {
    // Absolute paths into the temporary root, so the allowlist, rules and audit log are read there
    // and not from the host.
    dir.write("etc/quellis/config.yaml",
              "mode: enforce\n"
              "paths:\n  allowlist: " + (dir.path() / "etc/quellis/allowlist").string() +
                  "\n  rules: " + (dir.path() / "etc/quellis/rules.d").string() +
                  "\naudit:\n  path: " + audit_path().string() + "\n");
    // The comment line is skipped; two single addresses and one /24 network give "2 IPs, 1 nets".
    dir.write("etc/quellis/allowlist", "# trusted\n192.0.2.1\n192.0.2.2\n198.51.100.0/24\n");
    dir.write("etc/quellis/rules.d/a.yaml",
              "rule_id: ssh\nwhen: {events: [auth_fail]}\nmatch: {threshold: 5}\nthen: {action: block}\n");
    // Although it is disabled, this rule still counts among the "3 loaded" in the expected
    // reports.
    dir.write("etc/quellis/rules.d/b.yaml",
              "rule_id: web\nenabled: false\nwhen: {events: [web_scan]}\nmatch: {threshold: 5}\nthen: {action: block}\n");
    // Counted apart from the other two as the "1 correlation" rule.
    dir.write("etc/quellis/rules.d/c.yaml",
              "rule_id: chain\ntype: correlation\nsequence: [{event: auth_fail}]\n");
    // Two program keys give "2 baseline"; the addresses under them do not change the count.
    dir.write("var/lib/quellis/egress_baseline.json",
              R"({"curl": ["192.0.2.9"], "apt": ["192.0.2.8", "192.0.2.7"]})");
    // The lower bound 40000 is shown as port>=40000; with no such file, status shows 32768.
    dir.write("proc/sys/net/ipv4/ip_local_port_range", "40000\t60999\n");
    daemon_running();
  }

  // A running daemon, as its runtime state and /proc under the root show it: this process's
  // pid with the start the fake /proc gives it.
  void daemon_running() {
    const std::string pid = std::to_string(::getpid());
    // The 22nd field, starttime in proc(5), is 555, the same value as start_ticks below, so the
    // pid and start time recorded in the runtime state match what /proc shows.
    dir.write("proc/" + pid + "/stat", pid + " (quellis) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 555 0\n");
    RuntimeState s;
    s.pid = ::getpid();
    s.start_ticks = 555;
    s.started_at = "2025-03-02T13:00:00+00:00";
    s.mode = "enforce";
    s.mode_source = "config";
    s.collectors = {{"/var/log/auth.log", "auth", CollectorState::Running, std::nullopt}};
    ASSERT_TRUE(write_runtime_state(root, s));
  }

  fs::path audit_path() const { return dir.path() / "var/log/quellis/audit.log"; }

  void write_audit(int records) {
    AuditLog log(audit_path(), root, clock);
    for (int i = 0; i < records; ++i) {
      // Each call appends one record carrying its index as n, and break_audit depends on the first
      // record holding n:0.
      log.append({{"type", "startup"}, {"n", i}});
    }
  }

  // Alters the first record after the fact: its own hash no longer matches.
  void break_audit() {
    write_audit(3);
    std::ifstream in(audit_path());
    std::string first;
    std::string rest;
    std::getline(in, first);
    std::string line;
    while (std::getline(in, line)) {
      rest += line + "\n";
    }
    // "\"n\":0" is five characters and is replaced by five, so only the value changes and the
    // first record's stored hash no longer matches its content.
    const auto pos = first.find("\"n\":0");
    ASSERT_NE(pos, std::string::npos) << first;
    first.replace(pos, 5, "\"n\":7");
    // Truncates and writes back the altered first line followed by the untouched rest.
    std::ofstream(audit_path(), std::ios::trunc) << first << "\n" << rest;
  }

  void service(bool enabled, bool active) {
    // Exit code 1 from is-enabled and 3 from is-active stand for disabled and inactive; ok()
    // stands for enabled and active.
    runner.expect({"systemctl", "is-enabled"}, enabled ? Runner::ok() : Runner::exit_code(1));
    runner.expect({"systemctl", "is-active"}, active ? Runner::ok() : Runner::exit_code(3));
  }

  Result<int> status(bool as_root, std::optional<fs::path> config = std::nullopt) {
    out.str("");
    // as_root decides whether status queries the firewall at all.
    CommandContext ctx{root, runner, clock, out, err, as_root};
    return cmd_status(StatusArgs{std::move(config)}, ctx);
  }

  Result<int> check(std::optional<fs::path> config = std::nullopt) {
    out.str("");
    // check is always run without root.
    CommandContext ctx{root, runner, clock, out, err, false};
    return cmd_check(CheckArgs{std::move(config)}, ctx);
  }

  std::vector<Argv> firewall_calls() const {
    std::vector<Argv> calls;
    for (const auto& argv : runner.calls()) {
      // Every command that is not systemctl counts as a firewall query in these tests.
      if (argv.front() != "systemctl") {
        calls.push_back(argv);
      }
    }
    return calls;
  }

  test::TempDir dir;
  Root root{dir.path()};
  FakeClock clock{NOW};
  Runner runner;
  std::ostringstream out;
  std::ostringstream err;
};

// Every [WARN] and [FAIL] line counts: a status that could not look, or found something
// wrong, never ends in "All checks passed" and exits 1.
TEST_F(DiagnosticsTest, StatusOnAHostWithoutConfigurationCountsEveryIssueAndFails) {
  // A missing configuration is one [FAIL] and three [WARN]s, four issues in all. Audit and Egress
  // are [OK] because there is nothing yet to find wrong.
  service(false, false);
  ASSERT_EQ(status(false).value(), 1);
  EXPECT_EQ(out.str(), status_banner() +
                           "[FAIL] Config: Not found\n"
                           "[WARN] Daemon: not running\n"
                           "[WARN] Firewall: iptables/QUELLIS (not checked (needs root))\n"
                           "[OK] Audit: No log yet\n"
                           "[OK] Egress: 0 baseline, port>=32768\n"
                           "[WARN] Service: quellis (not installed or disabled)\n" +
                           summary("[WARN] 4 issue(s)"));
  // Not root: the firewall is not asked at all.
  EXPECT_TRUE(firewall_calls().empty());
}

// What `nft list chains inet` prints when the daemon's chain is in place.
constexpr std::string_view CHAINS_LISTED =
    "table inet filter {\n\tchain QUELLIS {\n"
    "\t\ttype filter hook input priority -100; policy accept;\n\t}\n}\n";

TEST_F(DiagnosticsTest, StatusOnAHealthyInstallationPassesEveryCheck) {
  install();
  // An empty file at usr/sbin/nft under the root is enough to make status choose nftables.
  dir.write("usr/sbin/nft", "");
  runner.expect({"/usr/sbin/nft", "list", "chains"}, Runner::ok(std::string(CHAINS_LISTED)));
  write_audit(3);
  service(true, true);
  // Exit 0 only because every line is [OK]; root is needed for the firewall line to pass.
  ASSERT_EQ(status(true).value(), 0);
  EXPECT_EQ(out.str(), status_banner() + "[OK] Config: " + root.config_file().string() +
                           "\n"
                           "  Mode: enforce (configured)\n"
                           "[OK] Allowlist: 2 IPs, 1 nets\n"
                           "[OK] Rules: 3 loaded (2 standard + 1 correlation)\n"
                           "[OK] Daemon: running (PID " + std::to_string(::getpid()) + ", since 2025-03-02T13:00:00+00:00)\n"
                           "  Mode in force: enforce (source: config)\n"
                           "[OK] Collector: /var/log/auth.log (auth) running, last line none yet\n"
                           "[OK] Firewall: nftables/QUELLIS (active)\n"
                           "[OK] Audit: Chain intact (3)\n"
                           "[OK] Egress: 2 baseline, port>=40000\n"
                           "[OK] Service: quellis (enabled, running)\n" +
                           summary("[OK] All checks passed!"));
  // Only one firewall command is run for nftables.
  EXPECT_EQ(firewall_calls(), (std::vector<Argv>{{"/usr/sbin/nft", "list", "chains", "inet"}}));
}

TEST_F(DiagnosticsTest, FirewallLineLooksAtTheFirewall) {
  struct Case {
    std::string_view name;
    bool nft_present;
    bool as_root;
    // Empty for the not-root case, where no firewall command runs.
    std::optional<Runner::Reply> listing;  // reply to the first firewall command
    std::string_view line;
    std::string_view verdict;
  };
  const Case cases[] = {
      {"nft chain present", true, true, Runner::ok(std::string(CHAINS_LISTED)),
       "[OK] Firewall: nftables/QUELLIS (active)", "[OK] All checks passed!"},
      {"nft lists no such chain (the ruleset was flushed)", true, true,
       Runner::ok("table inet filter {\n}\n"), "[WARN] Firewall: nftables/QUELLIS (not set up)",
       "[WARN] 1 issue(s)"},
      {"nft fails", true, true, Runner::exit_code(1, "Operation not permitted"),
       "[WARN] Firewall: nftables/QUELLIS (not set up)", "[WARN] 1 issue(s)"},
      {"nft cannot run", true, true, Runner::not_found(), "[WARN] Firewall: nftables/QUELLIS (not set up)",
       "[WARN] 1 issue(s)"},
      {"iptables chain present", false, true, Runner::ok(), "[OK] Firewall: iptables/QUELLIS (active)",
       "[OK] All checks passed!"},
      {"iptables chain missing", false, true, Runner::exit_code(1),
       "[WARN] Firewall: iptables/QUELLIS (not set up)", "[WARN] 1 issue(s)"},
      {"not root", true, false, std::nullopt, "[WARN] Firewall: nftables/QUELLIS (not checked (needs root))",
       "[WARN] 1 issue(s)"},
  };
  install();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner.clear();
    // Removed each time so whether nft is present depends on the case alone, not on an earlier
    // iteration.
    fs::remove(dir.path() / "usr/sbin/nft");
    if (c.nft_present) {
      dir.write("usr/sbin/nft", "");
    }
    if (c.listing) {
      // nft: the chain listing answers. iptables: the jump check answers; the set rule is
      // there whenever the jump is.
      runner.expect(c.nft_present ? Argv{"/usr/sbin/nft", "list", "chains"} : Argv{"iptables", "-C", "INPUT"},
                    *c.listing);
    }
    service(true, true);
    // The exit status is 0 exactly when the verdict passes; one [WARN] makes it 1.
    const bool passed = std::string_view(c.verdict) == "[OK] All checks passed!";
    ASSERT_EQ(status(c.as_root).value(), passed ? 0 : 1);
    EXPECT_NE(out.str().find("\n" + std::string(c.line) + "\n"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find(std::string(c.verdict)), std::string::npos) << out.str();
    // Firewall commands are run if and only if status runs as root.
    EXPECT_EQ(firewall_calls().empty(), !c.as_root);
  }
}

TEST_F(DiagnosticsTest, FirewallLineNamesTheConfiguredChainAndTable) {
  install();
  // Replaces the configuration written by install, keeping its other files; chain GUARD gives sets
  // GUARD-v4 and GUARD-v6.
  dir.write("etc/quellis/config.yaml", "actuator:\n  backend: nftables\n  chain: GUARD\n  table: edge\n");
  service(true, true);
  ASSERT_EQ(status(true).value(), 0);
  // No /usr/sbin/nft on this host: iptables is what runs, whatever the configuration says.
  EXPECT_NE(out.str().find("\n[OK] Firewall: iptables/GUARD (active)\n"), std::string::npos) << out.str();
  // Four checks in order: the INPUT jump and the set's DROP rule, first with iptables for v4 and
  // then with ip6tables for v6. The configured table plays no part in them.
  EXPECT_EQ(firewall_calls(),
            (std::vector<Argv>{{"iptables", "-C", "INPUT", "-j", "GUARD"},
                               {"iptables", "-C", "GUARD", "-m", "set", "--match-set", "GUARD-v4", "src", "-j", "DROP"},
                               {"ip6tables", "-C", "INPUT", "-j", "GUARD"},
                               {"ip6tables", "-C", "GUARD", "-m", "set", "--match-set", "GUARD-v6", "src", "-j", "DROP"}}));
}

TEST_F(DiagnosticsTest, ServiceLineFollowsBothAnswers) {
  struct Case {
    std::string_view name;
    Runner::Reply enabled;
    Runner::Reply active;
    std::string_view line;
  };
  const Case cases[] = {
      {"enabled, active", Runner::ok(), Runner::ok(), "[OK] Service: quellis (enabled, running)"},
      {"enabled, stopped", Runner::ok(), Runner::exit_code(3), "[WARN] Service: quellis (enabled, stopped)"},
      {"enabled, tool gone", Runner::ok(), Runner::not_found(), "[WARN] Service: quellis (enabled, stopped)"},
      {"disabled, active", Runner::exit_code(1), Runner::ok(), "[WARN] Service: quellis (disabled, running)"},
      {"disabled, stopped", Runner::exit_code(1), Runner::exit_code(3),
       "[WARN] Service: quellis (not installed or disabled)"},
      {"no systemctl", Runner::not_found(), Runner::not_found(),
       "[WARN] Service: quellis (not installed or disabled)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner.clear();
    // The full argv names the unit, so these expectations also show that the unit queried is
    // quellis.
    runner.expect({"systemctl", "is-enabled", "quellis"}, c.enabled);
    runner.expect({"systemctl", "is-active", "quellis"}, c.active);
    // Always 1: with no configuration, the missing config, the stopped daemon and the firewall not
    // checked are issues in every case.
    ASSERT_EQ(status(false).value(), 1);
    EXPECT_NE(out.str().find("\n" + std::string(c.line) + "\n"), std::string::npos) << out.str();
    // The missing config, the daemon that is not running, the firewall not checked, and a
    // service that is not both enabled and running.
    const bool service_ok = c.line.starts_with("[OK]");
    // The three fixed issues, plus one more when the service line is not [OK].
    EXPECT_NE(out.str().find(service_ok ? "[WARN] 3 issue(s)" : "[WARN] 4 issue(s)"), std::string::npos) << out.str();
  }
}

TEST_F(DiagnosticsTest, AuditLineAndIssues) {
  service(true, true);
  // A broken chain with a missing configuration, no daemon, the firewall not checked.
  break_audit();
  ASSERT_EQ(status(false).value(), 1);
  EXPECT_NE(out.str().find("\n[FAIL] Audit: Line 1: Hash mismatch (TAMPERED) (0 entries)\n"), std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("[WARN] 4 issue(s)"), std::string::npos) << out.str();

  // A new, short log behind metadata of a longer one is a fresh start; the verdict's
  // parenthesis ("fresh log detected; meta reset ...") is left out.
  fs::remove_all(dir.path() / "var");
  write_audit(5);
  const fs::path meta = dir.path() / "var/lib/quellis/audit_meta.json";
  // A copy of the metadata that describes the five-record log.
  fs::copy_file(meta, dir.path() / "meta5");
  fs::rename(audit_path(), dir.path() / "old.log");  // kept, so its inode is not reused
  write_audit(2);
  // Puts the five-record metadata behind the two-record log, so the metadata claims a longer chain
  // than the file holds.
  fs::copy_file(dir.path() / "meta5", meta, fs::copy_options::overwrite_existing);
  ASSERT_EQ(status(false).value(), 1);
  EXPECT_NE(out.str().find("\n[OK] Audit: Chain intact (2)\n"), std::string::npos) << out.str();
  const auto slurp = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Had the metadata not been rewritten, it would still equal the saved copy.
  ASSERT_NE(slurp(meta), slurp(dir.path() / "meta5")) << "the fresh-log path was not taken";
  // The first look reset the metadata, so a plain intact chain follows.
  ASSERT_EQ(status(false).value(), 1);
  EXPECT_NE(out.str().find("\n[OK] Audit: Chain intact (2)\n"), std::string::npos) << out.str();
}

TEST_F(DiagnosticsTest, StatusAndCheckStopOnAConfigurationThatDoesNotLoad) {
  // A sequence where text is expected, so the configuration does not load at all.
  dir.write("etc/quellis/config.yaml", "mode: [not, text]\n");
  const auto s = status(false);
  ASSERT_FALSE(s.has_value());
  // Only the banner is printed before status returns the load error.
  EXPECT_EQ(out.str(), status_banner());
  // check names every fault and reads nothing the configuration points to.
  EXPECT_EQ(check().value(), 1);
  const std::string config = (dir.path() / "etc/quellis/config.yaml").string();
  // check reports the same fault as a [FAIL] list with exit 1, not as an error result.
  EXPECT_EQ(out.str(), "[FAIL] Config invalid: " + config + "\n  - " + config +
                           ":1: mode: expected text, found a sequence\n");
}

TEST_F(DiagnosticsTest, StatusAuditIgnoresTheConfiguredPath) {
  // The configured log is broken, the standard one is absent: status reads the standard one.
  dir.write("etc/quellis/config.yaml", "audit:\n  path: " + (dir.path() / "elsewhere.log").string() + "\n");
  // Not JSON, so reading this file would fail the chain; an [OK] "No log yet" shows it was not
  // read.
  dir.write("elsewhere.log", "not json\n");
  service(true, true);
  ASSERT_EQ(status(false).value(), 1);  // not root: the firewall was not checked
  EXPECT_NE(out.str().find("\n[OK] Audit: No log yet\n"), std::string::npos) << out.str();
}

TEST_F(DiagnosticsTest, CheckValidatesWhatTheConfigurationPointsTo) {
  EXPECT_EQ(check().value(), 1);
  // An explicit missing path gets the same message, without the path.
  EXPECT_EQ(out.str(), "[FAIL] Config not found\n");
  EXPECT_EQ(check(dir.path() / "missing.yaml").value(), 1);
  EXPECT_EQ(out.str(), "[FAIL] Config not found\n");

  install();
  write_audit(2);
  ASSERT_EQ(check().value(), 0);
  // check words some lines differently from status: "networks" and "(2 entries)".
  EXPECT_EQ(out.str(),
            "[OK] Config valid\n"
            "[OK] Allowlist: 2 IPs, 1 networks\n"
            "[OK] Rules: 3 loaded (2 standard + 1 correlation)\n"
            "[OK] Rules: All rule files valid\n"
            "[OK] Audit: Chain intact (2 entries)\n");

  // Rule errors are listed in order, with the other strict files' and a broken chain's:
  // each makes the exit status 1.
  dir.write("etc/quellis/rules.d/d.yaml", "rule_id: d\ntype: correlation\n");
  dir.write("etc/quellis/rules.d/e.yaml", "rule_id: e\ntype: correlation\n");
  // Reported apart from the rules under its own [FAIL] heading, with the allowed range of whole
  // numbers.
  dir.write("etc/quellis/circuit_breaker.yaml", "min_detections: two\n");
  // Removes the old chain so break_audit's three records start a new one.
  fs::remove_all(dir.path() / "var");
  break_audit();
  const std::string rules = (dir.path() / "etc/quellis/rules.d").string();
  ASSERT_EQ(check().value(), 1);
  EXPECT_EQ(out.str(),
            "[OK] Config valid\n"
            "[OK] Allowlist: 2 IPs, 1 networks\n"
            "[OK] Rules: 3 loaded (2 standard + 1 correlation)\n"
            "[FAIL] Rule errors: 4\n"
            "  - " + rules + "/d.yaml:1: sequence: a correlation rule needs a non-empty list of stages\n"
            "  - " + rules + "/d.yaml: not loaded\n"
            "  - " + rules + "/e.yaml:1: sequence: a correlation rule needs a non-empty list of stages\n"
            "  - " + rules + "/e.yaml: not loaded\n"
            "[FAIL] Circuit breaker / egress policy errors: 1\n"
            "  - " + (dir.path() / "etc/quellis/circuit_breaker.yaml").string() +
                ":1: min_detections: \"two\" is not a whole number from 0 to 4294967295\n"
            "[FAIL] Audit: Line 1: Hash mismatch (TAMPERED) (0 entries)\n");

  // A faulty configuration: every fault, and nothing read on its behalf.
  dir.write("etc/quellis/config.yaml", "mode: enforcing\nactuator: {backend: nft}\n");
  ASSERT_EQ(check().value(), 1);
  const std::string config = (dir.path() / "etc/quellis/config.yaml").string();
  EXPECT_EQ(out.str(), "[FAIL] Config invalid: " + config + "\n"
                       "  - " + config + ":1: mode: \"enforcing\" is not one of observe, enforce; did you mean enforce?\n"
                       "  - " + config + ":2: actuator.backend: \"nft\" is not one of nftables, iptables; "
                       "did you mean nftables?\n");
}

TEST_F(DiagnosticsTest, PathsIsAFixedTable) {
  // The paths shown are the fixed standard ones, not paths under the temporary root.
  const std::string expected = SEP + "\n  Quellis v3.9.8 - Paths\n" + SEP +
                               "\n"
                               "\n  Configuration\n  ----------------------------------------\n"
                               "  Config:       /etc/quellis/config.yaml\n"
                               "  Rules:        /etc/quellis/rules.d/\n"
                               "  Allowlist:    /etc/quellis/allowlist\n"
                               "  Egress:       /etc/quellis/egress.yaml\n"
                               "\n  Data\n  ----------------------------------------\n"
                               "  State:        /var/lib/quellis/\n"
                               "  Baseline:     /var/lib/quellis/baseline_state.json\n"
                               "  Escalation:   /var/lib/quellis/escalation.json\n"
                               "  Journal:      /var/lib/quellis/journald_cursor.json\n"
                               "\n  Logs\n  ----------------------------------------\n"
                               "  Audit:        /var/log/quellis/audit.log\n"
                               "  Quellis:      /var/log/quellis/quellis.log\n"
                               "\n  Runtime\n  ----------------------------------------\n"
                               "  Binary:       /opt/quellis/quellis\n"
                               "  Service:      /etc/systemd/system/quellis.service\n"
                               "  PID:          /run/quellis/quellis.pid\n"
                               "\n" +
                               SEP + "\n";
  CommandContext ctx{root, runner, clock, out, err, false};
  ASSERT_EQ(cmd_paths(PathsArgs{}, ctx).value(), 0);
  EXPECT_EQ(out.str(), expected);
  // The configuration does not change it.
  install();
  out.str("");
  ASSERT_EQ(cmd_paths(PathsArgs{}, ctx).value(), 0);
  EXPECT_EQ(out.str(), expected);
  // paths runs no commands, before or after install.
  EXPECT_TRUE(runner.calls().empty());
}

}  // namespace
}  // namespace quellis::cli
