/*
 * Exercises EscalationLedger, which keeps a list of offence times for each address in a JSON file
 * under the root's state directory. From how many earlier offences fall in recent windows it
 * derives a level, level name, ban duration and offence number. Tests load a ledger from a
 * temporary root, call record_offense, preview_offense, reset and reset_all, then compare the
 * file's exact compact text. They also check what happens when another process replaced the file,
 * when the file is corrupt, and when the state directory cannot be written. parse_offenses and
 * serialize_offenses are tested directly as the file format.
 */
#include "escalation/escalation_ledger.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "firewall/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quellis {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::int64_t T0 = 1'700'000'000;
constexpr std::int64_t HOUR = 3600;
constexpr std::int64_t DAY = 86400;

// Turns whole Unix seconds, negative ones included, into a TimePoint.
TimePoint at(std::int64_t unix_seconds) { return TimePoint{std::chrono::seconds(unix_seconds)}; }

// Returns "<missing>" for an unreadable file so a failed comparison prints a visible value.
std::string read(const std::filesystem::path& p) {
  auto text = read_file(p);
  return text ? *text : std::string("<missing>");
}

struct Expect {
  std::uint8_t level;
  std::string_view name;
  // nullopt stands for the permanent level, which has no duration.
  std::optional<std::uint64_t> duration;
  std::uint64_t number;
};

// Each case replays offences of one address. With no earlier offence in the last day the level is
// 0 ("30 minutes", 1800 s). One earlier offence within the hour gives level 1 (21600 s), two give
// level 2 (604800 s), and three give level 3 with no duration. The duration is the larger of the
// level's and the rule ttl, so a ttl of 7200 at level 0 gives 7200 and a negative ttl changes
// nothing. Windows exclude their edge: an offence exactly DAY earlier does not raise the level,
// and one exactly 30 days old is no longer counted in the offence number.
TEST(EscalationLedgerTest, LevelsFollowTheOffencesOfTheLastDayAndWeek) {
  struct Step {
    std::int64_t at;
    std::int64_t ttl;
    Expect want;
  };
  struct Case {
    std::string_view name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"first offence, short rule ttl", {{0, 600, {0, "30 minutes", 1800, 1}}}},
      {"rule ttl longer than the level", {{0, 7200, {0, "30 minutes", 7200, 1}}}},
      {"negative ttl never shortens", {{0, -5, {0, "30 minutes", 1800, 1}}}},
      {"second within a day", {{0, 600, {0, "30 minutes", 1800, 1}}, {HOUR, 600, {1, "6 hours", 21600, 2}}}},
      {"second after three days", {{0, 600, {0, "30 minutes", 1800, 1}}, {3 * DAY, 600, {0, "30 minutes", 1800, 2}}}},
      {"second exactly a day later", {{0, 0, {0, "30 minutes", 1800, 1}}, {DAY, 0, {0, "30 minutes", 1800, 2}}}},
      {"third and fourth within the week",
       {{0, 0, {0, "30 minutes", 1800, 1}},
        {HOUR, 0, {1, "6 hours", 21600, 2}},
        {2 * HOUR, 0, {2, "7 days", 604800, 3}},
        {3 * HOUR, 0, {3, "permanent", std::nullopt, 4}}}},
      {"rule ttl beyond seven days at level 2",
       {{0, 0, {0, "30 minutes", 1800, 1}}, {HOUR, 0, {1, "6 hours", 21600, 2}},
        {2 * HOUR, 1'000'000, {2, "7 days", 1'000'000, 3}}}},
      {"offences 31 days old no longer count",
       {{0, 0, {0, "30 minutes", 1800, 1}}, {HOUR, 0, {1, "6 hours", 21600, 2}},
        {31 * DAY, 0, {0, "30 minutes", 1800, 1}}}},
      {"an offence exactly 30 days old is dropped",
       {{0, 0, {0, "30 minutes", 1800, 1}}, {30 * DAY, 0, {0, "30 minutes", 1800, 1}}}},
      {"an offence a week old no longer counts for the week",
       {{0, 0, {0, "30 minutes", 1800, 1}}, {HOUR, 0, {1, "6 hours", 21600, 2}},
        {7 * DAY + HOUR / 2, 0, {0, "30 minutes", 1800, 3}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case keeps histories from leaking between cases.
    test::TempDir dir;
    auto ledger = EscalationLedger::load(Root(dir.path()));
    for (const auto& step : c.steps) {
      // The same address every step, so each step sees all earlier ones.
      const auto r = ledger.record_offense("203.0.113.7", step.ttl, at(T0 + step.at));
      EXPECT_EQ(r.level, step.want.level);
      EXPECT_EQ(r.level_name, step.want.name);
      EXPECT_EQ(r.duration, step.want.duration);
      EXPECT_EQ(r.offense_number, step.want.number);
    }
  }
}

TEST(EscalationLedgerTest, EachAddressHasItsOwnHistoryAndTheFileIsCompact) {
  test::TempDir dir;
  const Root root(dir.path());
  auto ledger = EscalationLedger::load(root);
  ledger.record_offense("203.0.113.7", 0, at(T0));
  ledger.record_offense("2001:db8::1", 0, at(T0 + 10));
  const auto r = ledger.record_offense("203.0.113.7", 0, at(T0 + 20));
  EXPECT_EQ(r.level, 1);
  EXPECT_EQ(ledger.tracked_count(), 2u);

  const auto file = dir.path() / "var/lib/quellis/escalation.json";
  // Keys come out sorted, without spaces, with each address's times in recording order, and no
  // ".tmp" file is left beside the file.
  EXPECT_EQ(read(file), R"({"2001:db8::1":[1700000010],"203.0.113.7":[1700000000,1700000020]})");
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));

  // A later process reads the same history back.
  auto again = EscalationLedger::load(root);
  // The reloaded ledger's third offence within a day of two others reaches level 2.
  EXPECT_THAT(again.offenses("203.0.113.7"), ElementsAre(T0, T0 + 20));
  EXPECT_EQ(again.record_offense("203.0.113.7", 0, at(T0 + 30)).level, 2);
}

// Every address's offences older than the longest window looked at (30 days) go at the
// next save, not only the offender's: the file must not grow with one-time visitors.
TEST(EscalationLedgerTest, ExpiredOffencesAreRemovedFromTheFile) {
  test::TempDir dir;
  const Root root(dir.path());
  dir.write("var/lib/quellis/escalation.json", R"({"198.51.100.1":[1,2],"203.0.113.7":[1000]})");
  auto ledger = EscalationLedger::load(root);
  // Now is 1000 + 31 × 86400 = 2679400. Every stored time (1, 2 and 1000) is over 30 days old, so
  // both addresses lose them, only the new time is written, and the offence number is 1.
  const auto r = ledger.record_offense("203.0.113.7", 0, at(1000 + 31 * DAY));
  EXPECT_EQ(r.offense_number, 1u);
  EXPECT_EQ(read(root.state_file("escalation.json")), R"({"203.0.113.7":[2679400]})");
  // An offence just inside the window stays.
  ledger.record_offense("198.51.100.9", 0, at(T0));
  ledger.record_offense("203.0.113.8", 0, at(T0 + 30 * DAY - 1));
  EXPECT_EQ(read(root.state_file("escalation.json")),
            R"({"198.51.100.9":[1700000000],"203.0.113.8":[1702591999]})");
}

TEST(EscalationLedgerTest, APreviewRecordsNothing) {
  test::TempDir dir;
  const Root root(dir.path());
  auto ledger = EscalationLedger::load(root);
  ledger.record_offense("203.0.113.7", 0, at(T0));
  const auto before = read(root.state_file("escalation.json"));
  for (int i = 0; i < 3; ++i) {
    // Repeating the preview yields the same level 1 result each time, because nothing is added to
    // memory or the file.
    const auto p = ledger.preview_offense("203.0.113.7", 7200, at(T0 + HOUR));
    EXPECT_EQ(p.level, 1);
    EXPECT_EQ(p.offense_number, 2u);
    EXPECT_EQ(p.duration, 21600u);
  }
  EXPECT_THAT(ledger.offenses("203.0.113.7"), ElementsAre(T0));
  EXPECT_EQ(read(root.state_file("escalation.json")), before);
  // The preview is what recording then gives.
  EXPECT_EQ(ledger.record_offense("203.0.113.7", 7200, at(T0 + HOUR)).offense_number, 2u);
}

// The daemon keeps its ledger for its whole life; an operator's reset made meanwhile from
// another process must not be overwritten by the daemon's next save.
TEST(EscalationLedgerTest, AFileReplacedByAnotherProcessIsReadAgainBeforeRecording) {
  test::TempDir dir;
  const Root root(dir.path());
  auto daemon = EscalationLedger::load(root);
  daemon.record_offense("203.0.113.7", 0, at(T0));
  daemon.record_offense("203.0.113.7", 0, at(T0 + 10));
  daemon.record_offense("198.51.100.1", 0, at(T0 + 20));
  {
    auto operator_copy = EscalationLedger::load(root);
    // A second ledger on the same root stands in for an operator's reset command and rewrites the
    // file.
    ASSERT_TRUE(operator_copy.reset("203.0.113.7").value());
  }
  // Next offence of the reset address starts over, and the reset stays in the file.
  const auto r = daemon.record_offense("203.0.113.7", 0, at(T0 + 30));
  EXPECT_EQ(r.level, 0);
  EXPECT_EQ(r.offense_number, 1u);
  EXPECT_EQ(read(root.state_file("escalation.json")),
            R"({"198.51.100.1":[1700000020],"203.0.113.7":[1700000030]})");
  // A file another writer left unreadable is not taken as history.
  dir.write("var/lib/quellis/escalation.json", "{\"203.0.113.7\": [1,");
  EXPECT_EQ(daemon.record_offense("198.51.100.1", 0, at(T0 + 40)).offense_number, 2u);
  // No temporary file is left behind by any writer.
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "var/lib/quellis")) {
    // Only escalation.json remains: no temporary or ".corrupt" file from any writer.
    EXPECT_EQ(e.path().filename(), "escalation.json");
  }
}

TEST(EscalationLedgerTest, AClockBeforeTheEpochCountsAsZero) {
  test::TempDir dir;
  auto ledger = EscalationLedger::load(Root(dir.path()));
  ledger.record_offense("203.0.113.7", 0, at(-50));
  // A time before the epoch is stored as 0.
  EXPECT_THAT(ledger.offenses("203.0.113.7"), ElementsAre(0));
}

TEST(EscalationLedgerTest, ResetRewritesOnlyWhenTheAddressWasTracked) {
  test::TempDir dir;
  const Root root(dir.path());
  const auto file = root.state_file("escalation.json");
  dir.write("var/lib/quellis/escalation.json", R"({"203.0.113.7":[5], "198.51.100.1":[6]})");
  auto ledger = EscalationLedger::load(root);

  // The value is false for an address that was not tracked. The file keeps its original spacing,
  // which shows it was not rewritten.
  auto missing = ledger.reset("192.0.2.1");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_EQ(read(file), R"({"203.0.113.7":[5], "198.51.100.1":[6]})");  // untouched

  auto present = ledger.reset("203.0.113.7");
  ASSERT_TRUE(present);
  EXPECT_TRUE(*present);
  EXPECT_EQ(read(file), R"({"198.51.100.1":[6]})");

  // The value counts the addresses removed, here the one left, and the file becomes "{}".
  auto all = ledger.reset_all();
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 1u);
  EXPECT_EQ(read(file), "{}");
  EXPECT_EQ(ledger.tracked_count(), 0u);
}

TEST(EscalationLedgerTest, ResetAllOnAnEmptyLedgerWritesAnEmptyObject) {
  test::TempDir dir;
  const Root root(dir.path());
  auto ledger = EscalationLedger::load(root);
  auto all = ledger.reset_all();
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 0u);
  EXPECT_EQ(read(root.state_file("escalation.json")), "{}");
}

TEST(EscalationLedgerTest, DeferredOffencesAreWrittenLaterAndSurviveAnotherWritersReplacement) {
  test::TempDir dir;
  const Root root(dir.path());
  const auto file = root.state_file("escalation.json");
  auto daemon = EscalationLedger::load(root);
  daemon.record_offense("198.51.100.1", 0, at(T0));  // written at once, as before
  // After defer_saves, record_offense changes only memory and marks a save as pending.
  // save_if_changed writes it and returns true, and returns false when nothing is pending.
  daemon.defer_saves();
  EXPECT_FALSE(daemon.save_pending());
  EXPECT_EQ(daemon.save_if_changed(at(T0)).value(), false);

  EXPECT_EQ(daemon.record_offense("203.0.113.7", 0, at(T0 + 10)).offense_number, 1u);
  EXPECT_TRUE(daemon.save_pending());
  EXPECT_EQ(read(file), R"({"198.51.100.1":[1700000000]})");
  // An operator resets the older address meanwhile; the unwritten offence is kept on top.
  {
    auto operator_copy = EscalationLedger::load(root);
    ASSERT_TRUE(operator_copy.reset("198.51.100.1").value());
  }
  EXPECT_EQ(daemon.record_offense("203.0.113.7", 0, at(T0 + 20)).offense_number, 2u);
  EXPECT_EQ(daemon.save_if_changed(at(T0 + 20)).value(), true);
  EXPECT_FALSE(daemon.save_pending());
  EXPECT_EQ(read(file), R"({"203.0.113.7":[1700000010,1700000020]})");
  // Our own write is not taken for another writer's.
  EXPECT_EQ(daemon.record_offense("203.0.113.7", 0, at(T0 + 30)).offense_number, 3u);
}

TEST(EscalationLedgerTest, ADeferredSaveThatFailsStaysPending) {
  test::TempDir dir;
  dir.write("var/lib/quellis", "not a directory");
  auto ledger = EscalationLedger::load(Root(dir.path()));
  ledger.defer_saves();
  ledger.record_offense("203.0.113.7", 0, at(T0));
  // A failed write gives no value and leaves the save pending, so a later call retries.
  EXPECT_FALSE(ledger.save_if_changed(at(T0)).has_value());
  EXPECT_TRUE(ledger.save_pending());
  // The directory comes back: the next turn writes what was pending.
  std::filesystem::remove(dir.path() / "var/lib/quellis");
  std::filesystem::create_directories(dir.path() / "var/lib/quellis");
  EXPECT_EQ(ledger.save_if_changed(at(T0 + 1)).value(), true);
  EXPECT_EQ(read(dir.path() / "var/lib/quellis/escalation.json"), R"({"203.0.113.7":[1700000000]})");
}

TEST(EscalationLedgerTest, AFailedSaveIsReportedByTheResetsButNotByRecording) {
  test::TempDir dir;
  // The state directory's place is taken by a file: nothing can be written under it.
  dir.write("var/lib/quellis", "not a directory");
  test::LogCapture logs({"quellis::quellis"});
  auto ledger = EscalationLedger::load(Root(dir.path()));
  // Loading already fails to create the state directory and logs one line for it.
  EXPECT_THAT(logs.take(), ElementsAre(HasSubstr("Not a directory")));
  const auto r = ledger.record_offense("203.0.113.7", 0, at(T0));
  EXPECT_EQ(r.offense_number, 1u);  // the in-memory ledger stays authoritative
  // The save failure only goes to the DEBUG log, while both resets return an error.
  EXPECT_THAT(logs.take(), ElementsAre(HasSubstr("DEBUG Failed to save escalation history: ")));
  EXPECT_FALSE(ledger.reset("203.0.113.7"));
  EXPECT_FALSE(ledger.reset_all());
}

TEST(EscalationLedgerFileTest, ParsesOnlyObjectsOfArraysOfWholeNumbers) {
  struct Case {
    std::string_view name;
    std::string_view text;
    bool ok;
  };
  const Case cases[] = {
      {"empty object", "{}", true},
      {"spaced", " { \"1.2.3.4\" : [ 1 , -2 ] } \n", true},
      {"empty file", "", false},
      {"array", "[]", false},
      {"value not an array", R"({"1.2.3.4": 5})", false},
      {"fraction", R"({"1.2.3.4": [1.5]})", false},
      {"string element", R"({"1.2.3.4": ["1"]})", false},
      {"beyond 64 bits signed", R"({"1.2.3.4": [9223372036854775808]})", false},
      {"trailing text", R"({"1.2.3.4": [1]} x)", false},
      {"truncated", R"({"1.2.3.4": [1)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Accepted: an object whose values are arrays of integers that fit in a signed 64-bit number,
    // with negatives allowed and any surrounding whitespace. 9223372036854775808 is one past the
    // largest such number and is refused.
    EXPECT_EQ(parse_offenses(c.text).has_value(), c.ok);
  }
  const auto parsed = parse_offenses(R"({"1.2.3.4":[1,-2]})");
  ASSERT_TRUE(parsed);
  // Serializing the parsed ledger gives back the same compact text.
  EXPECT_EQ(serialize_offenses(*parsed), R"({"1.2.3.4":[1,-2]})");
}

// An unreadable history must not silently turn every repeat offender into a first-timer:
// it is reported, and the file is kept aside instead of being overwritten.
TEST(EscalationLedgerFileTest, AnUnreadableFileIsReportedAndKeptAside) {
  struct Case {
    std::string_view name;
    std::string_view content;
  };
  const Case cases[] = {
      {"half written", R"({"203.0.113.7":[1700000000,17)"},
      {"wrong shape", R"({"203.0.113.7":"often"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const Root root(dir.path());
    const auto file = root.state_file("escalation.json");
    dir.write("var/lib/quellis/escalation.json", c.content);

    test::LogCapture logs;
    auto ledger = EscalationLedger::load(root);
    const auto lines = logs.take();
    // Exactly one ERROR line names the file and the ".corrupt" copy, and the ledger starts empty.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::StartsWith("ERROR Escalation history " + file.string() +
                                                " is unreadable ("));
    EXPECT_THAT(lines[0], HasSubstr("kept as " + file.string() + ".corrupt"));
    EXPECT_EQ(ledger.tracked_count(), 0u);
    // Loading alone changes nothing on disk.
    EXPECT_EQ(read(file), c.content);

    ledger.record_offense("198.51.100.9", 0, at(T0));
    // The first save keeps the unreadable content as ".corrupt" and writes the new history in its
    // place.
    EXPECT_EQ(read(file.string() + ".corrupt"), c.content);
    EXPECT_EQ(read(file), R"({"198.51.100.9":[1700000000]})");
    // Later saves do not touch the kept copy again.
    ledger.record_offense("198.51.100.9", 0, at(T0 + 1));
    // A later save leaves the kept copy as it was.
    EXPECT_EQ(read(file.string() + ".corrupt"), c.content);
  }
}

TEST(EscalationLedgerFileTest, AMissingFileIsAnEmptyLedgerWithoutAMessage) {
  test::TempDir dir;
  test::LogCapture logs;
  auto ledger = EscalationLedger::load(Root(dir.path()));
  EXPECT_EQ(ledger.tracked_count(), 0u);
  // A missing file is treated as an empty history and nothing is logged.
  EXPECT_THAT(logs.take(), IsEmpty());
  // The first save creates the state directory.
  ledger.record_offense("203.0.113.7", 0, at(T0));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "var/lib/quellis/escalation.json"));
}

}  // namespace
}  // namespace quellis
