/*
 * Exercises BaselineEngine, which counts security events per hour under three metrics per event:
 * per type, per source address and per user. It drops hours older than the learning period and, on
 * recompute, turns each metric's hourly counts into statistics once enough non-empty hours exist.
 * The fixture builds engines on a temporary Root, whose state file each engine reads at
 * construction. Tests then call observe, recompute and snapshot in that order, and cover the
 * metric cap and its hourly warning, atomic saving, import, export and reset. compute_stats serves
 * as the reference for the statistics.
 */
#include "baseline/baseline_engine.hpp"

#include <sys/stat.h>

#include <cmath>
#include <ctime>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "baseline/baseline_file.hpp"
#include "common/fs.hpp"
#include "firewall/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quellis {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using std::chrono::hours;
using std::chrono::minutes;

const TimePoint T0{std::chrono::seconds(1740787200)};  // 2025-03-01T00:00:00Z

// Only type, address and user are set. The user defaults to root, so most events also feed a
// per-user metric.
SecurityEvent event(std::string type, std::string ip, std::string user = "root") {
  SecurityEvent e;
  e.type = std::move(type);
  e.ip = std::move(ip);
  e.user = std::move(user);
  return e;
}

class BaselineEngineTest : public ::testing::Test {
 protected:
  // Each call builds a new engine on the same Root, so it loads whatever state file is on disk at
  // that moment. Limits are given as the period in hours, then the metric cap.
  std::unique_ptr<BaselineEngine> engine(BaselineLimits limits = {}, TimePoint now = T0) {
    return std::make_unique<BaselineEngine>(root, limits, now);
  }
  std::filesystem::path state_file() const { return root.state_file("baseline_state.json"); }

  test::TempDir dir;
  Root root{dir.path()};
};

TEST_F(BaselineEngineTest, StatisticsNeedTenEventsInTwentyFourHours) {
  struct Want {
    std::uint64_t count;
    double mean, stddev, min, max, p50, p90, p99;
  };
  struct Case {
    std::string_view name;
    std::vector<std::uint32_t> per_hour;  // events in hour i after T0; 0 leaves the hour empty
    std::optional<Want> want;
  };
  std::vector<std::uint32_t> one_to_24;
  for (std::uint32_t i = 1; i <= 24; ++i) {
    one_to_24.push_back(i);
  }
  std::vector<std::uint32_t> every_other_hour;
  for (int i = 0; i < 24; ++i) {
    every_other_hour.insert(every_other_hour.end(), {1, 0});
  }
  // Statistics count non-empty hourly buckets: 23 are too few and 24 suffice. Every other hour
  // over 48 hours therefore gives 24 buckets of one, the same as 24 consecutive hours. For 1..24
  // the mean is 12.5, and the spread is sqrt(575/12), from n = 24. The percentiles match the
  // sorted count at index floor(p × 24): 12 gives 13, 21 gives 22, 23 gives 24.
  const std::vector<Case> cases = {
      {"nine events", std::vector<std::uint32_t>(9, 1), std::nullopt},
      {"ten events in one hour", {10}, std::nullopt},
      {"23 hours of one", std::vector<std::uint32_t>(23, 1), std::nullopt},
      {"24 hours of one", std::vector<std::uint32_t>(24, 1), Want{24, 1, 0, 1, 1, 1, 1, 1}},
      {"empty hours are not buckets", every_other_hour, Want{24, 1, 0, 1, 1, 1, 1, 1}},
      // Population spread of 1..n is sqrt((n^2 - 1) / 12).
      {"counts 1 to 24", one_to_24, Want{24, 12.5, std::sqrt(575.0 / 12.0), 1, 24, 13, 22, 24}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = engine();
    TimePoint last = T0;
    for (std::size_t h = 0; h < c.per_hour.size(); ++h) {
      for (std::uint32_t k = 0; k < c.per_hour[h]; ++k) {
        // k % 60 keeps every event inside its own hour. last ends as the newest stamp, used both
        // for recompute and as the expected last_updated.
        last = T0 + hours(h) + minutes(k % 60);
        e->observe(event("auth_fail", "203.0.113.9"), last);
      }
    }
    e->recompute(last);
    const BaselineStatsMap stats = e->snapshot();
    if (!c.want) {
      EXPECT_THAT(stats, IsEmpty());
      continue;
    }
    // All three metrics of an event receive identical counts, so each must carry the same
    // statistics.
    ASSERT_EQ(stats.size(), 3u);
    for (const std::string name :
         {"auth_fail_per_hour", "auth_fail_from_203.0.113.9", "auth_fail_for_root"}) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(stats.contains(name));
      const BaselineStats& s = stats.at(name);
      EXPECT_EQ(s.count, c.want->count);
      EXPECT_DOUBLE_EQ(s.mean, c.want->mean);
      EXPECT_NEAR(s.stddev, c.want->stddev, 1e-12);
      EXPECT_EQ(s.min, c.want->min);
      EXPECT_EQ(s.max, c.want->max);
      EXPECT_EQ(s.p50, c.want->p50);
      EXPECT_EQ(s.p90, c.want->p90);
      EXPECT_EQ(s.p99, c.want->p99);
      EXPECT_EQ(s.last_updated, last);
    }
  }
}

TEST_F(BaselineEngineTest, MetricNamesComeFromTypeAddressAndUser) {
  auto e = engine();
  e->observe(event("auth_fail", "203.0.113.9", "root"), T0);
  e->observe(event("auth_fail", "203.0.113.9", "admin"), T0);
  e->observe(event("sql_injection", "2001:db8::1", ""), T0);
  // Seven metrics: auth_fail's per-hour, per-address and two per-user metrics, plus three for
  // sql_injection.
  EXPECT_EQ(e->observed_metrics(), 7u);
  EXPECT_EQ(e->observations("auth_fail_per_hour"), 2u);
  EXPECT_EQ(e->observations("auth_fail_from_203.0.113.9"), 2u);
  EXPECT_EQ(e->observations("auth_fail_for_root"), 1u);
  EXPECT_EQ(e->observations("auth_fail_for_admin"), 1u);
  EXPECT_EQ(e->observations("sql_injection_per_hour"), 1u);
  EXPECT_EQ(e->observations("sql_injection_from_2001:db8::1"), 1u);
  // A web event has no user: it still feeds a metric whose name ends in "_for_".
  EXPECT_EQ(e->observations("sql_injection_for_"), 1u);
}

TEST_F(BaselineEngineTest, StatisticsCarryTheMetricNamesWhateverTheKey) {
  // Metrics are held under compact keys, or under their names when a text is too long for a
  // key or the type is outside the vocabulary; the statistics must name them all alike.
  const std::string longest_v6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  const std::string user45(45, 'u');
  const std::string user46(46, 'v');
  struct Case {
    std::string_view name;
    SecurityEvent event;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"IPv4 and user", event("auth_fail", "203.0.113.9", "root"),
       {"auth_fail_for_root", "auth_fail_from_203.0.113.9", "auth_fail_per_hour"}},
      {"longest IPv6, no user", event("sql_injection", longest_v6, ""),
       {"sql_injection_for_", "sql_injection_from_" + longest_v6, "sql_injection_per_hour"}},
      {"user at the key's size", event("invalid_user", "198.51.100.1", user45),
       {"invalid_user_for_" + user45, "invalid_user_from_198.51.100.1", "invalid_user_per_hour"}},
      {"user past the key's size", event("invalid_user", "198.51.100.1", user46),
       {"invalid_user_for_" + user46, "invalid_user_from_198.51.100.1", "invalid_user_per_hour"}},
      {"type outside the vocabulary", event("custom", "192.0.2.1", "root"),
       {"custom_for_root", "custom_from_192.0.2.1", "custom_per_hour"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = engine();
    for (int h = 0; h < 24; ++h) {
      e->observe(c.event, T0 + hours(h));
    }
    // Twenty-four events of one kind still make only three metrics, each with 24 observations.
    EXPECT_EQ(e->observed_metrics(), 3u);
    for (const std::string& name : c.want) {
      EXPECT_EQ(e->observations(name), 24u) << name;
    }
    e->recompute(T0 + hours(23));
    std::vector<std::string> names;
    for (const auto& [name, stats] : e->snapshot()) {
      names.push_back(name);
      EXPECT_EQ(stats.count, 24u) << name;
    }
    // Iteration yields names in byte order, so "_for_" comes before "_from_", which comes before
    // "_per_hour".
    EXPECT_EQ(names, c.want);
    // Emptied by pruning, every kind of metric frees its place.
    e->recompute(T0 + hours(400));
    EXPECT_EQ(e->observed_metrics(), 0u);
  }
}

// The zero-padded year-month-day-hour key makes text order equal time order, which the >=
// comparison below relies on.
std::string utc_key(TimePoint t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d-%H", &tm);
  return buf;
}

TEST_F(BaselineEngineTest, RetainedHoursGiveTheStatisticsOfEveryTimestampInThePeriod) {
  // The reference keeps every timestamp and buckets by the formatted UTC key; the engine
  // keeps hourly counts and prunes as it goes. Both must agree on what the period retains.
  struct Case {
    std::string_view name;
    std::uint32_t period;
  };
  for (const Case c : {Case{"everything retained", 168}, Case{"older hours pruned", 40}}) {
    SCOPED_TRACE(c.name);
    auto e = engine({c.period, 200'000});
    std::vector<TimePoint> stamps;
    TimePoint t = T0 + minutes(17);
    // A fixed linear congruential seed makes the stamp sequence the same on every run.
    std::uint32_t seed = 12345;
    for (int i = 0; i < 3000; ++i) {
      seed = seed * 1103515245u + 12345u;
      // Mostly forward by up to 6 minutes, now and then back by up to 3 hours.
      const int step = static_cast<int>((seed >> 8) % 400);
      // Steps 0 to 379 move forward that many seconds. Steps 380 to 399 move back (step − 370) ×
      // 500 s, that is between 5000 and 14500 s.
      t += step < 380 ? std::chrono::seconds(step) : -std::chrono::seconds((step - 370) * 500);
      stamps.push_back(t);
      e->observe(event("auth_fail", "198.51.100.4"), t);
    }
    // Stamps go backwards now and then, so the newest one, not the last, serves as now.
    const TimePoint now = *std::max_element(stamps.begin(), stamps.end());
    // With period p the retained hours are the current one and the p − 1 before it. For p = 40,
    // that is everything from now − 39 h onward.
    const std::string oldest_key = utc_key(now - hours(c.period - 1));
    std::map<std::string, double> reference;
    for (const TimePoint s : stamps) {
      if (utc_key(s) >= oldest_key) {
        reference[utc_key(s)] += 1;
      }
    }
    // Without enough covered hours the engine would hold no statistics to compare.
    ASSERT_GE(reference.size(), BaselineEngine::MIN_HOURS);
    std::vector<double> counts;
    double total = 0;
    for (const auto& [key, n] : reference) {
      counts.push_back(n);
      total += n;
    }
    e->recompute(now);
    EXPECT_EQ(static_cast<double>(e->observations("auth_fail_per_hour")), total);
    // compute_stats over the reference's hourly counts must equal the engine's statistics exactly,
    // last_updated included.
    EXPECT_EQ(e->snapshot().at("auth_fail_per_hour"), compute_stats(counts, now));
  }
}

TEST_F(BaselineEngineTest, HoursOlderThanTheLearningPeriodAreDropped) {
  struct Case {
    std::string_view name;
    std::uint32_t period;
    int hours_later;
    bool kept;
  };
  // An hour stays while it is the current hour or one of the period − 1 before it. An event in the
  // first hour survives a recompute 167 h later under period 168, but not 168 h later. A period of
  // 0 behaves like 1.
  const std::vector<Case> cases = {
      {"last hour of the period", 168, 167, true},
      {"first hour past it", 168, 168, false},
      {"period of one keeps the current hour", 1, 0, true},
      {"period of one drops the previous hour", 1, 1, false},
      {"period zero counts as one", 0, 0, true},
      {"a stale hour is dropped even at the end of it", 2, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = engine({c.period, 200'000});
    e->observe(event("auth_fail", "203.0.113.9"), T0 + minutes(59));
    e->recompute(T0 + hours(c.hours_later));
    EXPECT_EQ(e->observations("auth_fail_per_hour"), c.kept ? 1u : 0u);
    // A metric with nothing left is forgotten, freeing its place under the limit.
    EXPECT_EQ(e->observed_metrics(), c.kept ? 3u : 0u);
  }
}

TEST_F(BaselineEngineTest, ObservingPrunesWithoutWaitingForRecompute) {
  // With period 3 and one event per hour for ten hours, only the last three hours remain, without
  // any recompute.
  auto e = engine({3, 200'000});
  for (int h = 0; h < 10; ++h) {
    e->observe(event("auth_fail", "203.0.113.9"), T0 + hours(h));
  }
  EXPECT_EQ(e->observations("auth_fail_per_hour"), 3u);
}

TEST_F(BaselineEngineTest, StatisticsOfShortMetricsStayAsLoaded) {
  const TimePoint load_time = T0 - hours(1);
  // Fields in order: count, mean, stddev, min, max, p50, p90, p99, last_updated.
  BaselineStats loaded{30, 2, 1, 0, 5, 2, 4, 5, {}};
  dir.write("var/lib/quellis/baseline_state.json",
            serialize_baseline_state({{"auth_fail_per_hour", loaded}, {"gone_per_hour", loaded}}, T0));
  auto e = engine({}, load_time);
  // Loading sets every loaded statistic's last_updated to the engine's construction time.
  loaded.last_updated = load_time;
  for (int k = 0; k < 12; ++k) {
    e->observe(event("auth_fail", "203.0.113.9"), T0 + minutes(k));
  }
  // Twelve events in a single hour give too few hours to recompute, so the loaded statistics stand
  // unchanged.
  e->recompute(T0 + hours(1));
  EXPECT_EQ(e->snapshot().at("auth_fail_per_hour"), loaded);

  for (int h = 1; h < 24; ++h) {
    e->observe(event("auth_fail", "203.0.113.9"), T0 + hours(h));
  }
  // Twenty-four filled hours let recompute replace the loaded entry. A loaded metric that is never
  // observed keeps its loaded values.
  e->recompute(T0 + hours(24));
  const BaselineStatsMap after = e->snapshot();
  EXPECT_EQ(after.at("auth_fail_per_hour").count, 24u);
  EXPECT_EQ(after.at("auth_fail_per_hour").last_updated, T0 + hours(24));
  EXPECT_EQ(after.at("gone_per_hour"), loaded);  // never removed
}

TEST_F(BaselineEngineTest, PastTheLimitOnlyPerTypeMetricsAreCreated) {
  test::LogCapture logs;
  // The first event's three metrics fill the cap of 3. New addresses and users are refused and
  // counted, while per-type metrics are still created past the cap, so the total reaches 4.
  auto e = engine({168, 3});
  e->observe(event("auth_fail", "203.0.113.1", "root"), T0);  // fills the three places
  EXPECT_EQ(e->observed_metrics(), 3u);
  EXPECT_THAT(logs.take(), IsEmpty());

  e->observe(event("auth_fail", "203.0.113.2", "root"), T0 + minutes(1));  // address refused
  EXPECT_THAT(logs.take(),
              ElementsAre("WARN Baseline metric limit of 3 reached: 1 new per-address or "
                          "per-user metrics refused"));
  // Its address and user are both refused, which brings the pending count to two without a new
  // warning.
  e->observe(event("invalid_user", "203.0.113.3", "admin"), T0 + minutes(2));  // type created
  e->observe(event("auth_fail", "203.0.113.1", "root"), T0 + minutes(3));      // existing, counted
  EXPECT_EQ(e->observed_metrics(), 4u);
  EXPECT_EQ(e->observations("invalid_user_per_hour"), 1u);
  EXPECT_EQ(e->observations("invalid_user_from_203.0.113.3"), 0u);
  EXPECT_EQ(e->observations("invalid_user_for_admin"), 0u);
  EXPECT_EQ(e->observations("auth_fail_from_203.0.113.1"), 2u);
  EXPECT_EQ(e->observations("auth_fail_per_hour"), 3u);
  EXPECT_THAT(logs.take(), IsEmpty());  // at most once an hour

  // Within the hour nothing more is said; the next refusal after it reports the total.
  e->observe(event("auth_fail", "203.0.113.4", "root"), T0 + minutes(60));
  EXPECT_THAT(logs.take(), IsEmpty());
  // The previous warning came at minute 1. Minute 60 (59 min later) stays silent; minute 61 (60
  // min later) warns with the 4 refusals since then: two at minute 2, one at 60 and one at 61.
  e->observe(event("auth_fail", "203.0.113.5", "root"), T0 + minutes(61));
  EXPECT_THAT(logs.take(),
              ElementsAre("WARN Baseline metric limit of 3 reached: 4 new per-address or "
                          "per-user metrics refused"));
  // Pending refusals are also reported by the periodic recompute.
  e->observe(event("auth_fail", "203.0.113.6", "root"), T0 + minutes(62));
  // Minute 121 is again 60 min after the last warning, so recompute reports the single refusal
  // from minute 62.
  e->recompute(T0 + minutes(121));
  EXPECT_THAT(logs.take(),
              ElementsAre("WARN Baseline metric limit of 3 reached: 1 new per-address or "
                          "per-user metrics refused"));

  // Once pruning frees places, new addresses are learnt again.
  e->recompute(T0 + hours(400));
  EXPECT_EQ(e->observed_metrics(), 0u);
  e->observe(event("auth_fail", "203.0.113.7", "root"), T0 + hours(400));
  EXPECT_EQ(e->observations("auth_fail_from_203.0.113.7"), 1u);
}

TEST_F(BaselineEngineTest, AClockSteppedBackDoesNotSilenceTheLimitWarning) {
  test::LogCapture logs;
  // A cap of 0 refuses every address and user metric at once. An event dated before the last
  // warning must still warn, not wait until an hour after that warning.
  auto e = engine({168, 0});
  e->observe(event("auth_fail", "203.0.113.1"), T0 + hours(10));
  EXPECT_EQ(logs.take().size(), 1u);
  e->observe(event("auth_fail", "203.0.113.1"), T0);
  EXPECT_EQ(logs.take().size(), 1u);
}

TEST_F(BaselineEngineTest, StatisticsPastTheLimitAreOnlyCreatedPerType) {
  BaselineStats loaded{30, 2, 1, 0, 5, 2, 4, 5, {}};
  dir.write("var/lib/quellis/baseline_state.json",
            serialize_baseline_state({{"x", loaded}, {"y", loaded}, {"z", loaded}}, T0));
  test::LogCapture logs;
  // Observations fill the three places, but the statistics map already holds three loaded entries.
  // Recompute may therefore add only the per-type statistic and reports the address and user
  // statistics as two refusals.
  auto e = engine({168, 3});
  for (int h = 0; h < 24; ++h) {
    e->observe(event("auth_fail", "203.0.113.9"), T0 + hours(h));
  }
  EXPECT_EQ(e->observed_metrics(), 3u);
  e->recompute(T0 + hours(23));
  const BaselineStatsMap stats = e->snapshot();
  EXPECT_EQ(stats.size(), 4u);
  EXPECT_TRUE(stats.contains("auth_fail_per_hour"));
  EXPECT_THAT(logs.take(),
              ElementsAre("WARN Baseline metric limit of 3 reached: 2 new per-address or "
                          "per-user metrics refused"));
}

TEST_F(BaselineEngineTest, StateFileIsReadAtConstructionAndSurvivesARoundTrip) {
  // A missing file and unparsable text both start the engine empty instead of failing.
  EXPECT_THAT(engine()->snapshot(), IsEmpty());  // no file
  dir.write("var/lib/quellis/baseline_state.json", "{not json");
  EXPECT_THAT(engine()->snapshot(), IsEmpty());

  auto first = engine();
  for (int h = 0; h < 30; ++h) {
    // k <= h % 4 gives one to four events per hour, so the saved statistics are not all alike.
    for (int k = 0; k <= h % 4; ++k) {
      first->observe(event("auth_fail", "203.0.113.9"), T0 + hours(h) + minutes(k));
    }
  }
  first->recompute(T0 + hours(30));
  ASSERT_TRUE(first->save_state(T0 + hours(30)));
  const TimePoint load_time = T0 + hours(31);
  // A second engine reads what the first saved; only last_updated differs, set to its construction
  // time.
  const BaselineStatsMap loaded = engine({}, load_time)->snapshot();
  BaselineStatsMap want = first->snapshot();
  ASSERT_EQ(want.size(), 3u);
  for (auto& [name, s] : want) {
    s.last_updated = load_time;
  }
  EXPECT_EQ(loaded, want);
}

TEST_F(BaselineEngineTest, SaveCreatesTheStateDirectory) {
  ASSERT_FALSE(std::filesystem::exists(root.state_dir()));
  // Saving from an empty engine creates the state directory under the root and writes the empty
  // serialization.
  ASSERT_TRUE(engine()->save_state(T0));
  const auto text = read_file(state_file());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, serialize_baseline_state({}, T0));
}

TEST_F(BaselineEngineTest, AFailedSaveLeavesThePreviousStateWhole) {
  const std::string previous =
      serialize_baseline_state({{"auth_fail_per_hour", BaselineStats{24, 1, 0, 1, 1, 1, 1, 1, T0}}}, T0);
  dir.write("var/lib/quellis/baseline_state.json", previous);
  // The write can only go through the temporary file; make that impossible.
  std::filesystem::create_directories(dir.path() / "var/lib/quellis/baseline_state.json.tmp");
  auto e = engine();
  // After reset a successful save would write an empty state, so an unchanged file proves the save
  // did not go through.
  e->reset();
  const auto saved = e->save_state(T0 + hours(1));
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().message, HasSubstr("baseline_state.json.tmp"));
  EXPECT_EQ(read_file(state_file()).value_or("<missing>"), previous);
}

TEST_F(BaselineEngineTest, ASaveReplacesTheFileInsteadOfRewritingIt) {
  dir.write("var/lib/quellis/baseline_state.json", "{}");
  struct stat before {};
  ASSERT_EQ(::stat(state_file().c_str(), &before), 0);
  // A reader holding the old file keeps seeing a whole old file.
  ASSERT_TRUE(engine()->save_state(T0));
  struct stat after {};
  ASSERT_EQ(::stat(state_file().c_str(), &after), 0);
  // A new inode shows the state is written to a temporary file and renamed over the old one, and
  // the temporary file does not remain.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_FALSE(std::filesystem::exists(state_file().string() + ".tmp"));
  EXPECT_EQ(read_file(state_file()).value_or(""), serialize_baseline_state({}, T0));
}

TEST_F(BaselineEngineTest, SaveErrorsAreReturnedNotThrown) {
  // A plain file where var/lib should be blocks creating the state directory. save_state reports
  // this as an error value naming the path.
  dir.write("var/lib", "a file where the state directory belongs");
  const auto saved = engine()->save_state(T0);
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().message, HasSubstr("var/lib/quellis"));
}

TEST_F(BaselineEngineTest, ImportReplacesSameNamedStatisticsAndLeavesObservations) {
  BaselineStats old_stats{30, 2, 1, 0, 5, 2, 4, 5, {}};
  dir.write("var/lib/quellis/baseline_state.json",
            serialize_baseline_state({{"a", old_stats}, {"b", old_stats}}, T0));
  auto e = engine();
  e->observe(event("auth_fail", "203.0.113.9"), T0);
  // Entry "bad" has a fractional count and is skipped, so 2 of 3 are imported. "b" replaces the
  // loaded "b", "a" is untouched, imported entries take the import time as last_updated, and
  // observations are not touched.
  const auto file = dir.write("import.json", R"({"version": "x", "baselines": {
      "b": {"count": 1, "mean": 9, "stddev": 0, "min": 9, "max": 9, "p50": 9, "p90": 9, "p99": 9},
      "c": {"count": 2, "mean": 1, "stddev": 0, "min": 1, "max": 1, "p50": 1, "p90": 1, "p99": 1},
      "bad": {"count": 5.5, "mean": 1, "stddev": 0, "min": 1, "max": 1, "p50": 1, "p90": 1, "p99": 1}}})");
  const TimePoint at = T0 + hours(2);
  const auto imported = e->import_baselines(file, at);
  ASSERT_TRUE(imported) << imported.error().message;
  EXPECT_EQ(*imported, 2u);
  const BaselineStatsMap stats = e->snapshot();
  EXPECT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats.at("a").mean, 2);
  EXPECT_EQ(stats.at("b"), (BaselineStats{1, 9, 0, 9, 9, 9, 9, 9, at}));
  EXPECT_EQ(stats.at("c").count, 2u);
  EXPECT_EQ(e->observed_metrics(), 3u);
}

TEST_F(BaselineEngineTest, ImportErrors) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> content;  // none: no file
    std::string_view message;
  };
  // Each message must contain the system error text, the parser's wording, or "No baselines" when
  // the object is absent.
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, "No such file or directory"},
      {"not JSON", "baselines: {}", "parse error"},
      {"no baselines object", R"({"exported_at": "2025-03-01T00:00:00+00:00"})", "No baselines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / "in.json";
    std::filesystem::remove(path);
    if (c.content) {
      dir.write("in.json", *c.content);
    }
    auto e = engine();
    const auto r = e->import_baselines(path, T0);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, HasSubstr(c.message));
  }
}

TEST_F(BaselineEngineTest, ExportWritesThePathAsGivenInPlace) {
  auto e = engine();
  for (int h = 0; h < 24; ++h) {
    e->observe(event("auth_fail", "203.0.113.9"), T0 + hours(h));
  }
  e->recompute(T0 + hours(23));
  // Not UTF-8: the bytes are the file's name, nothing is substituted for it.
  const std::filesystem::path target = dir.path() / "out-\xff\xfe.json";
  dir.write("out-\xff\xfe.json", std::string(5000, 'x'));  // longer than the export
  // The file must hold exactly the export of the current snapshot, with nothing left of its longer
  // old content. No file is made under another name.
  ASSERT_TRUE(e->export_baselines(target, T0 + hours(24)));
  EXPECT_EQ(read_file(target).value_or("<missing>"),
            serialize_baseline_export(e->snapshot(), T0 + hours(24)));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "baselines.json"));

  // A missing parent directory is not created, and the system error comes back in the message.
  const auto failed = e->export_baselines(dir.path() / "no-such-dir" / "out.json", T0);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message, HasSubstr("No such file or directory"));
}

TEST_F(BaselineEngineTest, ResetEmptiesBothMapsButNotTheStateFile) {
  // reset clears statistics and observations in memory only; the state file keeps the content it
  // was loaded from.
  const std::string saved = serialize_baseline_state({{"a", BaselineStats{}}}, T0);
  dir.write("var/lib/quellis/baseline_state.json", saved);
  auto e = engine();
  e->observe(event("auth_fail", "203.0.113.9"), T0);
  ASSERT_EQ(e->snapshot().size(), 1u);
  e->reset();
  EXPECT_THAT(e->snapshot(), IsEmpty());
  EXPECT_EQ(e->observed_metrics(), 0u);
  EXPECT_EQ(read_file(state_file()).value_or(""), saved);
}

}  // namespace
}  // namespace quellis
