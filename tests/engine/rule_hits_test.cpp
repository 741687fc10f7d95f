#include "engine/rule_hits.hpp"

#include <gtest/gtest.h>

#include "firewall/log_capture.hpp"

#include <chrono>
#include <list>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace quellis {
namespace {

using std::chrono::seconds;

const TimePoint T0 = TimePoint{} + std::chrono::hours(24 * 20000);

Rule rule(std::string id, std::int32_t priority, std::uint32_t threshold, std::uint32_t window,
          std::vector<std::string> events = {"auth_fail"}, std::string action = "block") {
  Rule r;
  r.rule_id = std::move(id);
  r.priority = priority;
  r.threshold = threshold;
  r.window_seconds = window;
  r.events = std::move(events);
  r.action = std::move(action);
  r.ttl_seconds = 600;
  return r;
}

SecurityEvent event(std::string ip, std::string type = "auth_fail") {
  SecurityEvent e;
  e.type = std::move(type);
  e.ip = std::move(ip);
  return e;
}

TEST(RuleHits, ThresholdAndWindow) {
  struct Case {
    std::string name;
    std::uint32_t threshold;
    std::uint32_t window;
    std::vector<int> offsets;        // seconds after T0
    std::vector<bool> fires;         // per hit
  };
  const Case cases[] = {
      {"a hit exactly one window old still counts", 5, 60, {0, 15, 30, 45, 60},
       {false, false, false, false, true}},
      {"hits 20 s apart never reach five in 60 s", 5, 60, {0, 20, 40, 60, 80, 100, 120},
       {false, false, false, false, false, false, false}},
      {"fires again while at or above the threshold", 5, 60, {0, 1, 2, 3, 4, 5},
       {false, false, false, false, true, true}},
      {"threshold 1 fires at once", 1, 60, {0}, {true}},
      {"threshold 0 fires at once", 0, 60, {0}, {true}},
      {"window 0 counts only the same instant", 2, 0, {0, 1, 1}, {false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuleHits hits;
    const std::vector<Rule> rules = {rule("r", 50, c.threshold, c.window)};
    for (std::size_t i = 0; i < c.offsets.size(); ++i) {
      SCOPED_TRACE(i);
      const auto d = hits.evaluate(event("203.0.113.7"), rules, T0 + seconds(c.offsets[i]));
      EXPECT_EQ(d.has_value(), c.fires[i]);
    }
  }
}

TEST(RuleHits, DecisionCarriesRuleAndEvidence) {
  RuleHits hits;
  Rule r = rule("ssh_brute", 100, 2, 300, {"auth_fail"}, "alert");
  r.ttl_seconds = 3600;
  const std::vector<Rule> rules = {r};
  EXPECT_FALSE(hits.evaluate(event("2001:db8::1"), rules, T0));
  const auto d = hits.evaluate(event("2001:db8::1"), rules, T0 + seconds(1));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->action, "alert");
  EXPECT_EQ(d->ip, "2001:db8::1");
  EXPECT_EQ(d->rule_id, "ssh_brute");
  EXPECT_EQ(d->ttl_seconds, 3600u);
  EXPECT_EQ(d->evidence, (nlohmann::json{{"count", 2}, {"threshold", 2}, {"window", 300}}));
  EXPECT_EQ(hits.hit_count("ssh_brute:2001:db8::1"), 2u);
}

TEST(RuleHits, PriorityOrderAndRecording) {
  // The caller passes rules highest priority first.
  const std::vector<Rule> rules = {rule("a", 100, 3, 60), rule("b", 50, 5, 300)};
  RuleHits hits;
  std::optional<Decision> last;
  for (int i = 0; i < 3; ++i) last = hits.evaluate(event("192.0.2.1"), rules, T0 + seconds(i));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->rule_id, "a");
  EXPECT_EQ(hits.hit_count("a:192.0.2.1"), 3u);
  EXPECT_EQ(hits.hit_count("b:192.0.2.1"), 2u);  // nothing recorded after the rule that fired
}

TEST(RuleHits, KeysKeepAddressesAndRulesApart) {
  const std::vector<Rule> rules = {rule("a", 100, 2, 60, {"auth_fail"}),
                                   rule("b", 50, 2, 60, {"auth_fail", "invalid_user"})};
  RuleHits hits;
  EXPECT_FALSE(hits.evaluate(event("192.0.2.1"), rules, T0));
  EXPECT_FALSE(hits.evaluate(event("192.0.2.2"), rules, T0));           // other address
  EXPECT_FALSE(hits.evaluate(event("192.0.2.1", "web_scan"), rules, T0));  // no rule counts it
  const auto d = hits.evaluate(event("192.0.2.1", "invalid_user"), rules, T0);
  ASSERT_TRUE(d);  // rule b: one auth_fail plus one invalid_user
  EXPECT_EQ(d->rule_id, "b");
  EXPECT_EQ(hits.hit_count("a:192.0.2.1"), 1u);
  EXPECT_EQ(hits.key_count(), 4u);
}

TEST(RuleHits, PruningKeepsTheLastHour) {
  const std::vector<Rule> rules = {rule("r", 50, 100, 7200)};
  RuleHits hits;
  std::size_t max_count = 0;
  for (int minute = 0; minute < 180; ++minute) {
    const TimePoint now = T0 + std::chrono::minutes(minute);
    hits.evaluate(event("192.0.2.1"), rules, now);
    hits.prune_hits(now);
    max_count = std::max(max_count, hits.hit_count("r:192.0.2.1"));
  }
  EXPECT_EQ(max_count, 60u);  // hits at or before now - 3600 s are gone
  hits.prune_hits(T0 + std::chrono::minutes(179) + seconds(3600));
  EXPECT_EQ(hits.key_count(), 0u);
}

TEST(RuleHits, TtlAboveTheSignedRangeIsCapped) {
  Rule r = rule("r", 50, 1, 60);
  r.ttl_seconds = 4000000000u;
  RuleHits hits;
  const auto d = hits.evaluate(event("192.0.2.1"), std::vector<Rule>{r}, T0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ttl_seconds, 2147483647u);
}

// The straightforward form of the algorithm: lists in arrival order, counted by a walk.
class ReferenceHits {
 public:
  std::optional<std::size_t> evaluate(const std::string& ip, const std::vector<Rule>& rules,
                                      TimePoint now, std::string* fired) {
    for (const Rule& r : rules) {
      auto& list = m_hits[r.rule_id + ":" + ip];
      list.push_back(now);
      const TimePoint cutoff = now - seconds(r.window_seconds);
      std::size_t count = 0;
      for (const TimePoint t : list) count += t >= cutoff;
      if (count >= r.threshold) {
        *fired = r.rule_id;
        return count;
      }
    }
    return std::nullopt;
  }
  void prune(TimePoint now) {
    const TimePoint cutoff = now - seconds(3600);
    for (auto it = m_hits.begin(); it != m_hits.end();) {
      std::erase_if(it->second, [&](TimePoint t) { return t <= cutoff; });
      it = it->second.empty() ? m_hits.erase(it) : std::next(it);
    }
  }
  std::size_t size(const std::string& key) const {
    const auto it = m_hits.find(key);
    return it == m_hits.end() ? 0 : it->second.size();
  }
  std::size_t keys() const { return m_hits.size(); }

 private:
  std::map<std::string, std::vector<TimePoint>> m_hits;
};

TEST(RuleHits, SameResultsAsTheLinearCountIncludingBackwardClockSteps) {
  const std::vector<Rule> rules = {rule("fast", 100, 6, 30), rule("slow", 50, 25, 600),
                                   rule("watch", 10, 3, 4000, {"auth_fail"}, "alert")};
  std::mt19937_64 rng(7);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    RuleHits hits;
    ReferenceHits reference;
    TimePoint now = T0;
    for (int step = 0; step < 3000; ++step) {
      // Mostly forward in small steps, sometimes a jump, sometimes the clock steps back
      // (by a little or by more than a window), sometimes the same instant again.
      const auto r = rng() % 100;
      if (r < 70) {
        now += std::chrono::milliseconds(rng() % 5000);
      } else if (r < 78) {
        now += seconds(rng() % 2000);
      } else if (r < 93) {
        now -= std::chrono::milliseconds(rng() % 40000);
      } else if (r < 96) {
        now -= seconds(rng() % 5000);
      }
      const std::string ip = "192.0.2." + std::to_string(rng() % 3);
      std::string fired;
      const auto want = reference.evaluate(ip, rules, now, &fired);
      const auto got = hits.evaluate(event(ip), rules, now);
      ASSERT_EQ(got.has_value(), want.has_value()) << "step " << step;
      if (got) {
        ASSERT_EQ(got->rule_id, fired);
        ASSERT_EQ(got->evidence["count"].get<std::size_t>(), *want) << "step " << step;
      }
      if (rng() % 50 == 0) {
        hits.prune_hits(now);
        reference.prune(now);
        ASSERT_EQ(hits.key_count(), reference.keys());
        for (const auto& r2 : rules) {
          const std::string key = r2.rule_id + ":" + ip;
          ASSERT_EQ(hits.hit_count(key), reference.size(key));
        }
      }
    }
  }
}

// An attacker who rotates source addresses decides how many the table would hold; it
// holds a bounded number and forgets the addresses whose last hit is oldest.
TEST(RuleHits, BoundedByEvictingTheLeastRecentlyHitAddress) {
  struct Case {
    std::string name;
    std::size_t max;
    std::vector<std::string> arrivals;  // one auth_fail each, one second apart
    std::vector<std::pair<std::string, std::size_t>> want;  // address -> hits kept
  };
  const std::vector<Case> cases = {
      {"under the limit nothing goes", 3, {"a", "b", "c"}, {{"a", 1}, {"b", 1}, {"c", 1}}},
      {"the oldest goes first", 3, {"a", "b", "c", "d"}, {{"a", 0}, {"b", 1}, {"c", 1}, {"d", 1}}},
      {"a new hit makes an address young again", 3, {"a", "b", "c", "a", "d"},
       {{"a", 2}, {"b", 0}, {"c", 1}, {"d", 1}}},
      {"a limit of one keeps the latest", 1, {"a", "b", "b"}, {{"a", 0}, {"b", 2}}},
      {"an evicted address starts again from nothing", 2, {"a", "a", "b", "c", "a"},
       {{"a", 1}, {"b", 0}, {"c", 1}}},
  };
  const std::vector<Rule> rules = {rule("r", 50, 100, 3600)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuleHits hits;
    hits.set_max_tracked_addresses(c.max);
    TimePoint now = T0;
    for (const auto& ip : c.arrivals) {
      hits.evaluate(event(ip), rules, now);
      now += seconds(1);
      EXPECT_LE(hits.address_count(), c.max);
    }
    for (const auto& [ip, n] : c.want) {
      SCOPED_TRACE(ip);
      EXPECT_EQ(hits.hit_count("r", ip), n);
    }
  }
}

TEST(RuleHits, LoweringTheLimitEvictsTheOldestAtOnce) {
  test::LogCapture logs;
  const std::vector<Rule> rules = {rule("r", 50, 100, 3600)};
  RuleHits hits;
  TimePoint now = T0;
  for (const char* ip : {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.1"}) {
    hits.evaluate(event(ip), rules, now);
    now += seconds(1);
  }
  hits.set_max_tracked_addresses(2);
  EXPECT_EQ(hits.address_count(), 2u);
  EXPECT_EQ(hits.evicted_total(), 2u);
  EXPECT_EQ(hits.hit_count("r", "192.0.2.1"), 2u);
  EXPECT_EQ(hits.hit_count("r", "192.0.2.4"), 1u);
  EXPECT_EQ(hits.hit_count("r", "192.0.2.2") + hits.hit_count("r", "192.0.2.3"), 0u);
  hits.prune_hits(now);  // the maintenance tick reports them
  EXPECT_EQ(logs.take(),
            std::vector<std::string>{"WARN Hit table full: evicted 2 addresses (limit 2)"});
}

TEST(RuleHits, EvictionKeepsCountingTheAddressesItKeeps) {
  // A flood of single hits from fresh addresses must not stop an attacker who hits more
  // often than the table turns over from reaching the threshold.
  RuleHits hits;
  hits.set_max_tracked_addresses(100);
  const std::vector<Rule> rules = {rule("ssh", 50, 5, 600)};
  TimePoint now = T0;
  std::optional<Decision> fired;
  for (int i = 0; i < 5000 && !fired; ++i) {
    now += std::chrono::milliseconds(10);
    hits.evaluate(event("2001:db8::" + std::to_string(i)), rules, now);
    if (i % 50 == 0) fired = hits.evaluate(event("203.0.113.9"), rules, now);
    ASSERT_LE(hits.address_count(), 100u);
  }
  ASSERT_TRUE(fired.has_value());
  EXPECT_EQ(fired->ip, "203.0.113.9");
  EXPECT_EQ(hits.address_count(), 100u);
  // Pruning an hour later unlinks everything cleanly, and the table works again.
  hits.prune_hits(now + std::chrono::hours(2));
  EXPECT_EQ(hits.address_count(), 0u);
  hits.evaluate(event("192.0.2.1"), rules, now + std::chrono::hours(2));
  EXPECT_EQ(hits.hit_count("ssh", "192.0.2.1"), 1u);
}

TEST(RuleHits, EvictionsAreReportedAtMostOnceAMinute) {
  test::LogCapture logs;
  RuleHits hits;
  hits.set_max_tracked_addresses(2);
  const std::vector<Rule> rules = {rule("r", 50, 100, 60)};
  const auto hit = [&](int i, TimePoint at) {
    hits.evaluate(event("192.0.2." + std::to_string(i)), rules, at);
  };
  hit(1, T0);
  hit(2, T0);
  EXPECT_TRUE(logs.take().empty());
  hit(3, T0);  // the first eviction is reported at once
  EXPECT_EQ(logs.take(),
            std::vector<std::string>{"WARN Hit table full: evicted 1 addresses (limit 2)"});
  for (int i = 4; i < 10; ++i) hit(i, T0 + seconds(i));  // six more within the minute
  EXPECT_TRUE(logs.take().empty());
  hits.prune_hits(T0 + seconds(59));
  EXPECT_TRUE(logs.take().empty());
  hits.prune_hits(T0 + seconds(60));  // the maintenance tick reports what is pending
  EXPECT_EQ(logs.take(),
            std::vector<std::string>{"WARN Hit table full: evicted 6 addresses (limit 2)"});
  hits.prune_hits(T0 + seconds(200));  // nothing pending: nothing to say
  EXPECT_TRUE(logs.take().empty());
  EXPECT_EQ(hits.evicted_total(), 7u);
}

// Canonical addresses are held in binary form, anything else as written: every distinct
// text must stay its own address, and the binary form must never merge two texts.
TEST(RuleHits, EveryDistinctTextIsItsOwnAddress) {
  const std::vector<std::string> texts = {
      "192.0.2.1",         "192.0.2.01",       "192.0.2.1 ",         "0.0.0.0",
      "255.255.255.255",   "256.0.0.1",        "192.0.2",            "192.0.2.1.5",
      "2001:db8::1",       "2001:DB8::1",      "2001:db8:0:0:0:0:0:1", "2001:db8::1/128",
      "2001:db8::/64",     "2001:db8::/064",   "2001:db8::/129",     "2001:db8::/0",
      "2001:db8::1/64",    "::",               "::ffff:c000:201",    "::ffff:192.0.2.1",
      "fe80::1%eth0",      "",                 "a",                  "2001:db8::1/",
  };
  const std::vector<Rule> rules = {rule("r", 50, 100, 3600)};
  RuleHits hits;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The i-th text gets i + 1 hits. A prefetch of a neighbouring text (as the replay
    // prefetches the next address) must not lend its key to this one.
    for (std::size_t n = 0; n <= i; ++n) {
      hits.prefetch(texts[(i + n) % texts.size()]);
      hits.evaluate(event(texts[i]), rules, T0);
    }
  }
  EXPECT_EQ(hits.address_count(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE("\"" + texts[i] + "\"");
    EXPECT_EQ(hits.hit_count("r", texts[i]), i + 1);
  }
}

// Many addresses of every form through a small table, against a plain LRU list: the
// index must find every address it keeps after any sequence of evictions and prunes.
TEST(RuleHits, EvictionAndPruningMatchAPlainLeastRecentlyUsedList) {
  std::mt19937_64 rng(11);
  std::vector<std::string> pool;
  for (int i = 0; i < 400; ++i) {
    switch (i % 4) {
      case 0: pool.push_back("198.51.100." + std::to_string(i / 4)); break;
      case 1: pool.push_back("2001:db8::" + std::to_string(1000 + i)); break;
      case 2: pool.push_back("2001:db8:" + std::to_string(i) + "::/64"); break;
      default: pool.push_back("host-" + std::to_string(i)); break;
    }
  }
  const std::size_t max = 37;
  const std::vector<Rule> rules = {rule("r", 50, 1000000, 3600)};
  RuleHits hits;
  hits.set_max_tracked_addresses(max);
  std::list<std::string> order;  // oldest first
  std::map<std::string, std::vector<TimePoint>> want;
  TimePoint now = T0;
  for (int step = 0; step < 20000; ++step) {
    now += std::chrono::milliseconds(rng() % 800);
    const std::string& ip = pool[rng() % pool.size()];
    // Prefetching, of this address or another, never changes what is counted.
    if (step % 3 != 0) hits.prefetch(step % 3 == 1 ? ip : pool[rng() % pool.size()]);
    hits.evaluate(event(ip), rules, now);
    if (!want.contains(ip) && want.size() == max) {
      want.erase(order.front());
      order.pop_front();
    }
    order.remove(ip);
    order.push_back(ip);
    want[ip].push_back(now);
    if (step % 500 == 499) {
      hits.prune_hits(now);
      for (auto it = order.begin(); it != order.end();) {
        std::erase_if(want[*it], [&](TimePoint t) { return t <= now - seconds(3600); });
        if (want[*it].empty()) {
          want.erase(*it);
          it = order.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (step % 97 == 0) {
      ASSERT_EQ(hits.address_count(), want.size()) << "step " << step;
      for (const auto& address : pool) {
        const auto it = want.find(address);
        ASSERT_EQ(hits.hit_count("r", address), it == want.end() ? 0 : it->second.size())
            << address << " at step " << step;
      }
    }
  }
}

}  // namespace
}  // namespace quellis
