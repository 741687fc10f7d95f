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
  void TearDown() override { log::init_logging(nullptr); }

  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::istringstream in(log::strip_ansi(m_log.str()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::ostringstream m_log;
  test::TempDir m_dir;
};

TEST_F(RuleSetTest, MissingOrEmptyDirectoryLoadsNothingSilently) {
  RuleSet missing(m_dir.path() / "nope");
  EXPECT_EQ(missing.load(), 0u);
  EXPECT_EQ(missing.loaded_mtime(), 0);
  RuleSet empty(m_dir.path());
  EXPECT_EQ(empty.load(), 0u);
  EXPECT_GT(empty.loaded_mtime(), 0);
  EXPECT_TRUE(empty.errors().empty());
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(RuleSetTest, LoadsInNameOrderLaterFileWins) {
  m_dir.write("b.yaml", "rule_id: same\npriority: 2\n");
  m_dir.write("a.yaml", "rule_id: same\npriority: 1\n");
  m_dir.write("c.yaml", "rule_id: other\nenabled: false\n");
  m_dir.write("d.yaml",
              "rule_id: chain\ntype: correlation\nsequence: [{event: auth_fail}]\n");
  m_dir.write("e.yaml", "rule_id: nochain\ntype: correlation\n");
  m_dir.write("README", "This directory holds rules.\n");
  m_dir.write("f.yaml", "rule_id: [broken\n");
  std::filesystem::create_directory(m_dir.path() / "sub");

  RuleSet set(m_dir.path());
  EXPECT_EQ(set.load(), 2u);
  EXPECT_EQ(set.rules().at("same").priority, 2);
  EXPECT_FALSE(set.rules().at("other").enabled);
  ASSERT_EQ(set.correlation_rules().size(), 1u);
  EXPECT_EQ(set.correlation_rules()[0].rule_id, "chain");
  // Files that do not load are warnings too, with the parser's message and line.
  const auto path = [&](const char* name) { return (m_dir.path() / name).string(); };
  EXPECT_THAT(set.errors(),
              ElementsAre(path("README") + ": Rule load error: the document is a scalar, "
                                           "expected a mapping at line 1, column 1",
                          path("e.yaml") + ": Correlation rule has no sequence",
                          HasSubstr(path("f.yaml") + ": Rule load error: "),
                          HasSubstr(path("sub") + ": Rule load error: ")));
  EXPECT_THAT(set.errors()[2], HasSubstr("line 2"));
  EXPECT_THAT(set.errors_for(m_dir.path() / "e.yaml"),
              ElementsAre(path("e.yaml") + ": Correlation rule has no sequence"));
  EXPECT_THAT(set.errors_for("elsewhere/f.yaml"), ElementsAre(set.errors()[2]));
  EXPECT_TRUE(set.errors_for(m_dir.path() / "a.yaml").empty());
  ASSERT_EQ(set.enabled_rules_by_priority().size(), 1u);
  EXPECT_EQ(set.enabled_rules_by_priority()[0].rule_id, "same");

  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 3u);
  // README, f.yaml and sub fail, each with one ERROR line naming the path.
  for (const auto& [line, name] :
       {std::pair{lines[0], "README"}, std::pair{lines[1], "f.yaml"}, std::pair{lines[2], "sub"}}) {
    EXPECT_THAT(line, HasSubstr(" ERROR Rule load error " + (m_dir.path() / name).string() + ": "));
  }

  // A reload starts from scratch.
  std::filesystem::remove(m_dir.path() / "b.yaml");
  EXPECT_EQ(set.load(), 2u);
  EXPECT_EQ(set.rules().at("same").priority, 1);
}

TEST_F(RuleSetTest, AtMost999FilesAreTaken) {
  // 1000 valid files plus failures interleaved: failures do not count, a correlation rule
  // without a sequence does.
  for (int i = 0; i < 1000; ++i) {
    m_dir.write(fmt::format("r{:04}.yaml", i), fmt::format("rule_id: r{:04}\n", i));
  }
  m_dir.write("r0100x.yaml", "not: [valid\n");
  m_dir.write("r0200x.yaml", "rule_id: c\ntype: correlation\n");
  RuleSet set(m_dir.path());
  EXPECT_EQ(set.load(), 998u);
  EXPECT_TRUE(set.rules().contains("r0997"));
  EXPECT_FALSE(set.rules().contains("r0998"));
  EXPECT_EQ(set.errors().size(), 2u);  // the failure and the correlation rule
  EXPECT_EQ(log_lines().size(), 1u);
}

// An unparsable duration counts as 0, which turns a window or a block off for good; the
// operator must be told which rule, which key and what text.
TEST_F(RuleSetTest, UnparsableDurationsAreWarnings) {
  struct Case {
    std::string name;
    std::string yaml;
    std::vector<std::string> warnings;  // after "{path}: "
  };
  const std::vector<Case> cases = {
      {"good durations", "rule_id: r\nmatch: {window: 10m}\nthen: {ttl: '3600'}\n", {}},
      {"zero is a duration", "rule_id: r\nmatch: {window: '0'}\nthen: {ttl: 0s}\n", {}},
      {"absent keys use defaults", "rule_id: r\n", {}},
      {"window in words", "rule_id: r\nmatch: {window: 10min}\n",
       {"Rule r: match.window \"10min\" is not a duration (using 0)"}},
      {"ttl in words", "rule_id: r\nthen: {ttl: 5 minutes}\n",
       {"Rule r: then.ttl \"5 minutes\" is not a duration (using 0)"}},
      {"both", "rule_id: r\nmatch: {window: 1.5h}\nthen: {ttl: ''}\n",
       {"Rule r: match.window \"1.5h\" is not a duration (using 0)",
        "Rule r: then.ttl \"\" is not a duration (using 0)"}},
      {"correlation ttl", "rule_id: c\ntype: correlation\nsequence: [{event: x}]\nttl: 1 day\n",
       {"Rule c: ttl \"1 day\" is not a duration (using 0)"}},
      {"correlation then.ttl is read only without ttl",
       "rule_id: c\ntype: correlation\nsequence: [{event: x}]\nttl: 1d\nthen: {ttl: x}\n", {}},
      {"correlation then.ttl",
       "rule_id: c\ntype: correlation\nsequence: [{event: x}]\nthen: {ttl: 2 days}\n",
       {"Rule c: then.ttl \"2 days\" is not a duration (using 0)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    dir.write("rule.yaml", c.yaml);
    RuleSet set(dir.path());
    set.load();
    std::vector<std::string> want;
    for (const auto& w : c.warnings) want.push_back((dir.path() / "rule.yaml").string() + ": " + w);
    EXPECT_EQ(set.errors(), want);
    // The value stays 0.
    if (!c.warnings.empty() && !set.rules().empty()) {
      const Rule& r = set.rules().begin()->second;
      EXPECT_TRUE(r.window_seconds == 0 || r.ttl_seconds == 0);
    }
  }
}

TEST_F(RuleSetTest, ByteWiseNameOrder) {
  // Upper-case letters sort before lower-case ones, and bytes past ASCII after both.
  m_dir.write("a.yaml", "rule_id: x\npriority: 1\n");
  m_dir.write("B.yaml", "rule_id: x\npriority: 2\n");
  m_dir.write("\xc3\xa9.yaml", "rule_id: x\npriority: 3\n");
  RuleSet set(m_dir.path());
  EXPECT_EQ(set.load(), 1u);
  EXPECT_EQ(set.rules().at("x").priority, 3);
}

TEST_F(RuleSetTest, LoadedMtimeIsTheDirectoryTime) {
  m_dir.write("a.yaml", "rule_id: a\n");
  const timespec times[2] = {{1700000000, 0}, {1700000000, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, m_dir.path().c_str(), times, 0), 0);
  RuleSet set(m_dir.path());
  set.load();
  EXPECT_DOUBLE_EQ(set.loaded_mtime(), 1700000000.5);
}

TEST_F(RuleSetTest, EvaluationUsesPriorityOrderAndKeepsHitsAcrossReloads) {
  m_dir.write("a.yaml",
              "rule_id: a\npriority: 100\nwhen: {events: [auth_fail]}\n"
              "match: {threshold: 3, window: 60}\n");
  m_dir.write("b.yaml",
              "rule_id: b\npriority: 50\nwhen: {events: [auth_fail]}\n"
              "match: {threshold: 5, window: 300}\nthen: {action: alert}\n");
  RuleSet set(m_dir.path());
  ASSERT_EQ(set.load(), 2u);
  const TimePoint t0 = TimePoint{} + std::chrono::hours(500000);
  SecurityEvent e;
  e.type = "auth_fail";
  e.ip = "203.0.113.7";
  EXPECT_FALSE(set.evaluate(e, t0));
  EXPECT_FALSE(set.evaluate(e, t0 + std::chrono::seconds(1)));
  EXPECT_EQ(set.load(), 2u);  // a reload keeps the counts
  const auto d = set.evaluate(e, t0 + std::chrono::seconds(2));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->rule_id, "a");
  EXPECT_EQ(set.hits().hit_count("b:203.0.113.7"), 2u);

  // Disabled: neither records nor fires.
  m_dir.write("a.yaml", "rule_id: a\nenabled: false\nwhen: {events: [auth_fail]}\n");
  set.load();
  EXPECT_FALSE(set.evaluate(e, t0 + std::chrono::seconds(3)));
  EXPECT_EQ(set.hits().hit_count("a:203.0.113.7"), 3u);
  EXPECT_EQ(set.hits().hit_count("b:203.0.113.7"), 3u);
}

}  // namespace
}  // namespace quellis
