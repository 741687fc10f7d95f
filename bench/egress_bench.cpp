// Connection discovery over a generated /proc: one walk of the process table indexing
// socket inodes, against one walk per connection. Sizes are (sockets, descriptors); the
// sockets are spread evenly over 100-descriptor processes, so the last one found sits near
// the end of the listing.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "egress/connection_discovery.hpp"

namespace quellis {
namespace {

constexpr int DESCRIPTORS_PER_PROCESS = 100;

class GeneratedProc {
 public:
  GeneratedProc(int sockets, int descriptors) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quellis-egress-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    m_base = tmpl;
    const auto proc = m_base / "proc";
    std::filesystem::create_directories(proc / "net");
    std::ofstream table(proc / "net" / "tcp");
    table << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    for (int s = 0; s < sockets; ++s) {
      table << fmt::format("{:4}: 0200000A:{:04X} {:06X}01:01BB 01 00000000:00000000 00:00000000 "
                           "00000000     0        0 {} 1 0000000000000000 100 0 0 10 0\n",
                           s, 32768 + s % 30000, s, 100000 + s);  // remote 1.x.y.z
    }
    const int processes = descriptors / DESCRIPTORS_PER_PROCESS;
    const int sockets_per_process = sockets / processes;
    for (int p = 0; p < processes; ++p) {
      const auto dir = proc / std::to_string(1000 + p);
      std::filesystem::create_directories(dir / "fd");
      std::ofstream(dir / "comm") << "worker" << p << '\n';
      for (int f = 0; f < DESCRIPTORS_PER_PROCESS; ++f) {
        // Sockets at the end of each descriptor table, as long-running servers have them.
        const int s = f - (DESCRIPTORS_PER_PROCESS - sockets_per_process);
        const std::string target = s >= 0 ? fmt::format("socket:[{}]", 100000 + p * sockets_per_process + s)
                                           : fmt::format("/var/lib/data/file{}", f);
        std::filesystem::create_symlink(target, dir / "fd" / std::to_string(f));
      }
    }
  }
  ~GeneratedProc() {
    std::error_code ec;
    std::filesystem::remove_all(m_base, ec);
  }
  Root root() const { return Root(m_base); }

 private:
  std::filesystem::path m_base;
};

const GeneratedProc& tree(int sockets, int descriptors) {
  static std::map<std::pair<int, int>, std::unique_ptr<GeneratedProc>> trees;
  auto& slot = trees[{sockets, descriptors}];
  if (!slot) slot = std::make_unique<GeneratedProc>(sockets, descriptors);
  return *slot;
}

void run(benchmark::State& state, OwnerLookup lookup) {
  const int sockets = static_cast<int>(state.range(0));
  const GeneratedProc& proc = tree(sockets, static_cast<int>(state.range(1)));
  DiscoverySettings settings;
  settings.container_support = false;
  for (auto _ : state) {
    const auto found = discover_connections(proc.root(), settings, lookup);
    if (found.size() != static_cast<std::size_t>(sockets) || !found.back().process) {
      state.SkipWithError("discovery missed connections or owners");
      break;
    }
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["sockets"] = sockets;
  state.counters["descriptors"] = static_cast<double>(state.range(1));
}

void BM_DiscoveryIndexed(benchmark::State& state) { run(state, OwnerLookup::Indexed); }
void BM_DiscoveryPerConnection(benchmark::State& state) { run(state, OwnerLookup::PerConnection); }

BENCHMARK(BM_DiscoveryIndexed)->Args({500, 5000})->Args({1000, 10000})->Args({5000, 50000})
    ->Unit(benchmark::kMillisecond);
// One walk per connection grows with sockets x descriptors: the full size would take
// minutes per iteration, so it is measured on the smaller trees only.
BENCHMARK(BM_DiscoveryPerConnection)->Args({500, 5000})->Args({1000, 10000})
    ->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace quellis
