/*
 * Builds a bash completion script as one string from the command grammar. The entry with an empty
 * name supplies the top-level options, and every other entry becomes a subcommand. The generated
 * function takes the first word after the program name that does not start with "-" as the
 * subcommand. Until such a word exists, it offers subcommands plus top-level options. Inside a
 * subcommand's arm, it first tries the value arms keyed on the previous word, each of which
 * returns early, and only otherwise offers that subcommand's option names.
 */
#include "cli/completion.hpp"

#include <fmt/format.h>

namespace quellis::cli {
namespace {

// Joins the words with single spaces and no trailing space, so {"a","b"} gives "a b" and an empty
// list gives an empty string.
std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) {
      out += ' ';
    }
    out += w;
  }
  return out;
}

// Flattens every alias of every option into one word list, e.g. options {-c,--config} and {--json}
// give "-c --config --json".
std::string all_names(const std::vector<OptionSpec>& options) {
  std::vector<std::string> names;
  for (const auto& o : options) {
    names.insert(names.end(), o.names.begin(), o.names.end());
  }
  return join(names);
}

// The `case "$prev"` arms that complete an option's value.
std::string value_arms(const std::vector<OptionSpec>& options) {
  std::string out;
  for (const auto& o : options) {
    // Builds the case pattern from the aliases joined by "|", e.g. "-c|--config", so any alias of
    // the option selects the same arm.
    const std::string pattern = [&] {
      std::string p;
      for (const auto& n : o.names) {
        p += (p.empty() ? "" : "|") + n;
      }
      return p;
    }();
    switch (o.value) {
      case ValueKind::None:
        break;
      case ValueKind::Path:
        out += fmt::format("        {}) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- \"$cur\")); return 0 ;;\n",
                           pattern);
        break;
      case ValueKind::Choice:
        out += fmt::format("        {}) COMPREPLY=($(compgen -W \"{}\" -- \"$cur\")); return 0 ;;\n", pattern,
                           join(o.choices));
        break;
      // A free-text value gets an arm that returns with COMPREPLY still empty, so option names are
      // not offered where the user must type a value.
      case ValueKind::Text:
        out += fmt::format("        {}) return 0 ;;\n", pattern);
        break;
    }
  }
  return out;
}

}  // namespace

std::string bash_completion_script(const std::vector<CommandSpec>& grammar_commands) {
  std::vector<std::string> subcommands;
  std::string top_options;
  for (const auto& c : grammar_commands) {
    // An empty name marks the top-level entry. If several such entries appear, each overwrites
    // top_options and only the last one counts.
    if (c.name.empty()) {
      top_options = all_names(c.options);
    } else {
      subcommands.push_back(c.name);
    }
  }
  std::string out;
  out += "# bash completion for quellis, generated from its command-line grammar.\n";
  out += "_quellis() {\n";
  out += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"\" sub=\"\" i\n";
  out += "    (( COMP_CWORD > 0 )) && prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  out += "    COMPREPLY=()\n";
  // No global option takes a value, so the first word that is not an option is the
  // subcommand.
  out += "    for (( i = 1; i < COMP_CWORD; i++ )); do\n";
  out += "        case \"${COMP_WORDS[i]}\" in -*) ;; *) sub=\"${COMP_WORDS[i]}\"; break ;; esac\n";
  out += "    done\n";
  out += "    if [[ -z \"$sub\" ]]; then\n";
  // With no subcommand typed yet, both subcommand names and top-level options are offered for the
  // current word.
  out += fmt::format("        COMPREPLY=($(compgen -W \"{} {}\" -- \"$cur\"))\n", join(subcommands), top_options);
  out += "        return 0\n";
  out += "    fi\n";
  out += "    case \"$sub\" in\n";
  for (const auto& c : grammar_commands) {
    if (c.name.empty()) {
      continue;
    }
    out += fmt::format("    {})\n", c.name);
    out += "        case \"$prev\" in\n";
    out += value_arms(c.options);
    out += "        esac\n";
    std::string words = all_names(c.options);
    // After `help`, the other subcommands are offered ahead of help's own options, and `help`
    // itself is left out.
    if (c.name == "help") {
      // `help SUB` names a subcommand.
      std::vector<std::string> others;
      for (const auto& s : subcommands) {
        if (s != "help") {
          others.push_back(s);
        }
      }
      words = join(others) + " " + words;
    }
    out += fmt::format("        COMPREPLY=($(compgen -W \"{}\" -- \"$cur\")) ;;\n", words);
  }
  out += "    esac\n";
  out += "    return 0\n";
  out += "}\n";
  out += "complete -F _quellis quellis\n";
  return out;
}

}  // namespace quellis::cli
