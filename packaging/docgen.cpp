// Build-time generator of the files shipped beside the program that derive from its
// command-line grammar: the bash completion script and the manual page's command section.
// Both come from the grammar the parser itself is built from, so neither can drift.
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "cli/completion.hpp"
#include "cli/grammar.hpp"
#include "cli/manual.hpp"

namespace {

// help2man include text: one section with every subcommand's help screen (the reference
// sections follow it). Lines are kept
// as printed (roff: "\\" and leading "." or "'" would be read as requests).
std::string manual_commands_section() {
  std::string out = "[SUBCOMMANDS]\n";
  for (const auto& command : quellis::cli::grammar_spec()) {
    if (command.name.empty() || command.name == "help") {
      continue;
    }
    out += ".SS \"quellis " + command.name + "\"\n.nf\n";
    std::string help = quellis::cli::subcommand_help_text(command.name);
    std::size_t start = 0;
    while (start < help.size()) {
      std::size_t end = help.find('\n', start);
      if (end == std::string::npos) {
        end = help.size();
      }
      std::string line = help.substr(start, end - start);
      start = end + 1;
      std::string escaped;
      for (const char c : line) {
        escaped += c == '\\' ? std::string("\\e") : std::string(1, c);
      }
      if (!escaped.empty() && (escaped.front() == '.' || escaped.front() == '\'')) {
        escaped.insert(0, "\\&");
      }
      out += escaped + "\n";
    }
    out += ".fi\n";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " bash-completion|man-include OUTPUT\n";
    return 2;
  }
  const std::string_view kind = argv[1];
  std::string text;
  if (kind == "bash-completion") {
    text = quellis::cli::bash_completion_script(quellis::cli::grammar_spec());
  } else if (kind == "man-include") {
    text = manual_commands_section() + quellis::cli::manual_reference_sections();
  } else {
    std::cerr << "unknown output kind: " << kind << '\n';
    return 2;
  }
  std::ofstream out(argv[2], std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "cannot write " << argv[2] << '\n';
    return 1;
  }
  return 0;
}
