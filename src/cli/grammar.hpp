#pragma once
// The command-line grammar: the subcommands, their options, the help screens and the
// exit statuses of everything the parser settles on its own (help, version, bad input).

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"

namespace quellis::cli {

/// Exit status of a command line the parser rejected, and of `quellis` without a subcommand.
inline constexpr int EXIT_USAGE = 2;

/// Which output streams may carry ANSI colour sequences.
struct ColourSupport {
  bool out = false;
  bool err = false;
};

/// Either a parsed command line to dispatch, or the exit status of a run the parser has
/// already finished (help and version: 0, bad command line or no subcommand: 2).
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_code = 0;
};

/// Parses argv (argv[0] is the program and is ignored). Help, version and parse errors are
/// printed here: help and version to `out`, errors and the no-subcommand help screen to `err`.
/// Never throws.
ParseOutcome parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                std::ostream& err, ColourSupport colour);

/// What an option's value is, as completion offers it.
enum class ValueKind { None, Text, Path, Choice };

struct OptionSpec {
  std::vector<std::string> names;  // "-c", "--config", ...
  ValueKind value = ValueKind::None;
  std::vector<std::string> choices;  // for ValueKind::Choice
};

/// One command of the grammar; the first entry of grammar_spec() has an empty name and holds
/// the top-level options.
struct CommandSpec {
  std::string name;
  std::string description;
  std::vector<OptionSpec> options;  // positionals left out
};

/// The grammar the parser uses, as data: top-level options, then every subcommand (the
/// `help` command last) in parser order, each with its options including -h/--help.
std::vector<CommandSpec> grammar_spec();

/// The parser's help screen of subcommand `name`; empty when there is no such subcommand.
std::string subcommand_help_text(const std::string& name);

/// "--learn" values: an unsigned 32-bit decimal number (an optional leading '+' allowed);
/// nullopt for anything else, including negatives and values past 4294967295.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text);

/// True when `fd` is a terminal that can show colours (TERM not "dumb") and NO_COLOR is unset or empty.
bool is_colour_terminal(int fd);

}  // namespace quellis::cli
