/*
 * Checks that a list of service names becomes journal match arguments: each kept name yields a
 * _UID=0 and _COMM= pair, pairs are joined by a lone "+", and the rendered form is the same
 * arguments separated by single spaces.
 */
#include "journald_collector/journal_matches.hpp"

#include <gtest/gtest.h>

namespace quellis {
namespace {

TEST(JournalMatchesTest, IdentifiersBecomeMatchesOnFieldsTheJournalRecords) {
  struct Case {
    std::string_view name;
    std::vector<std::string> services;
    std::vector<std::string> args;
  };
  // Repeats and empty names are dropped before any pair is built, so one survivor gets no "+". The
  // cut keeps 15 characters: "a-very-long-daemon-name" becomes "a-very-long-dae".
  const Case cases[] = {
      {"defaults", {"sshd", "sshd-session", "sudo"},
       {"_UID=0", "_COMM=sshd", "+", "_UID=0", "_COMM=sshd-session", "+", "_UID=0", "_COMM=sudo"}},
      {"one service, no joiner", {"sshd"}, {"_UID=0", "_COMM=sshd"}},
      {"repeats and empty names dropped", {"sshd", "", "sshd"}, {"_UID=0", "_COMM=sshd"}},
      {"comm cut to 15 bytes", {"a-very-long-daemon-name"},
       {"_UID=0", "_COMM=a-very-long-dae"}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(journal_match_args(journal_matches(c.services)), c.args);
  }
  EXPECT_EQ(render_journal_matches(journal_matches({"sshd", "sudo"})), "_UID=0 _COMM=sshd + _UID=0 _COMM=sudo");
}

}  // namespace
}  // namespace quellis
