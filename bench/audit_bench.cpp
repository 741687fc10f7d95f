// Audit trail throughput: verifying a large chain, and appending with fsync.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "audit/audit_log.hpp"
#include "audit/canonical.hpp"
#include "common/clock.hpp"
#include "common/root.hpp"
#include "common/time_text.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::int64_t VERIFY_RECORDS = 1'000'000;

// A scratch directory on the same file system as the system temp dir (a real disk here,
// so that fsync costs what it costs in production), removed at exit.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "quellis-audit-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    m_path = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

// A block decision shaped like the daemon's, with a nested evidence object and a float.
json decision(std::int64_t i) {
  return json{{"type", "decision"},
              {"ip", "203.0." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255)},
              {"decision", "block"},
              {"rule", "ssh-brute-force"},
              {"offense_number", 1 + i % 4},
              {"escalation_level", 1 + i % 4},
              {"ttl", 1800},
              {"evidence", {{"count", 5}, {"window_seconds", 300}, {"ratio", 0.75},
                            {"events", {"auth_fail", "invalid_user"}}}},
              {"host", "bench-host"}};
}

// Writes a valid chain directly (no fsync per record), as a long-running daemon would
// have produced it.
void generate_log(const fs::path& path, std::int64_t records) {
  FILE* f = std::fopen(path.c_str(), "w");
  std::string prev(quellis::GENESIS_HASH);
  const auto start = quellis::TimePoint{std::chrono::seconds{1'740'000'000}};
  for (std::int64_t i = 1; i <= records; ++i) {
    json rec = decision(i);
    rec["timestamp"] = quellis::format_rfc3339_utc(start + std::chrono::milliseconds{i * 250});
    rec["seq"] = i;
    rec["prev_hash"] = prev;
    prev = quellis::audit_record_hash(prev, rec);
    rec["hash"] = prev;
    const std::string line = quellis::canonical_json(rec) + "\n";
    std::fwrite(line.data(), 1, line.size(), f);
  }
  std::fclose(f);
}

void BM_VerifyChain(benchmark::State& state) {
  static Scratch scratch;
  const quellis::Root root(scratch.path());
  const fs::path log_path = scratch.path() / "audit.log";
  if (!fs::exists(log_path)) {
    generate_log(log_path, state.range(0));
  }
  quellis::SystemClock clock;
  for (auto _ : state) {
    const auto result = quellis::verify_chain(log_path, root, clock);
    if (!result.ok || result.entries != static_cast<std::uint64_t>(state.range(0))) {
      state.SkipWithError(result.message.c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(log_path)));
}
BENCHMARK(BM_VerifyChain)->Arg(VERIFY_RECORDS)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AppendWithFsync(benchmark::State& state) {
  Scratch scratch;
  const quellis::Root root(scratch.path());
  quellis::SystemClock clock;
  quellis::AuditLog log(scratch.path() / "audit.log", root, clock);
  std::int64_t i = 0;
  for (auto _ : state) {
    log.append(decision(++i));
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time: the cost is waiting for the disk, not CPU.
BENCHMARK(BM_AppendWithFsync)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

// The hashing alone, to tell the disk's share of an append from the CPU's.
void BM_CanonicalHash(benchmark::State& state) {
  json rec = decision(7);
  rec["timestamp"] = "2025-03-01T14:02:07.250+00:00";
  rec["seq"] = 7;
  rec["prev_hash"] = std::string(quellis::GENESIS_HASH);
  for (auto _ : state) {
    benchmark::DoNotOptimize(quellis::audit_record_hash(quellis::GENESIS_HASH, rec));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CanonicalHash);

}  // namespace
