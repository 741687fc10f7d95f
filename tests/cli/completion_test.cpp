/*
 * Generates the bash completion script from the grammar spec into a temporary directory, then runs
 * it in a real bash child to check what it offers. The `complete` helper fills `COMP_WORDS` and
 * `COMP_CWORD` the way bash does while completing, calls the script's `_quellis` function and
 * collects `COMPREPLY`. The tests check subcommand names, each subcommand's long options and value
 * completion by kind.
 */
#include "cli/completion.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/grammar.hpp"
#include "support/temp_dir.hpp"

namespace quellis::cli {
namespace {

// Loads the generated script in a bash child, completes the words (the last one is being
// typed) and returns the candidates, sorted.
std::set<std::string> complete(const std::string& script_path, const std::vector<std::string>& words) {
  // Each word becomes one element of the `COMP_WORDS` array literal inside the `bash -c` text.
  std::string array;
  for (const auto& w : words) {
    array += " '" + w + "'";
  }
  // `script_path` is passed after the `-c` text, so it becomes `$0` and is sourced. `COMP_CWORD`
  // is the index of the last word, the one being completed: for {"quellis", "sim"} it is 1.
  const std::string command = "bash --norc --noprofile -c 'source \"$0\"; COMP_WORDS=(" + array.substr(0) +
                              "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                              "; _quellis; printf \"%s\\n\" \"${COMPREPLY[@]}\"' " + script_path;
  std::set<std::string> out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run bash";
    return out;
  }
  char buffer[512];
  std::string text;
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    text += buffer;
  }
  // A non-zero bash exit status fails the test; the command text is printed with the failure.
  EXPECT_EQ(::pclose(pipe), 0) << command;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Blank lines are dropped, so an empty `COMPREPLY` gives an empty set rather than a set
    // holding "".
    if (!line.empty()) {
      out.insert(line);
    }
  }
  return out;
}

class Completion : public ::testing::Test {
 protected:
  // Each test gets a fresh script written from the current grammar spec, so the completions follow
  // the grammar without a hand-kept list.
  Completion() : script(dir.write("quellis.bash", bash_completion_script(grammar_spec())).string()) {}
  test::TempDir dir;
  std::string script;
};

TEST_F(Completion, CompletesSubcommandsFromTheFirstWord) {
  EXPECT_EQ(complete(script, {"quellis", "sim"}), (std::set<std::string>{"simulate"}));
  // A set is compared, so the order in which the script offers the names does not matter.
  EXPECT_EQ(complete(script, {"quellis", "s"}), (std::set<std::string>{"start", "status", "simulate", "setenforce", "stats"}));
  EXPECT_EQ(complete(script, {"quellis", "--v"}), (std::set<std::string>{"--version"}));
  // After `help`, the next word completes as a subcommand name.
  EXPECT_EQ(complete(script, {"quellis", "help", "jo"}), (std::set<std::string>{"journald"}));
}

TEST_F(Completion, EverySubcommandCompletesExactlyItsOwnOptions) {
  const auto grammar_commands = grammar_spec();
  std::set<std::string> subcommands;
  for (const auto& command : grammar_commands) {
    // Entries with an empty name are skipped and not counted as subcommands.
    if (command.name.empty()) {
      continue;
    }
    subcommands.insert(command.name);
    SCOPED_TRACE(command.name);
    std::set<std::string> long_names;
    for (const auto& option : command.options) {
      for (const auto& name : option.names) {
        if (name.starts_with("--")) {
          long_names.insert(name);
        }
      }
    }
    // The grammar itself must give every subcommand a `--help` option.
    EXPECT_TRUE(long_names.contains("--help"));
    // Typing `--` after the subcommand must offer exactly its long names, with no short forms and
    // no other subcommand's options.
    EXPECT_EQ(complete(script, {"quellis", command.name, "--"}), long_names);
  }
  // Every subcommand the parser knows, the hidden `help` included.
  EXPECT_EQ(complete(script, {"quellis", ""}).size(), subcommands.size() + 4);  // + -h --help -V --version
  // 19 names, so an empty word offers 23 candidates.
  EXPECT_EQ(subcommands.size(), 19u);
}

TEST_F(Completion, ValuesCompleteByKind) {
  // An empty file is enough for file-name completion to find it.
  dir.write("conf/quellis.yaml", "");
  // A path value completes file names; a free text value completes nothing.
  EXPECT_EQ(complete(script, {"quellis", "status", "--config", dir.path().string() + "/conf/q"}),
            (std::set<std::string>{dir.path().string() + "/conf/quellis.yaml"}));
  EXPECT_TRUE(complete(script, {"quellis", "simulate", "--since", ""}).empty());
  // A path prefix that matches nothing completes to nothing.
  EXPECT_TRUE(complete(script, {"quellis", "unban", "--config", dir.path().string() + "/nothing"}).empty());
}

}  // namespace
}  // namespace quellis::cli
