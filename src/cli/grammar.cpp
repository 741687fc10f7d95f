/*
 * Builds the whole command line with CLI11 and turns argv into a Cli record, or into an exit
 * status when help, version or an error ends the run. A Grammar is built fresh for every call of
 * the public functions. Its constructor adds each subcommand with add<T>, which appends a default
 * record to m_commands and points the Binder at that subcommand, so the Binder calls that follow
 * fill in that record's fields. parse then hands out the record of the chosen subcommand, while
 * commands and help_of read the same grammar for completion and help text. ValueKinds keeps which
 * options take paths or fixed choices, since CLI11 keeps no such distinction.
 */
#include "cli/grammar.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/help.hpp"
#include "cli/replay_options.hpp"
#include "common/report.hpp"

namespace quellis::cli {
namespace {

// CLI11's layout, except that a default is shown as "NAME [default]" after the value name.
class HelpFormatter final : public CLI::Formatter {
 public:
  // Gives the text after an option's names in a help line: nothing for positionals and flags (type
  // size 0), else the value name and then the default in brackets, so --since shows as " SINCE
  // [24h]".
  std::string make_option_opts(const CLI::Option* opt) const override {
    if (opt->get_positional() || opt->get_type_size() == 0) {
      return {};
    }
    std::string out;
    if (!opt->get_type_name().empty()) {
      out += " " + opt->get_type_name();
    }
    if (!opt->get_default_str().empty()) {
      out += " [" + opt->get_default_str() + "]";
    }
    return out;
  }
};

// Binds options straight into the fields of the command's record. The option callbacks run
// only after the whole command line parsed, so a rejected line leaves no half-filled record.
// What completion needs to know beyond CLI11's own record: which values are file names and
// which come from a fixed list.
struct ValueKinds {
  // Keyed by option pointers that m_app owns, so these entries mean something only while the same
  // Grammar lives.
  std::set<const CLI::Option*> paths;
  // The allowed values, kept for completion; choice also hands the same list to the IsMember
  // check.
  std::map<const CLI::Option*, std::vector<std::string>> choices;
};

// Attaches options to one subcommand at a time: add<T> replaces the Binder whenever a subcommand
// is added, so every call goes to the most recently added one. The lambdas capture references to
// record fields, which stay valid because m_commands never reallocates.
class Binder {
 public:
  Binder(CLI::App* app, ValueKinds* kinds) : m_app(app), m_kinds(kinds) {}

  // The callback runs only when the option appears, so an absent option leaves target at the
  // record's default.
  void text(const std::string& names, OptText& target, const std::string& value_name,
            const std::string& help) {
    m_app
        ->add_option_function<std::string>(
            names, [&target](const std::string& v) { target = v; }, help)
        ->type_name(value_name);
  }

  // Like text, but stores a filesystem path and registers the option in ValueKinds::paths so
  // completion offers file names.
  void path(const std::string& names, OptPath& target, const std::string& value_name,
            const std::string& help) {
    m_kinds->paths.insert(m_app
        ->add_option_function<std::string>(
            names, [&target](const std::string& v) { target = std::filesystem::path(v); }, help)
        ->type_name(value_name));
  }

  // Repeatable: every occurrence adds one path, in command-line order.
  void paths(const std::string& names, std::vector<std::filesystem::path>& target,
             const std::string& value_name, const std::string& help) {
    // TakeAll with one expected value per occurrence and no extra arguments makes "--log a --log
    // b" yield {a, b} without letting one --log swallow the next word.
    CLI::Option* opt = m_app->add_option_function<std::vector<std::string>>(
        names,
        [&target](const std::vector<std::string>& values) {
          // The callback receives every collected value at once and replaces the whole vector,
          // converting each string to a path.
          target.assign(values.begin(), values.end());
        },
        help);
    opt->type_name(value_name)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->expected(1)->allow_extra_args(false);
    m_kinds->paths.insert(opt);
  }

  // A value from a fixed list; anything else is a command-line error.
  void choice(const std::string& names, OptText& target, const std::string& value_name,
              const std::string& help, std::vector<std::string> values) {
    CLI::Option* opt = m_app->add_option_function<std::string>(
        names, [&target](const std::string& v) { target = v; }, help);
    // IsMember rejects any value outside the list during parsing, so the callback only ever stores
    // a listed one.
    opt->type_name(value_name)->check(CLI::IsMember(values));
    m_kinds->choices.emplace(opt, std::move(values));
  }

  void config(OptPath& target) { path("-c,--config", target, "CONFIG", "Path to config.yaml"); }

  void flag(const std::string& names, bool& target, const std::string& help) {
    // The callback can only set true, and disable_flag_override refuses a --flag=value form, so no
    // command line sets a flag to false.
    m_app->add_flag_callback(names, [&target] { target = true; }, help)->disable_flag_override();
  }

  // A positional that may be left out; the handler prints its own usage when it is.
  void positional(const std::string& name, OptText& target, const std::string& help) {
    // A name without leading dashes makes CLI11 treat the option as positional; it is not marked
    // required, so an absent value leaves target untouched.
    m_app->add_option_function<std::string>(
        name, [&target](const std::string& v) { target = v; }, help);
  }

 private:
  CLI::App* m_app;
  ValueKinds* m_kinds;
};

// The raw-log replay options of `simulate`.
void bind_replay_options(Binder& binder, ReplayOptions& r) {
  // All six options land in the nested ReplayOptions record of SimulateArgs, bound the same way as
  // top-level fields.
  binder.paths("--log", r.logs, "FILE", "Replay a raw log file (repeatable)");
  binder.choice("--source", r.source, "SOURCE", "Log kind of the files: auth or web (default: guessed per line)",
                {"auth", "web"});
  binder.flag("--verbose", r.verbose, "Print every event line of the replay");
  binder.flag("--json", r.json, "Print the replay report as JSON");
  binder.text("--explain", r.explain, "ADDRESS", "Explain every event line of one address");
  binder.flag("--missed", r.missed, "List auth or web lines that gave no event");
}

// The whole grammar with the records its options fill in.
class Grammar {
 public:
  // Order matters here: each add<T> must come before the Binder calls of its command, because it
  // redirects m_binder to the new subcommand.
  Grammar() {
    m_app.name("quellis");
    // The formatter is shared through m_formatter, so top_level_options and usage_error format
    // with the same object CLI11 uses.
    m_app.formatter(m_formatter);
    m_app.set_version_flag("-V,--version", fmt::format("quellis {}", VERSION));
    // At most one subcommand may be chosen; choosing none passes parsing and is handled in parse,
    // which prints the top-level screen with EXIT_USAGE.
    m_app.require_subcommand(0, 1);

    {
      auto& a = add<StartArgs>("start", "Start the security daemon");
      m_binder.config(a.config);
      m_binder.text("-m,--mode", a.mode, "MODE", "Operating mode (observe/enforce)");
    }
    {
      auto& a = add<StatusArgs>("status", "Health check and diagnostics");
      m_binder.config(a.config);
      m_binder.flag("--json", a.json, "Print the status as JSON");
    }
    m_binder.config(add<CheckArgs>("check", "Validate configuration files").config);
    {
      auto& a = add<VerifyArgs>("verify", "Verify audit chain integrity");
      m_binder.config(a.config);
      m_binder.flag("--all", a.all, "Verify the rotated files too, oldest first");
      m_binder.flag("--json", a.json, "Print the result as JSON");
    }
    {
      auto& a = add<SimulateArgs>("simulate", "Simulate detection on historical logs");
      m_binder.config(a.config);
      // --since bypasses the Binder: add_option writes straight into a.since, and default_str only
      // sets the "[24h]" shown in help.
      m_app.get_subcommand("simulate")
          ->add_option("-s,--since", a.since, "Time range (e.g., 24h, 7d)")
          ->type_name("SINCE")
          ->default_str("24h");
      bind_replay_options(m_binder, a.replay);
    }
    {
      auto& a = add<RulesArgs>("rules", "Manage detection rules");
      m_binder.config(a.config);
      m_binder.flag("--list", a.list, "List all active rules");
      m_binder.flag("--reload", a.reload, "Hot reload rules (no restart)");
      m_binder.path("--validate", a.validate, "VALIDATE", "Validate a rule file");
    }
    {
      auto& a = add<EgressArgs>("egress", "Outbound connection monitoring");
      m_binder.flag("--status", a.status, "Show egress monitor status");
      m_binder.flag("--alerts", a.alerts, "Show recent egress alerts");
      m_binder.flag("--check", a.check, "Check current connections");
      // --learn is checked twice: the Validator rejects a bad value during parsing with the
      // message below, and the callback parses the accepted text again to store it; e.g. "--learn
      // 30" stores 30, "--learn -5" fails the check.
      m_app.get_subcommand("egress")
          ->add_option_function<std::string>(
              "--learn", [&a](const std::string& v) { a.learn = parse_u32_decimal(v); },
              "Learn baseline for N minutes")
          ->type_name("LEARN")
          ->check(CLI::Validator(
              [](std::string& v) -> std::string {
                if (parse_u32_decimal(v)) {
                  return {};
                }
                return fmt::format(
                    "invalid value '{}': expected a whole number from 0 to 4294967295", v);
              },
              "", "u32"));
    }
    {
      auto& a = add<EscalationArgs>("escalation", "Block escalation management");
      m_binder.flag("--status", a.status, "Show escalation status");
      m_binder.text("--reset", a.reset, "RESET", "Reset escalation for IP");
      m_binder.flag("--reset-all", a.reset_all, "Reset all escalation history");
      m_binder.flag("--json", a.json, "Print the status as JSON");
    }
    {
      auto& a = add<BaselineArgs>("baseline", "Baseline learning and anomaly detection");
      m_binder.flag("--status", a.status, "Show baseline status");
      m_binder.path("--export", a.export_file, "EXPORT", "Export baselines to file");
      m_binder.path("--import-file", a.import_file, "import", "Import baselines from file");
      m_binder.flag("--reset", a.reset, "Reset all baselines");
      m_binder.flag("--recompute", a.recompute, "Recompute statistics");
    }
    m_binder.config(add<CorrelationArgs>("correlation", "Attack chain correlation engine").config);
    {
      auto& a = add<PropagationArgs>("propagation", "Fleet-wide block propagation");
      m_binder.flag("--pending", a.pending, "Show pending propagations");
      m_binder.text("--approve", a.approve, "APPROVE", "Force propagate IP");
      m_binder.text("--cancel", a.cancel, "CANCEL", "Cancel pending propagation");
      m_binder.text("--reimport", a.reimport, "REIMPORT", "Let fleet files block IP again after an unban");
    }
    // journald and paths take no options besides -h/--help.
    add<JournaldArgs>("journald", "Journald collector status");
    add<PathsArgs>("paths", "Show all configuration and data paths");
    {
      auto& a = add<BlocksArgs>("blocks", "List blocked IPs");
      m_binder.config(a.config);
      m_binder.flag("--list", a.list, "List all blocked IPs");
      m_binder.flag("--count", a.count, "Count blocked IPs");
      m_binder.flag("--json", a.json, "Print the list or count as JSON");
    }
    {
      auto& a = add<UnbanArgs>("unban", "Unblock an IP address");
      m_binder.config(a.config);
      m_binder.positional("IP", a.ip, "IP address to unblock");
      m_binder.flag("--reset-escalation", a.reset_escalation, "Also reset escalation history");
    }
    {
      auto& a = add<SetenforceArgs>("setenforce", "Set mode (0=observe, 1=enforce) like SELinux");
      m_binder.config(a.config);
      m_binder.positional("MODE", a.mode, "0=observe, 1=enforce");
    }
    {
      auto& a = add<AuditArgs>("audit", "Audit log rotation");
      m_binder.config(a.config);
      m_binder.flag("--rotate", a.rotate, "Rotate the audit log and tell the daemon");
      m_binder.flag("--notify", a.notify, "Tell the daemon the audit log was rotated");
    }
    {
      auto& a = add<StatsArgs>("stats", "Counters of the running daemon");
      m_binder.flag("--json", a.json, "Print the counters as JSON");
    }

    // `help SUB` prints SUB's help; it is deliberately absent from the top-level screen.
    m_help = m_app.add_subcommand("help", "Print the help of the given subcommand");
    // One optional word; parse looks it up among the subcommands only after parsing succeeds.
    m_help->add_option("COMMAND", m_help_topic, "The subcommand to describe");
  }

  Grammar(const Grammar&) = delete;
  Grammar& operator=(const Grammar&) = delete;

  // Entry 0 is the top level with only the help and version options. Then every subcommand follows
  // in the order added, help included, with positionals skipped because completion offers named
  // options only.
  std::vector<CommandSpec> commands() const {
    std::vector<CommandSpec> out;
    CommandSpec top{"", "", {}};
    top.options.push_back(option_spec(m_app.get_help_ptr()));
    top.options.push_back(option_spec(m_app.get_version_ptr()));
    out.push_back(std::move(top));
    // The always-true predicate lists every subcommand, not only those a parse selected.
    for (const CLI::App* sub : m_app.get_subcommands([](const CLI::App*) { return true; })) {
      CommandSpec command{sub->get_name(), sub->get_description(), {}};
      for (const CLI::Option* opt : sub->get_options()) {
        if (!opt->get_positional()) {
          command.options.push_back(option_spec(opt));
        }
      }
      out.push_back(std::move(command));
    }
    return out;
  }

  // Searches m_commands only, so asking for "help" itself gives an empty string.
  std::string help_of(const std::string& name) const {
    for (const auto& [app, command] : m_commands) {
      if (app->get_name() == name) {
        return subcommand_help(app);
      }
    }
    return {};
  }

  ParseOutcome parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                     ColourSupport colour) {
    // CLI11 reports help and version by throwing; those handlers come before ParseError because
    // CLI11 derives these exceptions from it.
    try {
      m_app.parse(argc, argv);
    } catch (const CLI::CallForVersion&) {
      out << "quellis " << VERSION << '\n';
      return {std::nullopt, 0};
    } catch (const CLI::CallForHelp&) {
      // After a help throw, the subcommands parsed so far pick the screen: "quellis verify -h"
      // selects verify, while a bare "-h" selects none.
      const auto selected = m_app.get_subcommands();
      if (selected.empty()) {
        out << top_level_help(top_level_options(), colour.out);
      } else {
        out << subcommand_help(selected.front());
      }
      return {std::nullopt, 0};
    } catch (const CLI::ParseError& e) {
      return usage_error(err, e.what());
    } catch (const std::exception& e) {
      // Option callbacks run inside m_app.parse, so an exception they throw lands here and becomes
      // a usage error instead of escaping.
      return usage_error(err, e.what());
    }

    const auto selected = m_app.get_subcommands();
    // With no subcommand the top-level screen goes to err with EXIT_USAGE, unlike -h, which sends
    // it to out with 0.
    if (selected.empty()) {
      err << top_level_help(top_level_options(), colour.err);
      return {std::nullopt, EXIT_USAGE};
    }
    CLI::App* chosen = selected.front();
    // For "help COMMAND", the recorded subcommands are checked first, then the help command
    // itself, which has no entry in m_commands; e.g. "help verify" prints verify's screen and
    // "help nope" is a usage error.
    if (chosen == m_help) {
      if (m_help_topic.empty()) {
        out << top_level_help(top_level_options(), colour.out);
        return {std::nullopt, 0};
      }
      for (auto& [app, command] : m_commands) {
        if (app->get_name() == m_help_topic) {
          out << subcommand_help(app);
          return {std::nullopt, 0};
        }
      }
      if (m_help_topic == m_help->get_name()) {
        out << subcommand_help(m_help);
        return {std::nullopt, 0};
      }
      return usage_error(err, fmt::format("unrecognized subcommand '{}'", m_help_topic));
    }
    for (auto& [app, command] : m_commands) {
      if (app == chosen) {
        // Moves the record out of m_commands; parse_command_line discards the Grammar right after
        // this returns, so the emptied entry is never read.
        return {Cli{std::move(command)}, 0};
      }
    }
    // Reached only when the selected subcommand has no entry in m_commands; add<T> gives one to
    // every subcommand except help, which is handled above.
    return usage_error(err, "no handler for the selected subcommand");
  }

 private:
  // Appends a default-constructed T inside the CliCommand variant and returns it so the caller's
  // Binder calls write into it; std::get<T> matches because the entry was just built as T.
  template <typename T>
  T& add(const std::string& name, const std::string& description) {
    CLI::App* sub = m_app.add_subcommand(name, description);
    m_commands.push_back({sub, T{}});
    m_binder = Binder(sub, &m_kinds);
    // References into m_commands stay valid: all commands are reserved up front.
    return std::get<T>(m_commands.back().second);
  }

  // Rebuilds the dashed names from CLI11's short and long lists; e.g. "-c,--config" gives {"-c",
  // "--config"}. An option taking no value is None; otherwise Path and Choice come from
  // ValueKinds, and everything else counts as Text.
  OptionSpec option_spec(const CLI::Option* opt) const {
    OptionSpec described;
    for (const auto& name : opt->get_snames()) {
      described.names.push_back("-" + name);
    }
    for (const auto& name : opt->get_lnames()) {
      described.names.push_back("--" + name);
    }
    if (opt->get_expected_max() == 0) {
      described.value = ValueKind::None;
    } else if (m_kinds.paths.contains(opt)) {
      described.value = ValueKind::Path;
    } else if (const auto it = m_kinds.choices.find(opt); it != m_kinds.choices.end()) {
      described.value = ValueKind::Choice;
      described.choices = it->second;
    } else {
      described.value = ValueKind::Text;
    }
    return described;
  }

  std::string top_level_options() const {
    // Renders only the help and version lines through the custom formatter; top_level_help wraps
    // them in its fixed screen.
    const HelpFormatter& f = *m_formatter;
    return f.make_option(m_app.get_help_ptr(), false) +
           f.make_option(m_app.get_version_ptr(), false);
  }

  std::string subcommand_help(const CLI::App* sub) const {
    return sub->help(m_app.get_name());
  }

  // Uses the selected subcommand's usage when one was chosen before the error, e.g. "quellis
  // verify --bogus" shows verify's usage; otherwise, or for help, the generic line.
  ParseOutcome usage_error(std::ostream& err, std::string_view message) {
    const auto selected = m_app.get_subcommands();
    std::string usage = "Usage: quellis <COMMAND>\n";
    if (!selected.empty() && selected.front() != m_help) {
      usage = m_formatter->make_usage(
          selected.front(), fmt::format("quellis {}", selected.front()->get_name()));
    }
    err << "error: " << message << "\n\n" << usage << "\nFor more information, try '--help'.\n";
    return {std::nullopt, EXIT_USAGE};
  }

  std::shared_ptr<HelpFormatter> m_formatter = std::make_shared<HelpFormatter>();
  CLI::App m_app{"Host intrusion prevention daemon and its operator tool"};
  ValueKinds m_kinds;
  // A placeholder with null pointers; it must not be used before the first add<T> gives it a
  // subcommand.
  Binder m_binder{nullptr, nullptr};
  // Reserved to the number of CliCommand alternatives, so as long as each record type is added at
  // most once, push_back in add never reallocates and the Binder's field references stay valid.
  std::vector<std::pair<CLI::App*, CliCommand>> m_commands = reserved();
  CLI::App* m_help = nullptr;
  std::string m_help_topic;

  static std::vector<std::pair<CLI::App*, CliCommand>> reserved() {
    std::vector<std::pair<CLI::App*, CliCommand>> v;
    v.reserve(std::variant_size_v<CliCommand>);
    return v;
  }
};

}  // namespace

// Builds a throwaway Grammar; unlike parse_command_line, this does not catch an exception thrown
// while the grammar is built, so it reaches the caller.
std::vector<CommandSpec> grammar_spec() {
  const Grammar grammar;
  return grammar.commands();
}

std::string subcommand_help_text(const std::string& name) {
  const Grammar grammar;
  return grammar.help_of(name);
}

// Accumulates in 64 bits and checks the bound after each digit, so the value never exceeds
// 4294967295*10+9 before the check and cannot wrap. E.g. "+4294967295" gives 4294967295,
// "4294967296" fails on its last digit, and "+" and "-1" both fail.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFF'FFFFull) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint32_t>(value);
}

// isatty returns 1 only for a terminal. A non-empty NO_COLOR turns colour off, and an unset TERM
// still counts as colour-capable.
bool is_colour_terminal(int fd) {
  if (::isatty(fd) != 1) {
    return false;
  }
  if (const char* no_colour = std::getenv("NO_COLOR"); no_colour != nullptr && *no_colour != '\0') {
    return false;
  }
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string_view(term) != "dumb";
}

ParseOutcome parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                std::ostream& err, ColourSupport colour) {
  try {
    Grammar grammar;
    // The Grammar lives only for this call; the returned Cli carries the record moved out of it.
    return grammar.parse(argc, argv, out, err, colour);
  } catch (const std::exception& e) {
    // Only building the grammar itself can get here (a malformed option definition).
    err << "error: " << e.what() << '\n';
    return {std::nullopt, EXIT_USAGE};
  }
}

}  // namespace quellis::cli
