// The baseline learner under a flood: the cost of `observe` per event, and the resident
// memory it holds after 10,000,000 events from 1,000,000 source addresses (attacker-chosen
// addresses and user names, each a metric name), with the default limits and without them.
//
// Events advance a fake clock so that 10,000,000 of them span two days of clock hours;
// addresses and user names are texts only (2001:db8::/32) and reach nothing.

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "baseline/baseline_engine.hpp"
#include "common/log.hpp"

namespace quellis {
namespace {

const TimePoint T0{std::chrono::seconds(1740787200)};  // 2025-03-01T00:00:00Z

long current_rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Bytes the allocator has handed out and not had back: the structures themselves, free of
// whatever earlier benchmarks left resident in the allocator's pools.
double heap_in_use_mib() { return static_cast<double>(::mallinfo2().uordblks) / (1024.0 * 1024.0); }

// A root without a state file: the engine starts empty and never touches the host's.
Root empty_root() { return Root("/nonexistent/quellis-bench-root"); }

std::ostringstream& silent_log() {
  static std::ostringstream sink;
  return sink;
}

// Fills `e` with event number i of a flood from `addresses` sources: half failed logins as
// root, half invalid users whose names the attacker varies (one name per 10 addresses).
void make_event(SecurityEvent& e, std::uint64_t i, std::uint64_t addresses) {
  const std::uint64_t source = (i * 2654435761u) % addresses;  // spread, every source hit
  e.ip = fmt::format("2001:db8::{:x}:{:x}", source >> 16, source & 0xffff);
  if (i % 2 == 0) {
    e.type = "auth_fail";
    e.user = "root";
  } else {
    e.type = "invalid_user";
    e.user = fmt::format("user{}", source / 10);
  }
}

// Steady-state cost of one observation. range(0): distinct sources. With 1,000 they are
// all learnt metrics; with 1,000,000 most are past the default limit and refused.
void BM_Observe(benchmark::State& state) {
  log::init_logging(&silent_log());
  const auto sources = static_cast<std::uint64_t>(state.range(0));
  BaselineEngine engine(empty_root(), BaselineLimits{}, T0);
  // The events are made before timing so that only `observe` is measured; 2^18 of them
  // reach past the default limit when there are enough sources.
  std::vector<SecurityEvent> events(std::min<std::uint64_t>(sources * 2, 1 << 18));
  for (std::size_t i = 0; i < events.size(); ++i) {
    make_event(events[i], i, sources);
  }
  std::uint64_t i = 0;
  for (std::uint64_t k = 0; k < events.size(); ++k, ++i) {  // warm-up: every metric exists
    engine.observe(events[i % events.size()], T0);
  }
  TimePoint now = T0;
  for (auto _ : state) {
    engine.observe(events[i % events.size()], now);
    now += std::chrono::microseconds(20);
    ++i;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["metrics"] = static_cast<double>(engine.observed_metrics());
  log::init_logging(nullptr);
}
BENCHMARK(BM_Observe)->Arg(1'000)->Arg(1'000'000)->MinTime(2.0);

// 10,000,000 events from 1,000,000 sources over 48 clock hours, then one recompute; the
// time shown includes making each event's texts. range(0): max_metrics, 0 for no limit
// (2^32 - 1), which shows what each metric costs.
void BM_FloodMemory(benchmark::State& state) {
  log::init_logging(&silent_log());
  constexpr std::uint64_t EVENTS = 10'000'000;
  constexpr std::uint64_t SOURCES = 1'000'000;
  const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(48)) / EVENTS;
  BaselineLimits limits;
  limits.max_metrics = state.range(0) == 0 ? UINT32_MAX : static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    const long rss_before = current_rss_kib();
    const double heap_before = heap_in_use_mib();
    auto engine = std::make_unique<BaselineEngine>(empty_root(), limits, T0);
    SecurityEvent e;
    TimePoint now = T0;
    for (std::uint64_t i = 0; i < EVENTS; ++i) {
      make_event(e, i, SOURCES);
      engine->observe(e, now);
      now += span;
    }
    engine->recompute(now);
    state.counters["rss_MiB"] = static_cast<double>(current_rss_kib() - rss_before) / 1024.0;
    state.counters["heap_MiB"] = heap_in_use_mib() - heap_before;
    state.counters["metrics"] = static_cast<double>(engine->observed_metrics());
    state.counters["stats"] = static_cast<double>(engine->snapshot().size());
    state.PauseTiming();
    engine.reset();  // freeing is not part of the figure
    state.ResumeTiming();
  }
  log::init_logging(nullptr);
}
BENCHMARK(BM_FloodMemory)->Arg(200'000)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The most the default limits let a flood hold: every allowed per-address metric observed in
// every hour of the learning period (one event per hour each: 33.6 million events), then
// one recompute, which gives each of them statistics too.
void BM_FullPeriodMemory(benchmark::State& state) {
  log::init_logging(&silent_log());
  const BaselineLimits limits;
  const std::uint64_t sources = limits.max_metrics;
  for (auto _ : state) {
    const long rss_before = current_rss_kib();
    const double heap_before = heap_in_use_mib();
    auto engine = std::make_unique<BaselineEngine>(empty_root(), limits, T0);
    SecurityEvent e;
    e.type = "auth_fail";
    e.user = "root";
    TimePoint now = T0;
    for (std::uint32_t h = 0; h < limits.learning_period_hours; ++h) {
      now = T0 + std::chrono::hours(h);
      for (std::uint64_t s = 0; s < sources; ++s) {
        e.ip = fmt::format("2001:db8::{:x}:{:x}", s >> 16, s & 0xffff);
        engine->observe(e, now);
      }
    }
    engine->recompute(now);
    state.counters["rss_MiB"] = static_cast<double>(current_rss_kib() - rss_before) / 1024.0;
    state.counters["heap_MiB"] = heap_in_use_mib() - heap_before;
    state.counters["metrics"] = static_cast<double>(engine->observed_metrics());
    state.counters["stats"] = static_cast<double>(engine->snapshot().size());
    state.PauseTiming();
    engine.reset();
    state.ResumeTiming();
  }
  log::init_logging(nullptr);
}
BENCHMARK(BM_FullPeriodMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quellis
