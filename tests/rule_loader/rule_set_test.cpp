/*
 * Tests RuleSet, which loads each rule file of a directory, keeps errors and warnings by path,
 * logs each failing file and evaluates events against the loaded rules. The fixture sends the log
 * into a string stream for the life of each test, so tests can read the ERROR lines, and it gives
 * each test a fresh temporary directory. The tests cover name order and overriding, the last good
 * version kept for a file broken by an edit, the cap on files, the directory's time, and hit
 * counts kept across reloads.
 */
#include "rule_loader/rule_set.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <sstream>
#include <string>

#include "common/log.hpp"
#include "support/temp_dir.hpp"

namespace quellis {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class RuleSetTest : public ::testing::Test {
 protected:
  void SetUp() override { log::init_logging(&m_log); }
  // Detaching with nullptr means nothing writes to m_log after the fixture, and with it the
  // stream, is destroyed.
  void TearDown() override { log::init_logging(nullptr); }

  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    // ANSI colour codes are stripped first, so assertions can match plain text such as " ERROR ".
    std::istringstream in(log::strip_ansi(m_log.str()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::ostringstream m_log;
  test::TempDir m_dir;
};

// A sound regular rule named `id`, with `extra` keys appended.
std::string rule(std::string_view id, std::string_view extra = "") {
  return fmt::format("rule_id: {}\nwhen: {{events: [auth_fail]}}\nmatch: {{threshold: 5}}\nthen: {{action: block}}\n{}",
                     id, extra);
}

// A missing directory gives loaded_mtime 0. An existing but empty one still reports its time. Each
// case yields one error and one ERROR log line.
TEST_F(RuleSetTest, MissingOrEmptyDirectoryIsAnErrorNamingIt) {
  const std::string missing_dir = (m_dir.path() / "nope").string();
  RuleSet missing(m_dir.path() / "nope");
  EXPECT_EQ(missing.load(), 0u);
  EXPECT_EQ(missing.loaded_mtime(), 0);
  EXPECT_THAT(missing.errors(), ElementsAre(missing_dir + ": rules directory is missing; no rule loaded"));
  RuleSet empty(m_dir.path());
  EXPECT_EQ(empty.load(), 0u);
  EXPECT_GT(empty.loaded_mtime(), 0);
  EXPECT_THAT(empty.errors(), ElementsAre(m_dir.path().string() + ": no rule loaded from the rules directory"));
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(" ERROR " + missing_dir + ": rules directory is missing"));
  EXPECT_THAT(lines[1], HasSubstr(" ERROR " + m_dir.path().string() + ": no rule loaded"));
}

TEST_F(RuleSetTest, LoadsInNameOrderLaterFileWins) {
  // The files are written out of name order on purpose. Loading goes by name, so b.yaml's priority
  // 2 overwrites a.yaml's for rule "same".
  m_dir.write("b.yaml", rule("same", "priority: 2\n"));
  m_dir.write("a.yaml", rule("same", "priority: 1\n"));
  m_dir.write("c.yaml", rule("other", "enabled: false\n"));
  m_dir.write("d.yaml",
              "rule_id: chain\ntype: correlation\nsequence: [{event: auth_fail}]\n");
  m_dir.write("e.yaml", "rule_id: nochain\ntype: correlation\n");
  m_dir.write("README", "This directory holds rules.\n");
  m_dir.write("f.yaml", "rule_id: [broken\n");
  std::filesystem::create_directory(m_dir.path() / "sub");

  RuleSet set(m_dir.path());
  // The count is 2 because the map holds "same" and "other". The correlation rule "chain" is kept
  // apart in correlation_rules.
  EXPECT_EQ(set.load(), 2u);
  EXPECT_EQ(set.rules().at("same").priority, 2);
  EXPECT_FALSE(set.rules().at("other").enabled);
  ASSERT_EQ(set.correlation_rules().size(), 1u);
  EXPECT_EQ(set.correlation_rules()[0].rule_id, "chain");
  // Each file that does not load is named with its faults, then "not loaded".
  const auto path = [&](const char* name) { return (m_dir.path() / name).string(); };
  // Errors follow file-name order, and each failing file lists its faults and then "not loaded".
  // For f.yaml and sub only the path is pinned, not the rest of the message.
  EXPECT_THAT(set.errors(),
              ElementsAre(path("README") + ":1: (top level): expected a mapping, found text",
                          path("README") + ": not loaded",
                          path("e.yaml") + ":1: sequence: a correlation rule needs a non-empty list of stages",
                          path("e.yaml") + ": not loaded",
                          HasSubstr(path("f.yaml") + ":"), path("f.yaml") + ": not loaded",
                          HasSubstr(path("sub")), path("sub") + ": not loaded"));
  EXPECT_THAT(set.errors_for(m_dir.path() / "e.yaml"),
              ElementsAre(set.errors()[2], set.errors()[3]));
  // A path in another directory with the same file name still finds f.yaml's two entries.
  EXPECT_THAT(set.errors_for("elsewhere/f.yaml"), ElementsAre(set.errors()[4], set.errors()[5]));
  EXPECT_TRUE(set.errors_for(m_dir.path() / "a.yaml").empty());
  EXPECT_TRUE(set.warnings().empty());
  // Only "same" is listed, because "other" sets enabled: false.
  ASSERT_EQ(set.enabled_rules_by_priority().size(), 1u);
  EXPECT_EQ(set.enabled_rules_by_priority()[0].rule_id, "same");

  const auto lines = log_lines();
  // There is one log line per failing file, not per error: four files fail, giving eight error
  // entries but four lines.
  ASSERT_EQ(lines.size(), 4u);
  // README, e.yaml, f.yaml and sub fail, each with an ERROR line naming the path.
  for (const auto& [line, name] : {std::pair{lines[0], "README"}, std::pair{lines[1], "e.yaml"},
                                   std::pair{lines[2], "f.yaml"}, std::pair{lines[3], "sub"}}) {
    EXPECT_THAT(line, HasSubstr(" ERROR Rule load error "));
    EXPECT_THAT(line, HasSubstr((m_dir.path() / name).string()));
  }

  // A reload starts from scratch.
  std::filesystem::remove(m_dir.path() / "b.yaml");
  // Once b.yaml is gone, a.yaml's priority 1 holds, so nothing of the previous load's map is
  // merged in.
  EXPECT_EQ(set.load(), 2u);
  EXPECT_EQ(set.rules().at("same").priority, 1);
}

TEST_F(RuleSetTest, AFileBrokenByAnEditKeepsItsLastGoodVersion) {
  m_dir.write("ssh.yaml", rule("ssh", "priority: 7\n"));
  m_dir.write("web.yaml", rule("web"));
  RuleSet set(m_dir.path());
  ASSERT_EQ(set.load(), 2u);
  EXPECT_TRUE(set.errors().empty());

  const std::string ssh = (m_dir.path() / "ssh.yaml").string();
  // A top-level threshold key is unknown, so this edit makes ssh.yaml fail. The priority stays 7,
  // from the earlier good load.
  m_dir.write("ssh.yaml", rule("ssh", "priority: 7\nthreshold: five\n"));
  EXPECT_EQ(set.load(), 2u);
  EXPECT_EQ(set.rules().at("ssh").priority, 7);
  EXPECT_THAT(set.errors(), ElementsAre(ssh + ":6: threshold: unknown key",
                                        ssh + ": not reloaded; its last good version stays in force"));
  EXPECT_THAT(log_lines().back(), HasSubstr(" ERROR Rule file " + ssh + " keeps its last good version"));

  // Still broken at the next load: the same version stays; mended: the new one is taken.
  EXPECT_EQ(set.load(), 2u);
  EXPECT_EQ(set.rules().at("ssh").priority, 7);
  m_dir.write("ssh.yaml", rule("ssh", "priority: 8\n"));
  EXPECT_EQ(set.load(), 2u);
  EXPECT_EQ(set.rules().at("ssh").priority, 8);
  EXPECT_TRUE(set.errors().empty());

  // A removed file is gone, and a broken file never loaded before is not loaded.
  std::filesystem::remove(m_dir.path() / "ssh.yaml");
  m_dir.write("new.yaml", "rule_id: new\n");
  // The count is 1 because ssh.yaml is removed and new.yaml, which never loaded, lacks its
  // clauses, so only "web" is left.
  EXPECT_EQ(set.load(), 1u);
  EXPECT_FALSE(set.rules().contains("ssh"));
  EXPECT_FALSE(set.rules().contains("new"));

  // The directory going missing keeps the rules in force and says so.
  std::filesystem::remove_all(m_dir.path());
  // With the whole directory removed, load still reports the one rule kept in force.
  EXPECT_EQ(set.load(), 1u);
  EXPECT_TRUE(set.rules().contains("web"));
  EXPECT_THAT(set.errors(), ElementsAre(HasSubstr("rules directory is missing; the rules loaded before stay in force")));
}

TEST_F(RuleSetTest, AtMost999FilesAreTaken) {
  // 1000 valid files plus failures interleaved: failures do not count.
  for (int i = 0; i < 1000; ++i) {
    m_dir.write(fmt::format("r{:04}.yaml", i), rule(fmt::format("r{:04}", i)));
  }
  m_dir.write("r0100x.yaml", "not: [valid\n");
  m_dir.write("r0200x.yaml", "rule_id: c\ntype: correlation\nsequence: [{event: auth_fail}]\n");
  RuleSet set(m_dir.path());
  // Names sort so that r0100.yaml comes before r0100x.yaml, because '.' is below 'x'. The files
  // taken are r0000 to r0997, which makes 998 regular rules, plus the correlation file r0200x, for
  // 999 in all. r0100x fails and does not count, so r0998 is the first one refused. The count is
  // 998 because the correlation rule is not among them.
  EXPECT_EQ(set.load(), 998u);
  EXPECT_TRUE(set.rules().contains("r0997"));
  EXPECT_FALSE(set.rules().contains("r0998"));
  EXPECT_EQ(set.errors().size(), 2u);  // the failure and its "not loaded"
  EXPECT_THAT(set.warnings(), ElementsAre(HasSubstr("r0998.yaml: not read: at most 999 rule files")));
  // The cap warning adds no log line, so the single line comes from the failing file.
  EXPECT_EQ(log_lines().size(), 1u);
}

TEST_F(RuleSetTest, ByteWiseNameOrder) {
  // Upper-case letters sort before lower-case ones, and bytes past ASCII after both.
  m_dir.write("a.yaml", rule("x", "priority: 1\n"));
  // In byte order 'B' (0x42) comes before 'a' (0x61), which comes before 0xC3. The load order is
  // B, a, é, so é's priority 3 is the last to be written.
  m_dir.write("B.yaml", rule("x", "priority: 2\n"));
  m_dir.write("\xc3\xa9.yaml", rule("x", "priority: 3\n"));
  RuleSet set(m_dir.path());
  EXPECT_EQ(set.load(), 1u);
  EXPECT_EQ(set.rules().at("x").priority, 3);
}

TEST_F(RuleSetTest, LoadedMtimeIsTheDirectoryTime) {
  // The file is written before the time is set, because creating it changes the directory's
  // modification time.
  m_dir.write("a.yaml", rule("a"));
  // In utimensat, times[0] is the access time and times[1] the modification time. loaded_mtime
  // gives the latter as seconds with the fraction, 0.5 here.
  const timespec times[2] = {{1700000000, 0}, {1700000000, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, m_dir.path().c_str(), times, 0), 0);
  RuleSet set(m_dir.path());
  set.load();
  EXPECT_DOUBLE_EQ(set.loaded_mtime(), 1700000000.5);
}

TEST_F(RuleSetTest, EvaluationUsesPriorityOrderAndKeepsHitsAcrossReloads) {
  m_dir.write("a.yaml",
              "rule_id: a\npriority: 100\nwhen: {events: [auth_fail]}\n"
              "match: {threshold: 3, window: 60}\nthen: {action: block}\n");
  m_dir.write("b.yaml",
              "rule_id: b\npriority: 50\nwhen: {events: [auth_fail]}\n"
              "match: {threshold: 5, window: 300}\nthen: {action: alert}\n");
  RuleSet set(m_dir.path());
  ASSERT_EQ(set.load(), 2u);
  // A fixed base time keeps the windows independent of the real clock.
  const TimePoint t0 = TimePoint{} + std::chrono::hours(500000);
  SecurityEvent e;
  e.type = "auth_fail";
  e.ip = "203.0.113.7";
  EXPECT_FALSE(set.evaluate(e, t0));
  EXPECT_FALSE(set.evaluate(e, t0 + std::chrono::seconds(1)));
  // The third event below makes a fire, which shows the two hits recorded before this reload still
  // count.
  EXPECT_EQ(set.load(), 2u);  // a reload keeps the counts
  const auto d = set.evaluate(e, t0 + std::chrono::seconds(2));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->rule_id, "a");
  // Rule a has priority 100 and threshold 3. It fires on the third event, so b, checked after it,
  // was not evaluated for that event and holds only 2 of its 5.
  EXPECT_EQ(set.hits().hit_count("b:203.0.113.7"), 2u);

  // Disabled: neither records nor fires.
  m_dir.write("a.yaml", rule("a", "enabled: false\n"));
  set.load();
  EXPECT_FALSE(set.evaluate(e, t0 + std::chrono::seconds(3)));
  // A disabled rule keeps its count of 3. b takes the fourth hit and reaches 3, still under its
  // threshold of 5.
  EXPECT_EQ(set.hits().hit_count("a:203.0.113.7"), 3u);
  EXPECT_EQ(set.hits().hit_count("b:203.0.113.7"), 3u);
}

}  // namespace
}  // namespace quellis
