/*
 * Checks the manual's generated content: every example command must parse cleanly with the real
 * command-line grammar, and the reference text must hold its four sections once each, in order,
 * along with the expected path, exit status and signal entries.
 */
#include "cli/manual.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "cli/grammar.hpp"

namespace quellis::cli {
namespace {

TEST(Manual, EveryExampleIsACommandLineTheParserTakes) {
  const auto examples = manual_example_commands();
  ASSERT_FALSE(examples.empty());
  for (const auto& args : examples) {
    // argv[0] is the program name the parser skips. The pointers stay valid because args outlives
    // the parse.
    std::vector<const char*> argv = {"quellis"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    SCOPED_TRACE(args.front());
    std::ostringstream out, err;
    // Any parse failure or message on err fails the example, and err's text is shown to say why.
    const ParseOutcome parsed = parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err, {});
    EXPECT_TRUE(parsed.cli.has_value()) << err.str();
    EXPECT_EQ(err.str(), "");
  }
}

TEST(Manual, ReferenceSectionsNameTheProgramsPathsStatusesAndSignals) {
  const std::string text = manual_reference_sections();
  // In this order, each once, as help2man takes them.
  std::size_t at = 0;
  for (std::string_view section : {"[FILES]\n", "[EXIT STATUS]\n", "[SIGNALS]\n", "[EXAMPLES]\n"}) {
    SCOPED_TRACE(section);
    const std::size_t found = text.find(section);
    ASSERT_NE(found, std::string::npos);
    EXPECT_GE(found, at);
    // Searching again from one past the match finds any second copy of the section.
    EXPECT_EQ(text.find(section, found + 1), std::string::npos);
    at = found;
  }
  for (std::string_view entry :
       {".B /etc/quellis/config.yaml\n", ".B /run/quellis/quellis.pid\n", "/var/run/quellis.pid after it",
        ".B /var/log/quellis/audit.log\n", ".B /run/quellis/state.json\n", ".B 0\n", ".B 1\n", ".B 2\n",
        ".B SIGHUP\n", ".B SIGTERM, SIGINT\n", ".B SIGUSR1\n", ".B quellis rules --reload\n"}) {
    SCOPED_TRACE(entry);
    EXPECT_NE(text.find(entry), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace quellis::cli
