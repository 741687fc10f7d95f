// Connection discovery over a generated /proc: one walk of the process table indexing
// socket inodes, against one walk per connection, and the owner cache kept between checks
// (its first discovery, and steady state with 1% of the sockets new). Sizes are (sockets,
// descriptors); the sockets are spread evenly over 100-descriptor processes, so the last
// one found sits near the end of the listing. The same on the real /proc, with child
// processes holding the descriptors.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "egress/connection_discovery.hpp"
#include "egress/socket_owner.hpp"
#include "egress/socket_owner_cache.hpp"

namespace quellis {
namespace {

constexpr int DESCRIPTORS_PER_PROCESS = 100;

class GeneratedProc {
 public:
  GeneratedProc(int sockets, int descriptors)
      : m_processes(descriptors / DESCRIPTORS_PER_PROCESS), m_sockets_per_process(sockets / m_processes) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quellis-egress-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    m_base = tmpl;
    std::filesystem::create_directories(proc() / "net");
    for (int s = 0; s < sockets; ++s) m_inodes.push_back(100000 + s);
    m_next_inode = 100000 + sockets;
    write_table();
    for (int p = 0; p < m_processes; ++p) {
      std::vector<long> held;
      for (int s = 0; s < m_sockets_per_process; ++s) held.push_back(m_inodes[p * m_sockets_per_process + s]);
      add_process(1000 + p, held);
    }
  }
  ~GeneratedProc() {
    std::error_code ec;
    std::filesystem::remove_all(m_base, ec);
  }
  Root root() const { return Root(m_base); }
  std::filesystem::path proc() const { return m_base / "proc"; }
  int processes() const { return m_processes; }
  long fresh_inode() { return m_next_inode++; }

  /// The table: the tree's own sockets, then `extra`.
  void write_table(const std::vector<long>& extra = {}) const {
    std::ofstream table(proc() / "net" / "tcp");
    table << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    int s = 0;
    const auto line = [&](long inode) {
      table << fmt::format("{:4}: 0200000A:{:04X} {:06X}01:01BB 01 00000000:00000000 00:00000000 "
                           "00000000     0        0 {} 1 0000000000000000 100 0 0 10 0\n",
                           s, 32768 + s % 30000, s, inode);  // remote 1.x.y.z
      ++s;
    };
    for (const long inode : m_inodes) line(inode);
    for (const long inode : extra) line(inode);
  }

  /// A process of DESCRIPTORS_PER_PROCESS descriptors holding `sockets` last, as
  /// long-running servers have them.
  void add_process(int pid, const std::vector<long>& sockets) const {
    const auto dir = proc() / std::to_string(pid);
    std::filesystem::create_directories(dir / "fd");
    std::ofstream(dir / "comm") << "worker" << pid << '\n';
    std::ofstream(dir / "stat") << pid << " (worker" << pid
                                << ") S 1 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 " << 5000 + pid << " 0 0\n";
    const int files = DESCRIPTORS_PER_PROCESS - static_cast<int>(sockets.size());
    for (int f = 0; f < DESCRIPTORS_PER_PROCESS; ++f) {
      set_link(pid, f, f < files ? file_target(f) : socket_target(sockets[static_cast<std::size_t>(f - files)]));
    }
  }
  void remove_process(int pid) const { std::filesystem::remove_all(proc() / std::to_string(pid)); }

  /// Gives the tree's socket `s` a new inode, in the same descriptor.
  void replace_socket(int s) {
    const long inode = fresh_inode();
    m_inodes[static_cast<std::size_t>(s)] = inode;
    const int files = DESCRIPTORS_PER_PROCESS - m_sockets_per_process;
    set_link(1000 + s / m_sockets_per_process, files + s % m_sockets_per_process, socket_target(inode));
  }

  void set_link(int pid, int fd, const std::string& target) const {
    const auto at = proc() / std::to_string(pid) / "fd" / std::to_string(fd);
    std::error_code ec;
    std::filesystem::remove(at, ec);
    std::filesystem::create_symlink(target, at);
  }
  static std::string socket_target(long inode) { return fmt::format("socket:[{}]", inode); }
  static std::string file_target(int f) { return fmt::format("/var/lib/data/file{}", f); }

 private:
  std::filesystem::path m_base;
  int m_processes;
  int m_sockets_per_process;
  std::vector<long> m_inodes;
  long m_next_inode = 0;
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

// List every process's descriptors under `proc_dir` and read each link once, with nothing
// parsed or kept; returns the links read.
std::size_t read_every_link(const std::string& proc_dir) {
  std::size_t links = 0;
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
  return links;
}

// What the kernel alone charges for the same tree: list every process's descriptors and
// read each link once. No discovery that must look at every descriptor can do less, so
// this is the floor a first discovery is compared with.
void BM_ReadlinkFloor(benchmark::State& state) {
  const GeneratedProc& proc = tree(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const std::string proc_dir = proc.proc().string();
  std::size_t links = 0;
  for (auto _ : state) {
    links = read_every_link(proc_dir);
  }
  if (links != static_cast<std::size_t>(state.range(1))) state.SkipWithError("floor walk missed links");
  state.counters["descriptors"] = static_cast<double>(links);
}

void report_stats(benchmark::State& state, const OwnerCacheStats& stats) {
  state.counters["links_read"] = static_cast<double>(stats.links_read);
  state.counters["processes_walked"] = static_cast<double>(stats.processes_walked);
}

bool all_owned(const std::vector<Connection>& found, std::size_t want) {
  return found.size() == want &&
         std::all_of(found.begin(), found.end(), [](const Connection& c) { return c.process.has_value(); });
}

double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// A cache's first discovery: everything unknown, one walk of the whole tree (the last
// socket sits near the end of the listing), plus the start time of each owner. On a shared
// machine the floor measured in another run drifts by more than the margin being checked,
// so it is also measured (untimed) next to each discovery: floor_ms and first_ms are thread
// CPU times, ratio is first_ms over floor_ms.
void BM_CacheFirstDiscovery(benchmark::State& state) {
  const int sockets = static_cast<int>(state.range(0));
  const GeneratedProc& proc = tree(sockets, static_cast<int>(state.range(1)));
  const std::string proc_dir = proc.proc().string();
  DiscoverySettings settings;
  settings.container_support = false;
  OwnerCacheStats stats;
  double floor_ms = 0, first_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const double floor_start = thread_cpu_ms();
    benchmark::DoNotOptimize(read_every_link(proc_dir));
    floor_ms += thread_cpu_ms() - floor_start;
    state.ResumeTiming();
    const double first_start = thread_cpu_ms();
    SocketOwnerCache cache;
    const auto found = discover_connections(proc.root(), settings, cache);
    first_ms += thread_cpu_ms() - first_start;
    if (!all_owned(found, static_cast<std::size_t>(sockets))) {
      state.SkipWithError("discovery missed connections or owners");
      break;
    }
    stats = cache.last_stats();
  }
  report_stats(state, stats);
  const double n = static_cast<double>(state.iterations());
  state.counters["floor_ms"] = floor_ms / n;
  state.counters["first_ms"] = first_ms / n;
  state.counters["ratio"] = first_ms / floor_ms;
}

// How 1% of the sockets are new at each check.
enum class Churn {
  // Connections closed and opened again by the same processes: each new socket takes the
  // lowest free descriptor, the one the closed socket left.
  InPlace,
  // A process that was not there at the last check holds the new sockets.
  NewProcess,
  // The worst case: new sockets in descriptors that held files, in processes other than
  // those whose sockets closed, spread over the whole listing. Only a walk finds them.
  OtherProcessesFiles,
};

// Steady state: the cache has seen the tree; before each timed discovery (untimed) 1% of
// the sockets leave and as many new ones appear as `churn` says.
void BM_CacheSteadyState(benchmark::State& state, Churn churn) {
  constexpr int SOCKETS = 5000;
  constexpr int DESCRIPTORS = 50000;
  constexpr int NEW = SOCKETS / 100;
  GeneratedProc proc(SOCKETS, DESCRIPTORS);
  DiscoverySettings settings;
  settings.container_support = false;
  SocketOwnerCache cache;
  discover_connections(proc.root(), settings, cache);
  std::vector<long> extra;
  std::vector<std::pair<int, int>> converted;  // (pid, fd) holding an extra socket
  int round = 0;
  OwnerCacheStats stats;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    switch (churn) {
      case Churn::InPlace:
        for (int i = 0; i < NEW; ++i) proc.replace_socket((i * (SOCKETS / NEW) + round * 7) % SOCKETS);
        break;
      case Churn::NewProcess:
        proc.remove_process(900000 + round - 1);
        extra.clear();
        for (int i = 0; i < NEW; ++i) extra.push_back(proc.fresh_inode());
        proc.add_process(900000 + round, extra);
        break;
      case Churn::OtherProcessesFiles: {
        for (const auto& [pid, fd] : converted) proc.set_link(pid, fd, GeneratedProc::file_target(fd));
        converted.clear();
        extra.clear();
        // Alternate between two disjoint sets of processes, spread over the listing.
        const int step = proc.processes() / NEW;
        for (int i = 0; i < NEW; ++i) {
          const int pid = 1000 + i * step + (round % 2) * (step / 2);
          const int fd = round % 80;
          extra.push_back(proc.fresh_inode());
          proc.set_link(pid, fd, GeneratedProc::socket_target(extra.back()));
          converted.emplace_back(pid, fd);
        }
        break;
      }
    }
    proc.write_table(extra);
    state.ResumeTiming();
    const auto found = discover_connections(proc.root(), settings, cache);
    if (!all_owned(found, SOCKETS + extra.size())) {
      state.SkipWithError("discovery missed connections or owners");
      break;
    }
    stats = cache.last_stats();
  }
  report_stats(state, stats);
  state.counters["found_by_walk"] = static_cast<double>(stats.found_by_walk);
}

// The index on the real kernel's /proc: child processes of 10,000 descriptors each (the
// descriptor limit here may be as low as 20,000) hold `sockets` sockets among `descriptors`
// descriptors, sockets last in each table as in the generated tree, the rest duplicates of
// /dev/null. Their owners are looked up in one walk of the real process table. On command
// each child closes some of its sockets and opens as many new ones, which take the freed
// descriptors.
class DescriptorHolders {
 public:
  static constexpr int PER_PROCESS = 10'000;

  DescriptorHolders(int sockets, int descriptors) {
    const int processes = descriptors / PER_PROCESS;
    for (int p = 0; p < processes; ++p) {
      int report[2];
      int command[2];
      if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(command, O_CLOEXEC) != 0) std::abort();
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(report[0]);
        ::close(command[1]);
        // An earlier holder's ends of its pipes must not stay open here, or it never sees EOF.
        for (const Child& child : m_children) {
          ::close(child.command);
          ::close(child.report);
        }
        hold_descriptors(sockets / processes, command[0], report[1]);
        ::_exit(0);
      }
      ::close(report[1]);
      ::close(command[0]);
      m_children.push_back({pid, command[1], report[0], {}});
      read_inodes(m_children.back());
    }
  }
  ~DescriptorHolders() {
    for (const Child& child : m_children) {
      ::close(child.command);
      ::close(child.report);
      ::waitpid(child.pid, nullptr, 0);
    }
  }
  /// Every child replaces `count` of its sockets (together), the next ones in turn.
  void replace(int count) {
    const char n = static_cast<char>(count / static_cast<int>(m_children.size()));
    for (Child& child : m_children) {
      if (::write(child.command, &n, 1) != 1) std::abort();
    }
    for (Child& child : m_children) read_inodes(child);
  }
  std::vector<std::string> inodes() const {
    std::vector<std::string> out;
    for (const Child& child : m_children) out.insert(out.end(), child.inodes.begin(), child.inodes.end());
    return out;
  }

 private:
  struct Child {
    pid_t pid;
    int command;
    int report;
    std::vector<std::string> inodes;
  };

  // The child's report: one inode a line, then "end".
  static void read_inodes(Child& child) {
    std::string text;
    char buf[4096];
    while (!text.ends_with("end\n")) {
      const ssize_t n = ::read(child.report, buf, sizeof buf);
      if (n <= 0) std::abort();
      text.append(buf, static_cast<std::size_t>(n));
    }
    child.inodes.clear();
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      if (text.compare(at, end - at, "end") != 0) child.inodes.push_back(text.substr(at, end - at));
    }
  }

  static void report_sockets(const std::vector<int>& fds, int report) {
    std::string text;
    for (const int fd : fds) {
      struct stat st {};
      ::fstat(fd, &st);
      text += std::to_string(st.st_ino) + "\n";
    }
    text += "end\n";
    [[maybe_unused]] const ssize_t written = ::write(report, text.data(), text.size());
  }

  static void hold_descriptors(int sockets, int command, int report) {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    int open_now = 0;
    for (int fd = 0; fd < 64; ++fd) open_now += ::fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
    for (int i = open_now; i < PER_PROCESS - sockets; ++i) ::fcntl(null_fd, F_DUPFD, 0);
    std::vector<int> fds;
    for (int i = 0; i < sockets; ++i) fds.push_back(::socket(AF_INET, SOCK_DGRAM, 0));
    report_sockets(fds, report);
    std::size_t next = 0;
    char n = 0;
    while (::read(command, &n, 1) == 1) {
      for (int i = 0; i < n; ++i, next = (next + 1) % fds.size()) {
        ::close(fds[next]);
        fds[next] = ::socket(AF_INET, SOCK_DGRAM, 0);  // the lowest free descriptor: the same
      }
      report_sockets(fds, report);
    }
  }

  std::vector<Child> m_children;
};

std::vector<std::string_view> views(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

void BM_IndexRealProc(benchmark::State& state) {
  const auto sockets = static_cast<int>(state.range(0));
  const DescriptorHolders holders(sockets, static_cast<int>(state.range(1)));
  const std::vector<std::string> inodes = holders.inodes();
  const std::vector<std::string_view> wanted = views(inodes);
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

// The real /proc's readlink floor with the holders present: every descriptor of every
// process on the host (the holders' and whatever else runs here) read once.
void BM_ReadlinkFloorRealProc(benchmark::State& state) {
  const DescriptorHolders holders(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::size_t links = 0;
  for (auto _ : state) {
    links = read_every_link("/proc");
  }
  state.counters["links_read"] = static_cast<double>(links);
}

// A cache's first discovery on the real /proc, then (SteadyStateRealProc) later ones with
// 1% of the holders' sockets replaced in place before each. Other processes on the host
// come and go (their descriptors too), so the floor is measured (untimed) next to each
// discovery, and the two are compared per link read: floor_ms and first_ms are thread CPU
// times, ratio_per_link is first discovery cost per link over the floor's.
void BM_CacheFirstDiscoveryRealProc(benchmark::State& state) {
  const DescriptorHolders holders(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const std::vector<std::string> inodes = holders.inodes();
  const std::vector<std::string_view> wanted = views(inodes);
  DiscoverySettings settings;
  settings.container_support = false;
  OwnerCacheStats stats;
  double floor_ms = 0, first_ms = 0, floor_links = 0, first_links = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const double floor_start = thread_cpu_ms();
    floor_links += static_cast<double>(read_every_link("/proc"));
    floor_ms += thread_cpu_ms() - floor_start;
    state.ResumeTiming();
    const double first_start = thread_cpu_ms();
    SocketOwnerCache cache;
    if (cache.owners(Root("/"), wanted, settings).size() != wanted.size()) {
      state.SkipWithError("the walk missed sockets");
      break;
    }
    first_ms += thread_cpu_ms() - first_start;
    stats = cache.last_stats();
    first_links += static_cast<double>(stats.links_read);
  }
  report_stats(state, stats);
  const double n = static_cast<double>(state.iterations());
  state.counters["floor_ms"] = floor_ms / n;
  state.counters["floor_links"] = floor_links / n;
  state.counters["first_ms"] = first_ms / n;
  state.counters["ratio_per_link"] = (first_ms / first_links) / (floor_ms / floor_links);
}

void BM_CacheSteadyStateRealProc(benchmark::State& state) {
  const int sockets = static_cast<int>(state.range(0));
  DescriptorHolders holders(sockets, static_cast<int>(state.range(1)));
  DiscoverySettings settings;
  settings.container_support = false;
  SocketOwnerCache cache;
  std::vector<std::string> inodes = holders.inodes();
  cache.owners(Root("/"), views(inodes), settings);
  OwnerCacheStats stats;
  for (auto _ : state) {
    state.PauseTiming();
    holders.replace(sockets / 100);
    inodes = holders.inodes();
    const std::vector<std::string_view> wanted = views(inodes);
    state.ResumeTiming();
    if (cache.owners(Root("/"), wanted, settings).size() != wanted.size()) {
      state.SkipWithError("the look-up missed sockets");
      break;
    }
    stats = cache.last_stats();
  }
  report_stats(state, stats);
  state.counters["found_in_vacated"] = static_cast<double>(stats.found_in_vacated);
}

void BM_DiscoveryIndexed(benchmark::State& state) { run(state, OwnerLookup::Indexed); }
void BM_DiscoveryPerConnection(benchmark::State& state) { run(state, OwnerLookup::PerConnection); }

BENCHMARK(BM_DiscoveryIndexed)->Args({500, 5000})->Args({1000, 10000})->Args({5000, 50000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadlinkFloor)->Args({5000, 50000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheFirstDiscovery)->Args({5000, 50000})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CacheSteadyState, in_place, Churn::InPlace)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CacheSteadyState, new_process, Churn::NewProcess)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CacheSteadyState, other_processes_files, Churn::OtherProcessesFiles)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexRealProc)->Args({5000, 50000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadlinkFloorRealProc)->Args({5000, 50000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheFirstDiscoveryRealProc)->Args({5000, 50000})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheSteadyStateRealProc)->Args({5000, 50000})->Unit(benchmark::kMillisecond);
// One walk per connection grows with sockets x descriptors: the full size would take
// minutes per iteration, so it is measured on the smaller trees only.
BENCHMARK(BM_DiscoveryPerConnection)->Args({500, 5000})->Args({1000, 10000})
    ->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace quellis
