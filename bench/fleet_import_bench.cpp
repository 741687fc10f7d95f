// Fleet import over a directory of 100,000 valid files from other hosts: the first passes
// (nothing remembered), a pass over the unchanged directory, and a pass that finds 1,000
// new files among them. Measured for the directory scan alone and for the circuit
// breaker's whole import pass (scan, candidates, bookkeeping) with every candidate blocked,
// as the daemon's pass runs it minus the firewall.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "circuit_breaker/circuit_breaker.hpp"
#include "circuit_breaker/fleet_import.hpp"
#include "circuit_breaker/fleet_sync.hpp"
#include "common/time_text.hpp"

namespace quellis {
namespace {

namespace fs = std::filesystem;

constexpr int FILES = 100'000;
constexpr int NEW_FILES = 1'000;
const TimePoint NOW = *parse_rfc3339("2025-03-01T12:00:00Z");

std::string address(int i) { return fmt::format("10.{}.{}.{}", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff); }

void write_file(const fs::path& dir, const std::string& ip) {
  const auto content = fleet_file_content(ip, "web-2", REASON_MULTI_HOST, NOW - std::chrono::hours(1));
  std::ofstream(dir / fleet_file_name(ip)) << *content;
}

// One generated root for the whole run: etc/quellis/circuit_breaker.yaml and the fleet.
class Fleet {
 public:
  Fleet() {
    std::string tmpl = (fs::temp_directory_path() / "quellis-fleet-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    m_base = tmpl;
    fs::create_directories(m_base / "etc/quellis");
    fs::create_directories(dir());
    std::ofstream(m_base / "etc/quellis/circuit_breaker.yaml")
        << "propagation_enabled: true\nfleet_sync:\n  enabled: true\n  import: true\n  directory: "
        << dir().string() << "\n  max_age_hours: 24\n  max_tracked_imports: 200000\n";
    for (int i = 0; i < FILES; ++i) write_file(dir(), address(i));
  }
  ~Fleet() {
    std::error_code ec;
    fs::remove_all(m_base, ec);
  }
  fs::path dir() const { return m_base / "fleet"; }
  const fs::path& base() const { return m_base; }

  // Adds NEW_FILES files never seen before, and removes them again.
  void add_new() {
    for (int i = 0; i < NEW_FILES; ++i) write_file(dir(), address(FILES + m_round * NEW_FILES + i));
  }
  void remove_new() {
    for (int i = 0; i < NEW_FILES; ++i) fs::remove(dir() / fleet_file_name(address(FILES + m_round * NEW_FILES + i)));
    ++m_round;
  }

 private:
  fs::path m_base;
  int m_round = 0;
};

Fleet& fleet() {
  static Fleet f;
  return f;
}

void scan_first_pass(benchmark::State& state) {
  ImportSettings settings;
  settings.max_entries = static_cast<std::size_t>(state.range(0));
  fleet();  // generated before the clock runs
  for (auto _ : state) {
    FleetScanner scanner;
    const FleetImport got = scanner.scan(fleet().dir(), NOW, "web-1", settings);
    benchmark::DoNotOptimize(got.records.size());
    state.counters["opened"] = static_cast<double>(got.opened);
  }
}
BENCHMARK(scan_first_pass)->Arg(10'000)->Arg(200'000)->Unit(benchmark::kMillisecond)->Iterations(2);

FleetScanner& warm_scanner() {
  static FleetScanner scanner = [] {
    FleetScanner s;
    ImportSettings all;
    all.max_entries = 200'000;
    s.scan(fleet().dir(), NOW, "web-1", all);
    return s;
  }();
  return scanner;
}

void scan_unchanged(benchmark::State& state) {
  FleetScanner& scanner = warm_scanner();
  for (auto _ : state) {
    const FleetImport got = scanner.scan(fleet().dir(), NOW, "web-1", ImportSettings{});
    if (got.opened != 0 || got.records.size() != FILES) state.SkipWithError("not an unchanged pass");
  }
  state.counters["remembered_MiB"] = static_cast<double>(scanner.remembered_bytes()) / (1 << 20);
}
BENCHMARK(scan_unchanged)->Unit(benchmark::kMillisecond)->Iterations(10);

void scan_thousand_new(benchmark::State& state) {
  FleetScanner& scanner = warm_scanner();
  for (auto _ : state) {
    state.PauseTiming();
    fleet().add_new();
    state.ResumeTiming();
    const FleetImport got = scanner.scan(fleet().dir(), NOW, "web-1", ImportSettings{});
    state.PauseTiming();
    if (got.opened != NEW_FILES) state.SkipWithError("the new files were not read");
    fleet().remove_new();
    scanner.scan(fleet().dir(), NOW, "web-1", ImportSettings{});
    state.ResumeTiming();
  }
}
BENCHMARK(scan_thousand_new)->Unit(benchmark::kMillisecond)->Iterations(5);

// The breaker's import pass with every candidate blocked.
std::size_t breaker_pass(CircuitBreaker& breaker) {
  const FleetImport found = breaker.read_fleet();
  const auto candidates = breaker.import_candidates(found);
  breaker.finish_import(found, candidates.records, {});
  return candidates.records.size();
}

struct WarmBreaker {
  FakeClock clock{NOW};
  Root root{fleet().base()};
  CircuitBreaker breaker{root, clock, "web-1"};
  WarmBreaker() {
    // The first passes, 10,000 files each, until every file is handled.
    for (int pass = 0; pass < 20 && breaker_pass(breaker) > 0; ++pass) {
    }
  }
};

WarmBreaker& warm_breaker() {
  static WarmBreaker b;
  return b;
}

void breaker_unchanged(benchmark::State& state) {
  CircuitBreaker& breaker = warm_breaker().breaker;
  for (auto _ : state) {
    if (breaker_pass(breaker) != 0) state.SkipWithError("not an unchanged pass");
  }
}
BENCHMARK(breaker_unchanged)->Unit(benchmark::kMillisecond)->Iterations(10);

void breaker_thousand_new(benchmark::State& state) {
  CircuitBreaker& breaker = warm_breaker().breaker;
  for (auto _ : state) {
    state.PauseTiming();
    fleet().add_new();
    state.ResumeTiming();
    const std::size_t taken = breaker_pass(breaker);
    state.PauseTiming();
    if (taken != NEW_FILES) state.SkipWithError("the new files were not taken");
    fleet().remove_new();
    breaker_pass(breaker);
    state.ResumeTiming();
  }
}
BENCHMARK(breaker_thousand_new)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace quellis
