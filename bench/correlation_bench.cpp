// Correlation under load: the cost of `process` per event with ten rules and the chain cap
// (100,000) full, and the resident memory those chains take.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "correlation/correlation_engine.hpp"
#include "engine/security_event.hpp"

namespace quellis {
namespace {

constexpr std::size_t CAP = 100'000;

nlohmann::json two_stage(std::string id, std::string first, int count, std::string second,
                         std::string within) {
  return {{"rule_id", id},
          {"type", "correlation"},
          {"action", "block"},
          {"ttl", "3600s"},
          {"priority", 50},
          {"sequence",
           {{{"event", first}, {"count", count}, {"capture", {{"attacker", "$source_ip"}}}},
            {{"event", second}, {"within", within}, {"from", "$attacker"}}}}};
}

// Ten rules over eight first-stage types, so one address can hold ten chains.
std::vector<nlohmann::json> ten_rules() {
  return {two_stage("brute_then_login", "auth_fail", 5, "auth_success", "10m"),
          two_stage("brute_then_key", "auth_fail", 10, "auth_key_success", "30m"),
          two_stage("invalid_then_login", "invalid_user", 3, "auth_success", "10m"),
          two_stage("invalid_then_key", "invalid_user", 3, "auth_key_success", "10m"),
          two_stage("scan_then_sqli", "web_scan", 3, "sql_injection", "15m"),
          two_stage("scan_then_xss", "web_scan", 3, "xss_attempt", "15m"),
          two_stage("traversal_then_api", "path_traversal", 2, "api_abuse", "5m"),
          two_stage("sqli_then_login", "sql_injection", 2, "auth_success", "1h"),
          two_stage("sudo_then_login", "sudo_fail", 2, "auth_success", "1h"),
          two_stage("api_then_scan", "api_abuse", 5, "web_scan", "10m")};
}

const std::vector<std::string> FIRST_STAGE_TYPES = {"auth_fail",      "invalid_user",  "web_scan",
                                                    "path_traversal", "sql_injection", "sudo_fail",
                                                    "api_abuse"};
const std::vector<std::string> ALL_TYPES = {
    "auth_fail",      "invalid_user",  "sudo_fail",   "auth_success", "auth_key_success",
    "path_traversal", "sql_injection", "xss_attempt", "web_scan",     "api_abuse"};

const TimePoint START = TimePoint{} + std::chrono::seconds(1'700'000'000);

SecurityEvent realistic_event(std::string_view type, std::string ip, TimePoint now) {
  Classification c{std::string(type), std::move(ip), std::string("admin")};
  return make_event(c, "auth", CollectionMode::File, now);
}

std::string address(std::size_t n) { return fmt::format("2001:db8:{:x}::{:x}", n >> 16, n & 0xFFFF); }

// Fills the engine to the cap: every address starts a chain in each of the ten rules.
void fill(CorrelationEngine& engine, std::size_t addresses, TimePoint now) {
  for (std::size_t a = 0; a < addresses; ++a) {
    for (const std::string& type : FIRST_STAGE_TYPES) {
      engine.process(realistic_event(type, address(a), now), now);
    }
  }
}

long current_rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4;  // 4 KiB pages
}

// Events for addresses that already hold chains, of every type: they advance, complete
// and restart chains while the engine stays at its cap.
void BM_ProcessKnownAddressesAtCap(benchmark::State& state) {
  CorrelationEngine engine(ten_rules(), START, CAP);
  fill(engine, CAP / 10, START);
  std::vector<SecurityEvent> events;
  for (std::size_t i = 0; i < 200'000; ++i) {
    // Each address in turn, one type per round, so chains advance and some complete.
    events.push_back(realistic_event(ALL_TYPES[(i / (CAP / 10)) % ALL_TYPES.size()], address(i % (CAP / 10)), START));
  }
  TimePoint now = START;
  std::size_t i = 0;
  std::size_t matches = 0;
  for (auto _ : state) {
    now += std::chrono::milliseconds(1);  // the engine's own sweep runs every simulated minute
    auto match = engine.process(events[i], now);
    matches += match.has_value();
    benchmark::DoNotOptimize(match);
    if (++i == events.size()) i = 0;
  }
  state.counters["live_chains"] = static_cast<double>(engine.chain_count());
  state.counters["matches"] = static_cast<double>(matches);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessKnownAddressesAtCap);

// A flood of new addresses at the cap: each event starts chains and evicts as many.
void BM_ProcessNewAddressFloodAtCap(benchmark::State& state) {
  CorrelationEngine engine(ten_rules(), START, CAP);
  fill(engine, CAP / 10, START);
  std::vector<SecurityEvent> events;
  for (std::size_t i = 0; i < 200'000; ++i) {
    events.push_back(realistic_event(FIRST_STAGE_TYPES[i % FIRST_STAGE_TYPES.size()], address(CAP + i), START));
  }
  TimePoint now = START;
  std::size_t i = 0;
  for (auto _ : state) {
    now += std::chrono::milliseconds(1);
    auto match = engine.process(events[i], now);
    benchmark::DoNotOptimize(match);
    if (++i == events.size()) i = 0;
  }
  state.counters["live_chains"] = static_cast<double>(engine.chain_count());
  state.counters["evicted"] = static_cast<double>(engine.evicted_total());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessNewAddressFloodAtCap);

// Resident memory of a full engine; the argument is the events each chain holds (a rule
// needing 100 matching events keeps up to 99 of them while waiting).
void BM_ResidentMemoryAtCap(benchmark::State& state) {
  const auto per_chain = static_cast<std::size_t>(state.range(0));
  const std::vector<nlohmann::json> rules = {
      {{"rule_id", "patient"}, {"type", "correlation"}, {"sequence", {{{"event", "auth_fail"}, {"count", 100}}, {{"event", "auth_success"}}}}}};
  for (auto _ : state) {
    state.PauseTiming();
    ::malloc_trim(0);  // earlier benchmarks' freed memory must not hide this one's growth
    state.ResumeTiming();
    const long before = current_rss_kib();
    auto engine = std::make_unique<CorrelationEngine>(rules, START, CAP);
    for (std::size_t a = 0; a < CAP; ++a) {
      const std::string ip = address(a);
      for (std::size_t e = 0; e < per_chain; ++e) {
        engine->process(realistic_event("auth_fail", ip, START), START);
      }
    }
    const long after = current_rss_kib();
    state.counters["chains"] = static_cast<double>(engine->chain_count());
    state.counters["rss_growth_MiB"] = static_cast<double>(after - before) / 1024.0;
    state.counters["bytes_per_chain"] = static_cast<double>(after - before) * 1024.0 / static_cast<double>(CAP);
    state.PauseTiming();
    engine.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ResidentMemoryAtCap)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quellis
