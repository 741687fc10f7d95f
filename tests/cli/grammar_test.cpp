/*
 * Tests the command-line parser in-process. `parse` feeds it an argv and captures the two streams
 * and the `ParseOutcome`. `describe` flattens each parsed argument record into one line, so a
 * table row can state the whole result. Other tests check the wording and layout of rejections and
 * the simulate replay options. `parse_u32_decimal` and the help and version screens are covered
 * line by line, including when escape codes appear for each stream.
 */
#include "cli/grammar.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/replay_options.hpp"
#include "common/log.hpp"

namespace quellis::cli {
namespace {

// One readable line per parsed command, so that a table row states the whole record.
std::string opt(const OptText& v) { return v ? "'" + *v + "'" : "-"; }
std::string opt(const OptPath& v) { return v ? "'" + v->string() + "'" : "-"; }
// A number prints bare, so `learn=0` is told apart from `learn=-`.
std::string opt(const std::optional<std::uint32_t>& v) { return v ? std::to_string(*v) : "-"; }

// `std::visit` picks the overload for whichever argument record the variant holds; each must
// exist, or the call does not compile.
std::string describe(const CliCommand& command) {
  struct Visitor {
    std::string operator()(const StartArgs& a) const { return fmt::format("start config={} mode={}", opt(a.config), opt(a.mode)); }
    std::string operator()(const StatusArgs& a) const { return fmt::format("status config={}", opt(a.config)); }
    std::string operator()(const CheckArgs& a) const { return fmt::format("check config={}", opt(a.config)); }
    std::string operator()(const VerifyArgs& a) const { return fmt::format("verify config={}", opt(a.config)); }
    // `since` is a plain string, not optional, because the parser fills in "24h" when it is
    // omitted.
    std::string operator()(const SimulateArgs& a) const { return fmt::format("simulate config={} since='{}'", opt(a.config), a.since); }
    std::string operator()(const RulesArgs& a) const {
      return fmt::format("rules config={} list={} reload={} validate={}", opt(a.config), a.list, a.reload, opt(a.validate));
    }
    std::string operator()(const EgressArgs& a) const {
      return fmt::format("egress status={} alerts={} check={} learn={}", a.status, a.alerts, a.check, opt(a.learn));
    }
    std::string operator()(const EscalationArgs& a) const {
      return fmt::format("escalation status={} reset={} reset_all={}", a.status, opt(a.reset), a.reset_all);
    }
    std::string operator()(const BaselineArgs& a) const {
      return fmt::format("baseline status={} export={} import={} reset={} recompute={}", a.status, opt(a.export_file),
                         opt(a.import_file), a.reset, a.recompute);
    }
    std::string operator()(const CorrelationArgs& a) const { return fmt::format("correlation config={}", opt(a.config)); }
    std::string operator()(const PropagationArgs& a) const {
      return fmt::format("propagation pending={} approve={} cancel={}", a.pending, opt(a.approve), opt(a.cancel));
    }
    std::string operator()(const JournaldArgs&) const { return "journald"; }
    std::string operator()(const PathsArgs&) const { return "paths"; }
    std::string operator()(const BlocksArgs& a) const {
      return fmt::format("blocks config={} list={} count={}", opt(a.config), a.list, a.count);
    }
    std::string operator()(const UnbanArgs& a) const {
      return fmt::format("unban config={} ip={} reset_escalation={}", opt(a.config), opt(a.ip), a.reset_escalation);
    }
    std::string operator()(const SetenforceArgs& a) const {
      return fmt::format("setenforce config={} mode={}", opt(a.config), opt(a.mode));
    }
    std::string operator()(const AuditArgs& a) const {
      return fmt::format("audit config={} rotate={} notify={}", opt(a.config), a.rotate, a.notify);
    }
    std::string operator()(const StatsArgs& a) const { return fmt::format("stats json={}", a.json); }
  };
  return std::visit(Visitor{}, command);
}

struct ParseRun {
  ParseOutcome outcome;
  std::string out;
  std::string err;
};

// "quellis" is prepended as argv[0]. The `c_str` pointers stay valid because `args` outlives the
// call. A default `ColourSupport` is used unless a test passes one.
ParseRun parse(const std::vector<std::string>& args, ColourSupport colour = {}) {
  std::vector<const char*> argv = {"quellis"};
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  ParseOutcome outcome = parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err, colour);
  return {std::move(outcome), out.str(), err.str()};
}

// `getline` yields no empty last line after a trailing newline, so "a\n" gives {"a"}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Grammar, AcceptedCommandLinesFillTheRecord) {
  struct Case {
    std::vector<std::string> args;
    std::string_view want;
  };
  const Case cases[] = {
      {{"start"}, "start config=- mode=-"},
      {{"start", "--mode", "enforce", "--config", "/tmp/c.yaml"}, "start config='/tmp/c.yaml' mode='enforce'"},
      {{"start", "-m", "observe", "-c", "c.yaml"}, "start config='c.yaml' mode='observe'"},
      {{"start", "-mbogus"}, "start config=- mode='bogus'"},
      {{"start", "--mode=enforce"}, "start config=- mode='enforce'"},
      {{"status"}, "status config=-"},
      {{"status", "-c", "/etc/x.yaml"}, "status config='/etc/x.yaml'"},
      {{"check", "--config", "a"}, "check config='a'"},
      {{"verify"}, "verify config=-"},
      {{"simulate"}, "simulate config=- since='24h'"},
      {{"simulate", "-s", "7d"}, "simulate config=- since='7d'"},
      {{"simulate", "--since", "7d"}, "simulate config=- since='7d'"},
      {{"simulate", "--since=90m", "-c", "x"}, "simulate config='x' since='90m'"},
      {{"rules"}, "rules config=- list=false reload=false validate=-"},
      {{"rules", "--list", "--reload", "--validate", "r.yaml"}, "rules config=- list=true reload=true validate='r.yaml'"},
      {{"egress", "--status", "--alerts", "--check"}, "egress status=true alerts=true check=true learn=-"},
      {{"egress", "--learn", "0"}, "egress status=false alerts=false check=false learn=0"},
      {{"egress", "--learn", "4294967295"}, "egress status=false alerts=false check=false learn=4294967295"},
      {{"egress", "--learn=60"}, "egress status=false alerts=false check=false learn=60"},
      {{"escalation", "--status"}, "escalation status=true reset=- reset_all=false"},
      {{"escalation", "--reset", "not-an-ip", "--reset-all"}, "escalation status=false reset='not-an-ip' reset_all=true"},
      {{"baseline", "--import-file", "b.json"}, "baseline status=false export=- import='b.json' reset=false recompute=false"},
      {{"baseline", "--export", "out.json", "--reset", "--recompute", "--status"},
       "baseline status=true export='out.json' import=- reset=true recompute=true"},
      {{"correlation", "-c", "c"}, "correlation config='c'"},
      {{"propagation", "--pending", "--approve", "1.2.3.4", "--cancel", "5.6.7.8"},
       "propagation pending=true approve='1.2.3.4' cancel='5.6.7.8'"},
      {{"journald"}, "journald"},
      {{"paths"}, "paths"},
      {{"blocks", "--list", "--count"}, "blocks config=- list=true count=true"},
      {{"blocks", "--list", "--list"}, "blocks config=- list=true count=false"},
      {{"unban"}, "unban config=- ip=- reset_escalation=false"},
      {{"unban", "203.0.113.9", "--reset-escalation", "-c", "c"}, "unban config='c' ip='203.0.113.9' reset_escalation=true"},
      {{"unban", "--", "-odd"}, "unban config=- ip='-odd' reset_escalation=false"},
      {{"setenforce"}, "setenforce config=- mode=-"},
      {{"setenforce", "1"}, "setenforce config=- mode='1'"},
      {{"setenforce", "enforce", "--config", "c"}, "setenforce config='c' mode='enforce'"},
      {{"audit", "--rotate"}, "audit config=- rotate=true notify=false"},
      {{"audit", "--notify"}, "audit config=- rotate=false notify=true"},
      {{"stats", "--json"}, "stats json=true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("quellis {}", fmt::join(c.args, " ")));
    const ParseRun run = parse(c.args);
    // The parser's stderr is printed if no command was produced.
    ASSERT_TRUE(run.outcome.cli) << run.err;
    EXPECT_EQ(describe(run.outcome.cli->command), c.want);
    // An accepted command line prints nothing on either stream.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
}

// Every rejection has the same five-line stderr layout: error, blank, the usage of the subcommand
// reached (or the top level), blank, hint.
TEST(Grammar, RejectedCommandLinesExitTwoWithUsageAndHint) {
  struct Case {
    std::vector<std::string> args;
    std::string_view message;  // part of the parser's own text
    std::string_view usage;
  };
  const Case cases[] = {
      {{"bogus"}, "bogus", "Usage: quellis <COMMAND>"},
      {{"--bogus"}, "--bogus", "Usage: quellis <COMMAND>"},
      {{"egress", "--learn", "-5"}, "-5", "Usage: quellis egress [OPTIONS]"},
      {{"egress", "--learn=-5"}, "-5", "Usage: quellis egress [OPTIONS]"},
      {{"egress", "--learn", "4294967296"}, "4294967296", "Usage: quellis egress [OPTIONS]"},
      {{"egress", "--learn", "ten"}, "ten", "Usage: quellis egress [OPTIONS]"},
      {{"egress", "--learn", "1.5"}, "1.5", "Usage: quellis egress [OPTIONS]"},
      {{"egress", "--learn", "0x10"}, "0x10", "Usage: quellis egress [OPTIONS]"},
      {{"egress", "--learn", ""}, "--learn", "Usage: quellis egress [OPTIONS]"},
      {{"egress", "--learn"}, "--learn", "Usage: quellis egress [OPTIONS]"},
      {{"baseline", "--import", "b.json"}, "--import", "Usage: quellis baseline [OPTIONS]"},
      {{"simulate", "--since"}, "--since", "Usage: quellis simulate [OPTIONS]"},
      {{"start", "-c", "a", "-c", "b"}, "--config", "Usage: quellis start [OPTIONS]"},
      {{"start", "--version"}, "--version", "Usage: quellis start [OPTIONS]"},
      {{"status", "check"}, "check", "Usage: quellis status [OPTIONS]"},
      {{"unban", "1.2.3.4", "5.6.7.8"}, "5.6.7.8", "Usage: quellis unban [OPTIONS] [IP]"},
      {{"blocks", "--list=false"}, "list", "Usage: quellis blocks [OPTIONS]"},
      {{"paths", "--config", "c"}, "--config", "Usage: quellis paths [OPTIONS]"},
      {{"journald", "extra"}, "extra", "Usage: quellis journald [OPTIONS]"},
      {{"escalation", "--reset-all=1"}, "reset-all", "Usage: quellis escalation [OPTIONS]"},
      {{"help", "bogus"}, "unrecognized subcommand 'bogus'", "Usage: quellis <COMMAND>"},
      {{"START"}, "START", "Usage: quellis <COMMAND>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("quellis {}", fmt::join(c.args, " ")));
    const ParseRun run = parse(c.args);
    EXPECT_FALSE(run.outcome.cli);
    EXPECT_EQ(run.outcome.exit_code, 2);
    EXPECT_EQ(run.out, "");
    const auto err = lines(run.err);
    // The size is checked first, so the index reads below stay in range.
    ASSERT_EQ(err.size(), 5u) << run.err;
    EXPECT_TRUE(err[0].starts_with("error: ")) << err[0];
    EXPECT_NE(err[0].find(c.message), std::string::npos) << err[0];
    EXPECT_EQ(err[1], "");
    EXPECT_EQ(err[2], c.usage);
    EXPECT_EQ(err[3], "");
    EXPECT_EQ(err[4], "For more information, try '--help'.");
  }
}

// The raw-log replay options ride on the simulate record.
TEST(Grammar, SimulateTakesReplayOptions) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> logs;
    std::optional<std::string> source;
    bool verbose, json;
  };
  // Fields: arguments, exit code, replay files, source, verbose, json. The source accepts only
  // "auth" and "web", `--log` needs a value and may repeat, and simulate takes no positional word.
  const Case cases[] = {
      {{"simulate"}, 0, {}, std::nullopt, false, false},
      {{"simulate", "--log", "a.log", "--log", "b.log", "--source", "web", "--verbose", "--json"}, 0,
       {"a.log", "b.log"}, "web", true, true},
      {{"simulate", "--log=a.log", "--source=auth", "-s", "7d"}, 0, {"a.log"}, "auth", false, false},
      {{"simulate", "--source", "nginx", "--log", "a.log"}, EXIT_USAGE, {}, std::nullopt, false, false},
      {{"simulate", "--log"}, EXIT_USAGE, {}, std::nullopt, false, false},
      {{"simulate", "--log", "a.log", "b.log"}, EXIT_USAGE, {}, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const ParseRun run = parse(c.args);
    EXPECT_EQ(run.outcome.exit_code, c.exit_code) << run.err;
    // Rejected rows must produce no command; their replay fields are not checked.
    if (c.exit_code != 0) {
      EXPECT_FALSE(run.outcome.cli.has_value());
      continue;
    }
    ASSERT_TRUE(run.outcome.cli.has_value());
    const auto& replay = std::get<SimulateArgs>(run.outcome.cli->command).replay;
    // The logs container is copied into a vector so it can be compared with the row's list.
    EXPECT_EQ(std::vector<std::string>(replay.logs.begin(), replay.logs.end()), c.logs);
    EXPECT_EQ(replay.source, c.source);
    EXPECT_EQ(replay.verbose, c.verbose);
    EXPECT_EQ(replay.json, c.json);
  }
}

TEST(Grammar, LearnTakesOnlyUnsignedThirtyTwoBitDecimals) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> want;
  };
  // Leading zeros and one leading "+" are accepted. A sign alone, "-0", whitespace, exponent, hex,
  // digit separators and anything past 4294967295 are rejected.
  const Case cases[] = {
      {"0", 0u}, {"60", 60u}, {"+5", 5u}, {"007", 7u}, {"4294967295", 4294967295u},
      {"4294967296", std::nullopt}, {"99999999999999999999999", std::nullopt}, {"-5", std::nullopt},
      {"-0", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {" 5", std::nullopt},
      {"5 ", std::nullopt}, {"1e3", std::nullopt}, {"0x10", std::nullopt}, {"1_000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_u32_decimal(c.text), c.want);
  }
}

// The top-level screen with no escape codes. The hidden `help` subcommand is not listed; the
// colour test below indexes these lines.
const std::vector<std::string> TOP_LEVEL_HELP = {
    "Quellis v3.9.8",
    "",
    "USAGE:",
    "    quellis <COMMAND>",
    "",
    "CORE COMMANDS:",
    "    start           Start the security daemon",
    "    status          Health check and diagnostics (doctor)",
    "    blocks          List currently blocked IPs",
    "    unban           Unblock an IP address",
    "    setenforce      Set mode: 0=observe, 1=enforce",
    "",
    "CONFIGURATION:",
    "    check           Validate configuration files",
    "    rules           Manage detection rules (--list, --reload)",
    "    paths           Show all configuration and data paths",
    "",
    "AUDIT & MONITORING:",
    "    verify          Verify cryptographic audit chain integrity",
    "    egress          Outbound connection monitoring",
    "    simulate        Simulate detection on historical logs",
    "    audit           Audit log rotation (--rotate)",
    "    stats           Counters of the running daemon",
    "",
    "ADVANCED FEATURES:",
    "    escalation      Block escalation management",
    "    baseline        Baseline learning and anomaly detection",
    "    correlation     Attack chain correlation engine",
    "    propagation     Fleet-wide block propagation",
    "    journald        Journald collector status",
    "",
    "EXAMPLES:",
    "    quellis start --mode enforce",
    "    quellis status",
    "    quellis blocks --list",
    "    quellis rules --reload",
    "",
    "OPTIONS:",
    "  -h,--help                   Print this help message and exit",
    "  -V,--version                Display program version information and exit",
};

TEST(Help, TopLevelScreenLineByLine) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    bool on_stderr;
  };
  // `--help`, `-h` and `help` print to stdout with status 0; a bare `quellis` prints the same
  // screen to stderr with status 2.
  const Case cases[] = {
      {{"--help"}, 0, false},
      {{"-h"}, 0, false},
      {{"help"}, 0, false},
      {{}, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("quellis {}", fmt::join(c.args, " ")));
    const ParseRun run = parse(c.args);
    EXPECT_FALSE(run.outcome.cli);
    EXPECT_EQ(run.outcome.exit_code, c.exit_code);
    EXPECT_EQ(lines(c.on_stderr ? run.err : run.out), TOP_LEVEL_HELP);
    // The stream that does not get the screen stays empty.
    EXPECT_EQ(c.on_stderr ? run.out : run.err, "");
  }
}

TEST(Help, TopLevelScreenIsColouredOnlyForAColourTerminal) {
  // Colour follows only the stream that gets the screen; here stderr's terminal support is
  // ignored.
  const ParseRun plain = parse({"--help"}, {.out = false, .err = true});
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);

  const ParseRun coloured = parse({"--help"}, {.out = true, .err = false});
  // Stripping the escape codes gives the plain screen back, so colour adds only codes and never
  // changes text or line count.
  EXPECT_EQ(lines(log::strip_ansi(coloured.out)), TOP_LEVEL_HELP);
  const auto got = lines(coloured.out);
  ASSERT_EQ(got.size(), TOP_LEVEL_HELP.size());
  // Only the product name is wrapped, not the version after it.
  EXPECT_EQ(got[0], "\x1b[1;36mQuellis\x1b[0m v3.9.8");
  EXPECT_EQ(got[2], "\x1b[1;33mUSAGE:\x1b[0m");
  EXPECT_EQ(got[5], "\x1b[1;33mCORE COMMANDS:\x1b[0m");
  // Command names are wrapped, but the padding after them stays as it is in the plain screen.
  EXPECT_EQ(got[6], "    \x1b[1;32mstart\x1b[0m           Start the security daemon");
  EXPECT_EQ(got[24], "\x1b[1;33mADVANCED FEATURES:\x1b[0m");
  EXPECT_EQ(got[25], "    \x1b[1;32mescalation\x1b[0m      Block escalation management");
  // Example lines are never coloured.
  EXPECT_EQ(got[32], "    quellis start --mode enforce");
  EXPECT_EQ(got[37], "\x1b[1;33mOPTIONS:\x1b[0m");

  // With no subcommand the screen goes to stderr, so stderr's terminal decides.
  const ParseRun bare = parse({}, {.out = true, .err = false});
  EXPECT_EQ(bare.err.find('\x1b'), std::string::npos);
  const ParseRun bare_coloured = parse({}, {.out = false, .err = true});
  EXPECT_EQ(lines(bare_coloured.err)[0], "\x1b[1;36mQuellis\x1b[0m v3.9.8");
}

TEST(Help, VersionPrintsNameAndVersion) {
  // Each flag is copied into a `std::string` so `parse` gets a vector of strings.
  for (const std::string flag : {"--version", "-V"}) {
    SCOPED_TRACE(flag);
    const ParseRun run = parse({flag});
    EXPECT_FALSE(run.outcome.cli);
    EXPECT_EQ(run.outcome.exit_code, 0);
    EXPECT_EQ(run.out, "quellis 3.9.8\n");
    EXPECT_EQ(run.err, "");
  }
}

// Every subcommand's help: its description, its usage and every option with value name,
// default and help text. `help SUB`, `SUB --help` and `SUB -h` print the same screen.
TEST(Help, SubcommandScreensShowTheWholeGrammar) {
  // A subcommand's first screen line, its usage line without "Usage: ", and its option lines as
  // pairs of left column and help text, in printed order.
  struct Case {
    std::string name;
    std::string description;
    std::string usage;
    std::vector<std::pair<std::string, std::string>> options;  // left column, help text
  };
  const std::pair<std::string, std::string> help = {"-h,--help", "Print this help message and exit"};
  const std::pair<std::string, std::string> config = {"-c,--config CONFIG", "Path to config.yaml"};
  const Case cases[] = {
      {"start", "Start the security daemon", "quellis start [OPTIONS]",
       {help, config, {"-m,--mode MODE", "Operating mode (observe/enforce)"}}},
      {"status", "Health check and diagnostics", "quellis status [OPTIONS]",
       {help, config, {"--json", "Print the status as JSON"}}},
      {"check", "Validate configuration files", "quellis check [OPTIONS]", {help, config}},
      {"verify", "Verify audit chain integrity", "quellis verify [OPTIONS]",
       {help, config, {"--all", "Verify the rotated files too, oldest first"}, {"--json", "Print the result as JSON"}}},
      {"simulate", "Simulate detection on historical logs", "quellis simulate [OPTIONS]",
       {help, config, {"-s,--since SINCE [24h]", "Time range (e.g., 24h, 7d)"}}},
      {"rules", "Manage detection rules", "quellis rules [OPTIONS]",
       {help, config, {"--list", "List all active rules"}, {"--reload", "Hot reload rules (no restart)"},
        {"--validate VALIDATE", "Validate a rule file"}}},
      {"egress", "Outbound connection monitoring", "quellis egress [OPTIONS]",
       {help, {"--status", "Show egress monitor status"}, {"--alerts", "Show recent egress alerts"},
        {"--check", "Check current connections"}, {"--learn LEARN", "Learn baseline for N minutes"}}},
      {"escalation", "Block escalation management", "quellis escalation [OPTIONS]",
       {help, {"--status", "Show escalation status"}, {"--reset RESET", "Reset escalation for IP"},
        {"--reset-all", "Reset all escalation history"}, {"--json", "Print the status as JSON"}}},
      {"baseline", "Baseline learning and anomaly detection", "quellis baseline [OPTIONS]",
       {help, {"--status", "Show baseline status"}, {"--export EXPORT", "Export baselines to file"},
        {"--import-file import", "Import baselines from file"}, {"--reset", "Reset all baselines"},
        {"--recompute", "Recompute statistics"}}},
      {"correlation", "Attack chain correlation engine", "quellis correlation [OPTIONS]", {help, config}},
      {"propagation", "Fleet-wide block propagation", "quellis propagation [OPTIONS]",
       {help, {"--pending", "Show pending propagations"}, {"--approve APPROVE", "Force propagate IP"},
        {"--cancel CANCEL", "Cancel pending propagation"},
        {"--reimport REIMPORT", "Let fleet files block IP again after an unban"}}},
      {"journald", "Journald collector status", "quellis journald [OPTIONS]", {help}},
      {"paths", "Show all configuration and data paths", "quellis paths [OPTIONS]", {help}},
      {"blocks", "List blocked IPs", "quellis blocks [OPTIONS]",
       {help, config, {"--list", "List all blocked IPs"}, {"--count", "Count blocked IPs"},
        {"--json", "Print the list or count as JSON"}}},
      {"unban", "Unblock an IP address", "quellis unban [OPTIONS] [IP]",
       {{"IP", "IP address to unblock"}, help, config, {"--reset-escalation", "Also reset escalation history"}}},
      {"setenforce", "Set mode (0=observe, 1=enforce) like SELinux", "quellis setenforce [OPTIONS] [MODE]",
       {{"MODE", "0=observe, 1=enforce"}, help, config}},
      {"audit", "Audit log rotation", "quellis audit [OPTIONS]",
       {help, config, {"--rotate", "Rotate the audit log and tell the daemon"},
        {"--notify", "Tell the daemon the audit log was rotated"}}},
      {"stats", "Counters of the running daemon", "quellis stats [OPTIONS]",
       {help, {"--json", "Print the counters as JSON"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `SUB --help` is the reference: exit 0 and nothing on stderr. `help SUB` and `SUB -h` must
    // print exactly the same text.
    const ParseRun run = parse({c.name, "--help"});
    EXPECT_FALSE(run.outcome.cli);
    EXPECT_EQ(run.outcome.exit_code, 0);
    EXPECT_EQ(run.err, "");
    for (const auto& other : {parse({"help", c.name}), parse({c.name, "-h"})}) {
      EXPECT_EQ(other.outcome.exit_code, 0);
      EXPECT_EQ(other.out, run.out);
    }

    const auto got = lines(run.out);
    // The size check keeps the two index reads below in range.
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], c.description);
    EXPECT_EQ(got[1], "Usage: " + c.usage);
    // Option lines: two spaces, the left column padded to 28, then the help text.
    std::vector<std::pair<std::string, std::string>> options;
    for (std::size_t i = 2; i < got.size(); ++i) {
      const std::string& l = got[i];
      // Only lines that start with two spaces are option lines; other lines are skipped.
      if (!l.starts_with("  ")) continue;
      // The first double space after the indent ends the left column. For "  -h,--help" followed
      // by padding, the help text must start at column 30, which is two spaces plus the 28-wide
      // column.
      const auto gap = l.find("  ", 2);
      ASSERT_NE(gap, std::string::npos) << l;
      const auto text = l.find_first_not_of(' ', gap);
      EXPECT_EQ(text, 30u) << l;
      options.emplace_back(l.substr(2, gap - 2), l.substr(text));
    }
    auto want = c.options;
    // simulate's replay options are printed after the options in its table, in this order.
    if (c.name == "simulate") {
      want.insert(want.end(), {{"--log FILE", "Replay a raw log file (repeatable)"},
                               {"--source SOURCE:{auth,web}", "Log kind of the files: auth or web (default: guessed per line)"},
                               {"--verbose", "Print every event line of the replay"},
                               {"--json", "Print the replay report as JSON"},
                               {"--explain ADDRESS", "Explain every event line of one address"},
                               {"--missed", "List auth or web lines that gave no event"}});
    }
    EXPECT_EQ(options, want);
  }
}

TEST(Help, HelpHelpDescribesTheHelpCommand) {
  const ParseRun run = parse({"help", "help"});
  EXPECT_EQ(run.outcome.exit_code, 0);
  // `help help` prints a screen for the hidden `help` command itself rather than treating it as
  // unknown.
  EXPECT_TRUE(run.out.starts_with("Print the help of the given subcommand\nUsage: quellis help")) << run.out;
}

}  // namespace
}  // namespace quellis::cli
