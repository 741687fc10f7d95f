// Connection discovery over a generated /proc: one walk of the process table indexing
// socket inodes, against one walk per connection. Sizes are (sockets, descriptors); the
// sockets are spread evenly over 100-descriptor processes, so the last one found sits near
// the end of the listing.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "egress/connection_discovery.hpp"
#include "egress/socket_owner.hpp"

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
  std::filesystem::path proc() const { return m_base / "proc"; }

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

// What the kernel alone charges for the same tree: list every process's descriptors and
// read each link once, with nothing parsed or kept. No discovery can do less, so this is
// the floor the indexed figure is compared with.
void BM_ReadlinkFloor(benchmark::State& state) {
  const GeneratedProc& proc = tree(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const std::string proc_dir = proc.proc().string();
  std::size_t links = 0;
  for (auto _ : state) {
    links = 0;
    DIR* top = ::opendir(proc_dir.c_str());
    while (const dirent* p = ::readdir(top)) {
      if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
      const int fd = ::openat(::dirfd(top), fmt::format("{}/fd", p->d_name).c_str(), O_RDONLY | O_DIRECTORY);
      if (fd < 0) continue;
      DIR* fds = ::fdopendir(fd);
      char buf[256];
      while (const dirent* f = ::readdir(fds)) {
        if (f->d_name[0] == '.') continue;
        links += ::readlinkat(::dirfd(fds), f->d_name, buf, sizeof buf) > 0 ? 1 : 0;
      }
      ::closedir(fds);
    }
    ::closedir(top);
  }
  if (links != static_cast<std::size_t>(state.range(1))) state.SkipWithError("floor walk missed links");
  state.counters["descriptors"] = static_cast<double>(links);
}

// The index on the real kernel's /proc: child processes of 10,000 descriptors each (the
// descriptor limit here may be as low as 20,000) hold `sockets` sockets among `descriptors`
// descriptors, sockets last in each table as in the generated tree, the rest duplicates of
// /dev/null. Their owners are looked up in one walk of the real process table.
class DescriptorHolders {
 public:
  static constexpr int PER_PROCESS = 10'000;

  DescriptorHolders(int sockets, int descriptors) {
    const int processes = descriptors / PER_PROCESS;
    for (int p = 0; p < processes; ++p) {
      int report[2];
      int hold[2];
      if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) std::abort();
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(report[0]);
        ::close(hold[1]);
        // An earlier holder's end of its pipe must not stay open here, or it never sees EOF.
        for (const auto& child : m_children) ::close(child.second);
        hold_descriptors(sockets / processes, report[1]);
        char byte;
        while (::read(hold[0], &byte, 1) > 0) {
        }
        ::_exit(0);
      }
      ::close(report[1]);
      ::close(hold[0]);
      m_children.push_back({pid, hold[1]});
      std::string text;
      char buf[4096];
      for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
      ::close(report[0]);
      for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        m_inodes.push_back(text.substr(at, end - at));
      }
    }
  }
  ~DescriptorHolders() {
    for (const auto& [pid, hold] : m_children) {
      ::close(hold);
      ::waitpid(pid, nullptr, 0);
    }
  }
  const std::vector<std::string>& inodes() const { return m_inodes; }

 private:
  static void hold_descriptors(int sockets, int report) {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    int open_now = 0;
    for (int fd = 0; fd < 64; ++fd) open_now += ::fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
    for (int i = open_now; i < PER_PROCESS - sockets; ++i) ::fcntl(null_fd, F_DUPFD, 0);
    std::string text;
    for (int i = 0; i < sockets; ++i) {
      struct stat st {};
      ::fstat(::socket(AF_INET, SOCK_DGRAM, 0), &st);
      text += std::to_string(st.st_ino) + "\n";
    }
    [[maybe_unused]] const ssize_t written = ::write(report, text.data(), text.size());
    ::close(report);
  }

  std::vector<std::pair<pid_t, int>> m_children;
  std::vector<std::string> m_inodes;
};

void BM_IndexRealProc(benchmark::State& state) {
  const auto sockets = static_cast<int>(state.range(0));
  const DescriptorHolders holders(sockets, static_cast<int>(state.range(1)));
  const std::vector<std::string_view> wanted(holders.inodes().begin(), holders.inodes().end());
  if (wanted.size() != static_cast<std::size_t>(sockets)) {
    state.SkipWithError("the holders could not open their descriptors");
    return;
  }
  DiscoverySettings settings;
  settings.container_support = false;
  for (auto _ : state) {
    const auto owners = find_socket_owners(Root("/"), wanted, settings);
    if (owners.size() != wanted.size()) {
      state.SkipWithError("the walk missed sockets");
      break;
    }
    benchmark::DoNotOptimize(owners.size());
  }
  state.counters["sockets"] = sockets;
  state.counters["descriptors"] = static_cast<double>(state.range(1));
}

void BM_DiscoveryIndexed(benchmark::State& state) { run(state, OwnerLookup::Indexed); }
void BM_DiscoveryPerConnection(benchmark::State& state) { run(state, OwnerLookup::PerConnection); }

BENCHMARK(BM_DiscoveryIndexed)->Args({500, 5000})->Args({1000, 10000})->Args({5000, 50000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadlinkFloor)->Args({5000, 50000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexRealProc)->Args({5000, 50000})->Unit(benchmark::kMillisecond);
// One walk per connection grows with sockets x descriptors: the full size would take
// minutes per iteration, so it is measured on the smaller trees only.
BENCHMARK(BM_DiscoveryPerConnection)->Args({500, 5000})->Args({1000, 10000})
    ->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace quellis
