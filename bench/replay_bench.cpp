// Raw-log replay throughput against plain classification of the same lines: the replay adds
// reading, timestamps, the allowlist and rule evaluation on top of classify_line.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "replay/replay.hpp"
#include "engine/classify.hpp"
#include "engine/rule.hpp"

namespace quellis::replay {
namespace {

constexpr std::size_t LINES = 1'000'000;

// The engine benchmark's auth mix (40% failures, 10% invalid users, 15% other events, 35%
// unrelated), with times that advance as a real log's do. `attackers` = 0: every line's
// address is drawn anew (a flood of rotating addresses); otherwise from that many.
std::vector<std::string> make_auth_lines(std::size_t attackers) {
  std::mt19937 rng(1);
  const char* users[] = {"root", "admin", "oracle", "test", "ubuntu", "git", "deploy", "pi"};
  std::vector<std::string> pool;
  for (std::size_t i = 0; i < attackers; ++i) {
    pool.push_back(fmt::format("{}.{}.{}.{}", 1 + rng() % 223, rng() % 256, rng() % 256, 1 + rng() % 254));
  }
  std::vector<std::string> out;
  out.reserve(LINES);
  for (std::size_t i = 0; i < LINES; ++i) {
    const std::size_t second = i / 20;  // 20 lines a second
    const std::string stamp = fmt::format("Mar {:2} {:02}:{:02}:{:02} web-01 ", 1 + second / 86400 % 28,
                                          second / 3600 % 24, second / 60 % 60, second % 60);
    const std::string ip = attackers == 0 ? fmt::format("{}.{}.{}.{}", 1 + rng() % 223, rng() % 256,
                                                        rng() % 256, 1 + rng() % 254)
                                          : pool[rng() % attackers];
    const char* user = users[rng() % 8];
    const unsigned r = rng() % 100;
    if (r < 40) {
      out.push_back(stamp + fmt::format("sshd[{}]: Failed password for {} from {} port {} ssh2", 1000 + r, user, ip,
                                        rng() % 65536));
    } else if (r < 50) {
      out.push_back(stamp + fmt::format("sshd[{}]: Invalid user {} from {} port {}", 1000 + r, user, ip, rng() % 65536));
    } else if (r < 60) {
      out.push_back(stamp + fmt::format("sshd[{}]: Accepted publickey for {} from {} port {} ssh2", 1000 + r, user, ip,
                                        rng() % 65536));
    } else if (r < 65) {
      out.push_back(stamp + fmt::format("sshd[{}]: pam_unix(sshd:session): session opened for user {} by (uid=0)",
                                        1000 + r, user));
    } else {
      out.push_back(stamp + fmt::format("sshd[{}]: Received disconnect from {} port {}:11: Bye Bye [preauth]",
                                        1000 + r, ip, rng() % 65536));
    }
  }
  return out;
}

const std::vector<std::string>& auth_lines() {
  static const std::vector<std::string> lines = make_auth_lines(0);
  return lines;
}

// The same mix from 2000 addresses: rules reach their thresholds, blocks are decided and
// later events of blocked addresses are skipped.
const std::vector<std::string>& repeated_attacker_lines() {
  static const std::vector<std::string> lines = make_auth_lines(2000);
  return lines;
}

std::uint64_t total_bytes() {
  std::uint64_t n = 0;
  for (const auto& l : auth_lines()) {
    n += l.size() + 1;
  }
  return n;
}

void BM_ClassifyOnly(benchmark::State& state) {
  const auto& lines = auth_lines();
  for (auto _ : state) {
    std::size_t events = 0;
    for (const auto& l : lines) {
      events += classify_line(l, effective_source_type(l, "auth")).has_value() ? 1 : 0;
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_ClassifyOnly)->Unit(benchmark::kMillisecond);

RuleSet bench_rules() {
  RuleSet rules("/nonexistent");
  rules.insert_rule(Rule{"ssh_bruteforce", {"auth_fail"}, "block", 100, 5, 600, 3600, true});
  rules.insert_rule(Rule{"ssh_invalid_users", {"invalid_user"}, "block", 90, 3, 600, 3600, true});
  return rules;
}

// Replays lines already in memory (pipeline cost only) through the bench rules.
void replay_in_memory(benchmark::State& state, const std::vector<std::string>& lines) {
  for (auto _ : state) {
    RuleSet rules = bench_rules();
    const Allowlist allowlist("/nonexistent");
    Replayer replayer(rules, allowlist, SafetyConfig{}, CorrelationConfig{}, std::nullopt);
    LineClock clock(TimePoint{} + std::chrono::hours(24 * 365 * 55));
    std::uint64_t n = 0;
    for (const auto& l : lines) {
      replayer.feed(l, clock, "bench", ++n);
    }
    benchmark::DoNotOptimize(replayer.report().events);
    state.counters["blocked"] = static_cast<double>(replayer.report().blocked.size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}

void BM_ReplayLines(benchmark::State& state) { replay_in_memory(state, auth_lines()); }
BENCHMARK(BM_ReplayLines)->Unit(benchmark::kMillisecond);

// Repeated attackers: the block paths instead of a flood of strangers.
void BM_ReplayLinesRepeatedAttackers(benchmark::State& state) {
  replay_in_memory(state, repeated_attacker_lines());
}
BENCHMARK(BM_ReplayLinesRepeatedAttackers)->Unit(benchmark::kMillisecond);

// The auth lines written to a temporary file, removed with the object.
class BenchFile {
 public:
  BenchFile() : m_path(std::filesystem::temp_directory_path() / fmt::format("quellis-replay-bench-{}.log", ::getpid())) {
    std::ofstream out(m_path);
    for (const auto& l : auth_lines()) {
      out << l << '\n';
    }
  }
  ~BenchFile() { std::filesystem::remove(m_path); }
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

void set_file_counters(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * auth_lines().size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}

// The whole replay from a file as `simulate --log` runs it: Arg(2) on two threads (one
// reads, times and judges, the other classifies and tallies), Arg(1) all on one, as on a
// single processor.
void BM_ReplayFile(benchmark::State& state) {
  const BenchFile file;
  const ReplayThreads threads = state.range(0) == 1 ? ReplayThreads::One : ReplayThreads::Two;
  for (auto _ : state) {
    RuleSet rules = bench_rules();
    const Allowlist allowlist("/nonexistent");
    Replayer replayer(rules, allowlist, SafetyConfig{}, CorrelationConfig{}, std::nullopt);
    const int fd = ::open(file.path().c_str(), O_RDONLY | O_CLOEXEC);
    const std::vector<ReplayInput> inputs = {{fd, "bench", TimePoint{} + std::chrono::hours(24 * 365 * 55)}};
    auto replayed = replay_inputs(replayer, inputs, nullptr, [](std::uint64_t, std::uint64_t) {}, threads);
    ::close(fd);
    if (!replayed) {
      state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(replayer.report().events);
  }
  set_file_counters(state);
}
BENCHMARK(BM_ReplayFile)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quellis::replay
