#pragma once
// Shell completion generated from the parser's own grammar, so that it cannot drift from it.

#include <string>
#include <vector>

#include "cli/grammar.hpp"

namespace quellis::cli {

/// A bash completion script for `quellis` over `grammar_commands` (grammar_spec()): subcommands at the
/// first word, each subcommand's options after it, file names for path values and the fixed
/// list for choice values. Needs only bash itself (no bash-completion helpers).
std::string bash_completion_script(const std::vector<CommandSpec>& grammar_commands);

}  // namespace quellis::cli
