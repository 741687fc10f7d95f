// Rule evaluation under a flood: one address under an "alert" rule is never blocked, so
// its hit list keeps every hit of the last hour.

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "engine/rule_hits.hpp"

namespace quellis {
namespace {

void BM_AlertFloodOneAddress(benchmark::State& state) {
  const auto hits_per_pass = static_cast<std::size_t>(state.range(0));
  Rule rule;
  rule.rule_id = "ssh_watch";
  rule.events = {"auth_fail"};
  rule.action = "alert";
  rule.threshold = 5;
  rule.window_seconds = 3600;
  const std::vector<Rule> rules = {rule};
  SecurityEvent event;
  event.type = "auth_fail";
  event.ip = "203.0.113.7";
  for (auto _ : state) {
    RuleHits hits;
    // One million hits within one second: nothing is old enough to prune.
    TimePoint now = TimePoint{} + std::chrono::hours(480000);
    for (std::size_t i = 0; i < hits_per_pass; ++i) {
      now += std::chrono::microseconds(1);
      auto d = hits.evaluate(event, rules, now);
      benchmark::DoNotOptimize(d);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * hits_per_pass));
}
BENCHMARK(BM_AlertFloodOneAddress)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quellis
