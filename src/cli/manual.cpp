/*
 * Generates the manual page's reference text as help2man include sections, built from the
 * program's own paths and status constants. roff_text escapes each piece before item wraps it as a
 * tagged paragraph. The example list is shared by the EXAMPLES section and
 * manual_example_commands, so both always show the same command lines.
 */
#include "cli/manual.hpp"

#include <fmt/format.h>

#include "cli/grammar.hpp"
#include "cli/handlers.hpp"
#include "cli/running_daemon.hpp"
#include "common/root.hpp"
#include "daemon/daemon.hpp"

namespace quellis::cli {
namespace {

// roff: a backslash starts an escape, and a line starting with "." or "'" is a request.
std::string roff_text(std::string_view text) {
  // Each backslash becomes \e, roff's printable backslash; e.g. a\b becomes a\eb. Only the first
  // character of the whole text is checked for "." or "'", and a leading \& there keeps roff from
  // reading it as a request.
  std::string out;
  for (const char c : text) {
    out += c == '\\' ? std::string("\\e") : std::string(1, c);
  }
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) {
    out.insert(0, "\\&");
  }
  return out;
}

std::string item(std::string_view tag, std::string_view text) {
  // .TP starts a tagged paragraph and .B sets its tag in bold; both tag and text go through
  // roff_text first.
  return fmt::format(".TP\n.B {}\n{}\n", roff_text(tag), roff_text(text));
}

struct Example {
  std::vector<std::string> args;
  std::string_view what;
};

const std::vector<Example>& examples() {
  // A function-local static, built once on first use and shared by both public functions.
  static const std::vector<Example> list = {
      {{"check"}, "Check the configuration files before starting the daemon."},
      {{"start", "--mode", "observe"}, "Run in the foreground, deciding and logging but leaving the firewall alone."},
      {{"status"}, "Show whether the daemon runs, its mode and its collectors."},
      {{"rules", "--validate", "/etc/quellis/rules.d/ssh_bruteforce.yaml"},
       "Check one rule file before the daemon loads it."},
      {{"rules", "--reload"}, "Make the running daemon load the rules again."},
      {{"blocks", "--list"}, "List the blocked addresses and when their blocks end."},
      {{"unban", "203.0.113.7"}, "Lift a block at once."},
      {{"setenforce", "1"}, "Switch the running daemon to enforce mode."},
      {{"verify", "--all"}, "Verify the audit chain across the rotated files."},
      {{"simulate", "--log", "/var/log/auth.log", "--source", "auth"},
       "Replay a log file through the rules without acting on anything."},
  };
  return list;
}

}  // namespace

std::vector<std::vector<std::string>> manual_example_commands() {
  std::vector<std::vector<std::string>> out;
  for (const Example& e : examples()) out.push_back(e.args);
  return out;
}

std::string manual_reference_sections() {
  // A default-constructed Root supplies every path on the page, and the runtime files are resolved
  // through the same Root, so the page follows its layout.
  const Root system;
  std::string out = "[FILES]\n";
  out += item(system.config_file().string(), "The configuration; start, check and the one-shot commands read it.");
  out += item(system.rules_dir().string() + "/*.yaml", "Detection and correlation rules.");
  out += item(system.allowlist_file().string(), "Addresses and networks that are never acted against.");
  out += item(system.resolve("/etc/quellis/egress.yaml").string(), "The egress policy: denied and allowed programs.");
  out += item(system.resolve("/etc/quellis/circuit_breaker.yaml").string(),
              "When a permanent block may be published to the fleet directory.");
  out += item(system.state_dir().string() + "/",
              "State: blocks.json, escalation.json, audit_meta.json, the baselines, the collectors' positions "
              "and the fleet directory.");
  out += item(system.log_dir().string() + "/audit.log", "The hash-chained audit log and its rotated files.");
  out += item(system.resolve("/run/quellis/state.json").string(),
              "What the running daemon is doing and its counters; status and stats read it.");
  out += item(runtime_pid_file(system).string(),
              "The daemon's pid, written by the service unit; rules --reload reads it, and " +
                  system.pid_file().string() + " after it.");

  out += "[EXIT STATUS]\n";
  out += item("0", "Success; for start, a stop requested by SIGTERM or SIGINT.");
  // The start failures share this status with a failed command, so one entry covers them all.
  out += item(std::to_string(EXIT_FIREWALL_BROKEN),
              "A command failed (its [FAIL] line says why). start: the configuration is missing or broken, "
              "no rule loaded, or the firewall is broken in enforce mode.");
  // Stops the build if the two constants ever differ, which would make the single entry wrong.
  static_assert(EXIT_NO_RULES == EXIT_FIREWALL_BROKEN, "one status, one entry");
  out += item(std::to_string(EXIT_AUDIT_COMPROMISED),
              "The command line was not understood. start: the audit chain is compromised.");
  // EXIT_USAGE is 2, so the compromised-audit status must be 2 as well for this entry to hold.
  static_assert(EXIT_USAGE == EXIT_AUDIT_COMPROMISED, "one status, one entry");

  out += "[SIGNALS]\n";
  out += item("SIGHUP",
              "Reload the rules and the mode from the configuration file (rules --reload, setenforce and "
              "systemctl reload send it).");
  out += item("SIGTERM, SIGINT", "Stop within one main-loop pass; the firewall's blocks stay in place.");
  out += item("SIGUSR1", "The audit log was rotated: continue the chain in the new file now (audit --notify).");

  out += "[EXAMPLES]\n";
  for (const Example& e : examples()) {
    // Each example line is rebuilt from the same argument vectors that manual_example_commands
    // returns.
    std::string line = "quellis";
    for (const std::string& arg : e.args) line += " " + arg;
    out += item(line, std::string(e.what));
  }
  return out;
}

}  // namespace quellis::cli
