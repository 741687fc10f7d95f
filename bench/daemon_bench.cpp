// End-to-end throughput of the daemon's file path: lines appended to a configured collector
// file, read by the main loop's polling and run through the whole pipeline (classification,
// allowlist and block gates, rule evaluation, actuation in observe mode), until every
// appended byte is processed. Reports lines per second and the peak resident set size, and
// the resident set growth over the run to show that memory stays flat.
//
// The lines are real traffic read in place from the shared corpora (OpenSSH brute-force
// logs and an Apache access log) when they are present, else a synthetic mix. A second
// benchmark feeds generated authentication lines from ever new addresses, so that nearly
// every event goes the whole way (baseline, rules) instead of stopping at a block.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/log.hpp"
#include "daemon/daemon.hpp"
#include "daemon/monotonic_clock.hpp"

namespace quellis {
namespace {

std::filesystem::path corpora_dir() {
  const char* dir = std::getenv("QUELLIS_CORPORA");
  return dir != nullptr ? dir : "/work/shared/corpora";
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// One block of text that mixes authentication and web lines as a busy host writes them.
std::string corpus_block() {
  std::vector<std::string> auth = read_lines(corpora_dir() / "loghub-openssh/OpenSSH_2k.log");
  std::vector<std::string> web = read_lines(corpora_dir() / "elastic-examples-apache/apache_logs");
  if (auth.empty()) {
    for (int i = 0; i < 2000; ++i) {
      auth.push_back(i % 4 == 0 ? "Dec 10 06:55:48 host sshd[24200]: Failed password for root from 203.0.113." +
                                      std::to_string(i % 200) + " port 22 ssh2"
                                : "Dec 10 06:55:48 host sshd[24200]: Connection closed by 192.0.2.1 [preauth]");
    }
  }
  if (web.empty()) {
    for (int i = 0; i < 2000; ++i) {
      web.push_back("198.51.100." + std::to_string(i % 250) +
                    " - - [17/May/2015:10:05:03 +0000] \"GET /presentations/logstash HTTP/1.1\" 200 203023");
    }
  }
  std::string block;
  const std::size_t n = std::max(auth.size(), web.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i < auth.size()) block += auth[i] + "\n";
    if (i < web.size()) block += web[i] + "\n";
  }
  return block;
}

std::size_t count_lines(std::string_view text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

long current_rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A daemon on a private root whose one configured collector is the file the benchmark
// appends to, with the shipped rules, started up to the point where the main loop would
// begin (rules and allowlist loaded, the file's current end recorded).
class BenchDaemon {
 public:
  BenchDaemon() {
    char tmpl[] = "/tmp/quellis-bench-XXXXXX";
    m_root = ::mkdtemp(tmpl);
    std::filesystem::create_directories(m_root / "var/lib/quellis");
    std::filesystem::create_directories(m_root / "var/log/quellis");
    m_file = m_root / "var/log/mixed.log";
    std::ofstream(m_file).flush();
    std::ofstream(m_root / "config.yaml")
        << "mode: observe\n"
        << "paths:\n  allowlist: " << (m_root / "allowlist").string() << "\n"
        << "  rules: " << (std::filesystem::path(QUELLIS_SOURCE_DIR) / "packaging/rules.d").string() << "\n"
        << "collectors:\n  - path: " << m_file.string() << "\n    source_type: auth\n"
        << "audit:\n  path: " << (m_root / "var/log/quellis/audit.log").string() << "\n"
        << "safety:\n  max_blocks_per_minute: 1000000\n"
        << "syslog: {mode: none}\n";
    const Root root(m_root);
    Config config = load_config(m_root / "config.yaml", root).value();
    m_daemon = std::make_unique<Daemon>(std::move(config), "config", m_root / "config.yaml",
                                        DaemonEnv{root, m_clock, m_monotonic, m_runner, {}, {}});
    load_rules(*m_daemon);
    m_daemon->allowlist.load_allowlist();
    m_daemon->ingest->start();
    m_fd = ::open(m_file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  ~BenchDaemon() {
    ::close(m_fd);
    m_daemon.reset();
    std::error_code ec;
    std::filesystem::remove_all(m_root, ec);
  }

  void append(std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(m_fd, text.data() + done, text.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
  }

  /// Polls until every appended byte has been read and processed.
  void drain() {
    const auto size = std::filesystem::file_size(m_file);
    Daemon& d = *m_daemon;
    while (d.ingest->file_positions().front().offset < size) {
      d.ingest->take_lines([&](std::string_view line, std::string_view label) { process_line(d, line, label); });
    }
  }

  std::size_t blocks() const { return m_daemon->actuator.blocks().count(); }
  bool baseline_on() const { return m_daemon->baseline != nullptr; }

 private:
  std::filesystem::path m_root;
  std::filesystem::path m_file;
  SystemClock m_clock;
  SteadyClock m_monotonic;
  RecordingCommandRunner m_runner;  // the firewall is never run for real here
  std::unique_ptr<Daemon> m_daemon;
  int m_fd = -1;
};

std::ostringstream& silent_log() {
  static std::ostringstream sink;
  return sink;
}

// Appends `range(0)` lines per iteration (the corpus block repeated) and processes them.
// Timing covers both the append and the processing, as a writer and the daemon would.
void BM_AppendedLinesUntilProcessed(benchmark::State& state) {
  log::init_logging(&silent_log());
  const std::string block = corpus_block();
  const std::size_t block_lines = count_lines(block);
  // The batch is the block written several times, so the benchmark's own memory stays one
  // block and the resident set size shows the daemon's.
  const std::size_t repeats = std::max<std::size_t>(1, static_cast<std::size_t>(state.range(0)) / block_lines);
  const std::size_t batch_lines = repeats * block_lines;
  auto append_batch = [&](BenchDaemon& d) {
    for (std::size_t i = 0; i < repeats; ++i) d.append(block);
  };

  BenchDaemon daemon;
  // One warm-up batch: the hit table, the block table and the allocator settle.
  append_batch(daemon);
  daemon.drain();
  const long rss_after_warmup = current_rss_kib();

  for (auto _ : state) {
    append_batch(daemon);
    daemon.drain();
    silent_log().str("");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch_lines));
  state.counters["lines_per_batch"] = static_cast<double>(batch_lines);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
  state.counters["rss_growth_MiB"] = static_cast<double>(current_rss_kib() - rss_after_warmup) / 1024.0;
  state.counters["blocks"] = static_cast<double>(daemon.blocks());
  log::init_logging(nullptr);
}

// A public-looking IPv4 address per index, outside the private, loopback and documentation
// ranges, so that no allowlist or local-address rule drops it.
void append_address(std::string& out, std::uint64_t index) {
  out += std::to_string(11 + (index >> 24) % 89);
  out += '.';
  out += std::to_string((index >> 16) & 0xff);
  out += '.';
  out += std::to_string((index >> 8) & 0xff);
  out += '.';
  out += std::to_string(index & 0xff);
}

// `count` sshd lines starting at global line `first`. Every ten lines come from one new
// address: four failed passwords and one invalid user (below both block thresholds), a
// password and a public-key login, a closed connection and a disconnect (no event) and a
// session opening (a local event); one address in 2,000 is a brute forcer whose ten lines
// are all failures, so it is blocked (15 blocks per 300,000 lines) and its later lines stop
// at the block gate.
std::string generated_auth_lines(std::uint64_t first, std::size_t count) {
  std::string out;
  out.reserve(count * 96);
  for (std::uint64_t n = first; n < first + count; ++n) {
    const std::uint64_t source = n / 10;
    const bool brute = source % 2000 == 7;
    out += "Dec 10 06:55:48 host sshd[";
    out += std::to_string(20000 + n % 9000);
    out += "]: ";
    switch (brute ? 0 : n % 10) {
      case 0:
      case 1:
        out += "Failed password for root from ";
        break;
      case 2:
        out += "Accepted password for alice from ";
        break;
      case 3:
        out += "Invalid user oracle from ";
        break;
      case 4:
        out += "Accepted publickey for deploy from ";
        break;
      case 5:
        out += "Connection closed by ";
        break;
      case 6:
        out += "Received disconnect from ";
        break;
      case 7:
        out += "pam_unix(sshd:session): session opened for user deploy(uid=1000) by (uid=0)\n";
        continue;
      default:
        out += "Failed password for admin from ";
        break;
    }
    append_address(out, source);
    out += " port ";
    out += std::to_string(30000 + n % 30000);
    out += n % 10 == 5 && !brute ? " [preauth]\n" : " ssh2\n";
  }
  return out;
}

// 300,000 generated sshd lines per iteration through the polled file, observe mode, the
// shipped block rules and the baseline on. Generating the text is not timed; appending it
// is, as in the benchmark above.
void BM_GeneratedAuthLines(benchmark::State& state) {
  log::init_logging(&silent_log());
  const auto batch_lines = static_cast<std::size_t>(state.range(0));
  BenchDaemon daemon;
  if (!daemon.baseline_on()) {
    state.SkipWithError("the baseline is off");
    return;
  }
  std::uint64_t next = 0;
  // Warm-up: the tables and the allocator settle.
  daemon.append(generated_auth_lines(next, batch_lines));
  next += batch_lines;
  daemon.drain();
  const std::size_t blocks_after_warmup = daemon.blocks();
  const long rss_after_warmup = current_rss_kib();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string text = generated_auth_lines(next, batch_lines);
    next += batch_lines;
    state.ResumeTiming();
    daemon.append(text);
    daemon.drain();
    silent_log().str("");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch_lines));
  state.counters["blocks_per_batch"] = static_cast<double>(daemon.blocks() - blocks_after_warmup) /
                                       static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["rss_growth_MiB"] = static_cast<double>(current_rss_kib() - rss_after_warmup) / 1024.0;
  log::init_logging(nullptr);
}

BENCHMARK(BM_GeneratedAuthLines)->Arg(300'000)->MinTime(5.0)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_AppendedLinesUntilProcessed)->Arg(24'000)->Arg(240'000)->MinTime(5.0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quellis
