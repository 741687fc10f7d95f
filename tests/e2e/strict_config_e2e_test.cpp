// Typos in the configuration and the rules, through the real binary: each is refused with
// the file, line and key it concerns, and with the exit status a script or the service
// manager acts on.
#include <gtest/gtest.h>

#include <map>

#include "sandbox.hpp"

namespace quellis::test {
namespace {

constexpr std::string_view CONFIG =
    "mode: observe\n"
    "paths:\n"
    "  allowlist: /etc/quellis/allowlist\n"
    "  rules: /etc/quellis/rules.d\n"
    "actuator:\n"
    "  backend: nftables\n"
    "syslog:\n"
    "  mode: none\n";

constexpr std::string_view RULE =
    "rule_id: ssh\n"
    "when: {events: [auth_fail]}\n"
    "match: {threshold: 5, window: 10m}\n"
    "then: {action: block, ttl: 1h}\n";

// RULE with one part replaced.
std::string rule_with(std::string_view from, std::string_view to) {
  std::string text(RULE);
  // Only the first occurrence is replaced. `from` must occur in RULE: otherwise find returns npos
  // and replace throws std::out_of_range, which fails the test before the binary runs.
  text.replace(text.find(from), from.size(), to);
  return text;
}

// CONFIG with one line replaced.
std::string config_with(std::string_view from, std::string_view to) {
  std::string text(CONFIG);
  // The same precondition applies as in rule_with. "mode: observe" is matched in full, so the
  // "mode: none" under syslog is never touched.
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(StrictConfiguration, TyposAreRefusedNamingFileLineAndKey) {
  QUELLIS_REQUIRE_SANDBOX();
  const std::string config = "/etc/quellis/config.yaml";
  const std::string bad_rule = "/etc/quellis/rules.d/bad.yaml";
  const std::vector<std::string> check = {"check"};
  const std::vector<std::string> start = {"start"};
  // The validate cases point at bad.yaml, so each case that uses them writes that file itself.
  const std::vector<std::string> validate = {"rules", "--validate", bad_rule};
  // The 71-byte rule file the fuzzer found (an alias inside the mapping it names).
  const std::string cycle = "vulJ_ilJ_idl,hen:\n  &ctithen:\n  &hectionlb dl,hen:\n  *ctithen:\n  &helb ";

  struct Case {
    std::string name;
    // The entries are applied after the defaults in the loop, so they replace those files. An
    // empty string removes the path with remove_all, and removing the rules directory also takes
    // ssh.yaml with it.
    std::map<std::string, std::string> files;  // system path -> content; "" removes the rules
    std::vector<std::string> args;
    int status;
    // The text is looked for as a substring. This is why the auth_failure case can stop after
    // "auth_fail, " and still pass whatever the rest of the allowed list is.
    std::string text;  // expected in standard output or standard error
  };
  // Every refusal is expected to exit with status 1, and only the sound files exit with 0. The
  // paired check/start cases show that start refuses a bad mode and a missing rules directory just
  // as check does, though each prints its own text for the missing directory.
  const std::vector<Case> cases = {
      {"sound files pass check", {}, check, 0, "[OK] Rules: All rule files valid"},
      {"a sound rule passes --validate", {{bad_rule, std::string(RULE)}}, validate, 0, "[OK] Rule valid: bad.yaml"},
      {"mode: enforcing", {{config, config_with("mode: observe", "mode: enforcing")}}, check, 1,
       config + ":1: mode: \"enforcing\" is not one of observe, enforce; did you mean enforce?"},
      {"start never guesses a mode", {{config, config_with("mode: observe", "mode: enforcing")}}, start, 1,
       config + ":1: mode: \"enforcing\" is not one of observe, enforce; did you mean enforce?"},
      {"backend: nft", {{config, config_with("backend: nftables", "backend: nft")}}, check, 1,
       config + ":6: actuator.backend: \"nft\" is not one of nftables, iptables; did you mean nftables?"},
      {"an unknown key", {{config, config_with("syslog:\n", "syslog:\n  colour: red\n")}}, check, 1,
       config + ":8: syslog.colour: unknown key"},
      {"action: alerts", {{bad_rule, rule_with("action: block", "action: alerts")}}, validate, 1,
       bad_rule + ":4: then.action: \"alerts\" is not one of block, alert, log; did you mean alert?"},
      {"events: [auth_failure]", {{bad_rule, rule_with("[auth_fail]", "[auth_failure]")}}, check, 1,
       bad_rule + ":2: when.events[0]: \"auth_failure\" is not one of auth_fail, "},
      {"threshold: five", {{bad_rule, rule_with("threshold: 5", "threshold: five")}}, validate, 1,
       bad_rule + ":3: match.threshold: \"five\" is not a whole number from 0 to 4294967295"},
      {"a rule without match and then", {{bad_rule, "rule_id: lazy\nwhen: {events: [auth_fail]}\n"}}, validate, 1,
       bad_rule + ":1: match.threshold: required for a regular rule"},
      {"the cyclic alias", {{bad_rule, cycle}}, check, 1,
       bad_rule + ":4: alias refers to an enclosing anchor (a cycle)"},
      {"a missing rules directory: check", {{"/etc/quellis/rules.d", ""}}, check, 1,
       "/etc/quellis/rules.d: rules directory is missing; no rule loaded"},
      {"a missing rules directory: start", {{"/etc/quellis/rules.d", ""}}, start, 1,
       "No rule loaded from /etc/quellis/rules.d"},
      {"a circuit breaker typo: start", {{"/etc/quellis/circuit_breaker.yaml", "propagation_enable: true\n"}}, start, 1,
       "/etc/quellis/circuit_breaker.yaml:1: propagation_enable: unknown key; did you mean propagation_enabled?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh sandbox, so a file written or removed by one case never reaches the
    // next.
    Sandbox sandbox;
    sandbox.write(config, CONFIG);
    sandbox.write("/etc/quellis/allowlist", "");
    // The sound ssh.yaml stays beside any bad.yaml, so check has to single out the bad file among
    // good ones.
    sandbox.write("/etc/quellis/rules.d/ssh.yaml", RULE);
    for (const auto& [path, content] : c.files) {
      if (content.empty()) {
        // std::filesystem works on the machine running the test, so the system path is first
        // turned into the sandbox's host path.
        std::filesystem::remove_all(sandbox.host(path));
      } else {
        sandbox.write(path, content);
      }
    }
    const CommandRun run = sandbox.run(c.args);
    // Both output streams are printed on a failed expectation, so the actual refusal text shows up
    // in the test log.
    EXPECT_EQ(run.exit_code(), c.status) << run.out << run.err;
    // The expected text may appear on either stream, so the two are concatenated before searching.
    EXPECT_NE((run.out + run.err).find(c.text), std::string::npos) << run.out << run.err;
  }
}

}  // namespace
}  // namespace quellis::test
