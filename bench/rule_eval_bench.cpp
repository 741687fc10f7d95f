// Rule evaluation under a flood: one address under an "alert" rule is never blocked, so
// its hit list keeps every hit of the last hour.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/classify.hpp"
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

// Resident memory of this process now, in bytes (0 when /proc cannot tell).
double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  double pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// An attacker rotating through distinct IPv6 addresses, one failed login each, against a
// table bounded to `max` addresses: once full, every event evicts one address. Reports the
// cost per event and the memory the full table holds.
void BM_DistinctAddressFlood(benchmark::State& state) {
  const auto events = static_cast<std::size_t>(state.range(0));
  const auto max = static_cast<std::size_t>(state.range(1));
  Rule rule;
  rule.rule_id = "ssh_bruteforce";
  rule.events = {"auth_fail"};
  rule.threshold = 5;
  rule.window_seconds = 300;
  const std::vector<Rule> rules = {rule};
  std::vector<std::string> addresses;
  addresses.reserve(events);
  for (std::size_t i = 0; i < events; ++i) {
    // In the canonical text the daemon hands over (classification normalizes every address).
    addresses.push_back(normalize_ip(fmt::format("2001:db8:1:2:{:x}:{:x}:{:x}:{:x}",
                                                 (i >> 48) & 0xffff, (i >> 32) & 0xffff,
                                                 (i >> 16) & 0xffff, i & 0xffff)));
  }
  SecurityEvent event;
  event.type = "auth_fail";
  std::size_t tracked = 0;
  double table_bytes = 0;
  for (auto _ : state) {
    const double before = resident_bytes();
    RuleHits hits;
    hits.set_max_tracked_addresses(max);
    TimePoint now = TimePoint{} + std::chrono::hours(480000);
    for (const auto& address : addresses) {
      now += std::chrono::microseconds(10);
      event.ip = address;
      auto d = hits.evaluate(event, rules, now);
      benchmark::DoNotOptimize(d);
    }
    tracked = hits.address_count();
    table_bytes = resident_bytes() - before;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events));
  state.counters["tracked"] = static_cast<double>(tracked);
  state.counters["table_mb"] = table_bytes / (1024.0 * 1024.0);
  state.counters["bytes_per_address"] = table_bytes / static_cast<double>(std::max<std::size_t>(tracked, 1));
}
BENCHMARK(BM_DistinctAddressFlood)
    ->Args({3'000'000, 1'000'000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace quellis
