// Enforcement at internet scale, against the real kernel in a private network namespace
// (root only; the host's firewall is never touched): 100,000 blocks as set elements.
//   flood_ratio_v4/v6   ping flood (20,000 packets over loopback, from a TEST-NET source on
//                       lo) with 100,000 blocks, relative to the same flood with none
//   add_one_ms          one more block while 100,000 are in place (mean and max of 20)
//   readopt_s           start-up with 100,000 blocks in the kernel: set-up, re-adoption into
//                       the block table (with blocks.json expiries), health check
//   expire_10k_s        the maintenance tick's expiry of 10,000 due blocks: one call on the
//                       main thread, so this is also the longest stall of line processing
// Addresses are 2001:db8::/32 (documentation prefix); no packet is sent to any of them.

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "audit/audit_log.hpp"
#include "common/clock.hpp"
#include "common/command_runner.hpp"
#include "common/log.hpp"
#include "daemon/actuation.hpp"
#include "pipeline/block_table.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int BLOCKS = 100'000;
constexpr int EXPIRING = 10'000;
constexpr int FLOOD_PACKETS = 20'000;

std::string v6_address(int i) { return fmt::format("2001:db8:{:x}:{:x}::1", 1 + i / 65536, i % 65536); }

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

bool run_ok(quellis::CommandRunner& runner, const std::vector<std::string>& argv) {
  auto r = runner.run(argv, 120s);
  return r && r->wait_status == 0;
}

// Seconds for a flood of FLOOD_PACKETS echo requests from `source` to itself.
double flood(quellis::CommandRunner& runner, const std::string& source) {
  const auto t0 = Clock::now();
  if (!run_ok(runner, {"ping", "-q", "-f", "-c", std::to_string(FLOOD_PACKETS), "-I", source, source})) {
    return -1;
  }
  return seconds_since(t0);
}

void BM_FirewallAtScale(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root (private network namespace)");
    return;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    state.SkipWithError("network namespaces unavailable");
    return;
  }
  const std::string backend = state.range(0) == 0 ? "nftables" : "iptables";
  // 10,000 "UNBLOCKED" lines are part of the work, not of the report.
  std::ostringstream log_sink;
  quellis::log::init_logging(&log_sink);
  quellis::SystemCommandRunner runner;
  run_ok(runner, {"ip", "link", "set", "lo", "up"});
  run_ok(runner, {"ip", "addr", "add", "192.0.2.1/32", "dev", "lo"});
  run_ok(runner, {"ip", "-6", "addr", "add", "2001:db8:ffff:ffff::1/128", "dev", "lo", "nodad"});

  char tmpl[] = "/tmp/quellis-fw-bench-XXXXXX";
  const fs::path tree = ::mkdtemp(tmpl);
  const quellis::Root root(tree);
  fs::create_directories(root.state_dir());
  quellis::Firewall fw(runner, backend, "filter", "QUELLIS", quellis::DryRun::No);
  fw.batch_dir = tree;
  if (!fw.setup()) {
    state.SkipWithError("firewall set-up failed");
    return;
  }

  for (auto _ : state) {
    const double empty_v4 = flood(runner, "192.0.2.1");
    const double empty_v6 = flood(runner, "2001:db8:ffff:ffff::1");

    std::vector<quellis::BlockRequest> requests;
    requests.reserve(BLOCKS);
    for (int i = 0; i < BLOCKS; ++i) {
      requests.push_back({v6_address(i), std::chrono::seconds(3600)});
    }
    auto t0 = Clock::now();
    const auto entered = fw.block_all(requests);
    state.counters["fill_100k_s"] = seconds_since(t0);
    if (!entered || *entered != static_cast<std::size_t>(BLOCKS)) {
      state.SkipWithError("filling the sets failed");
      return;
    }

    const double full_v4 = flood(runner, "192.0.2.1");
    const double full_v6 = flood(runner, "2001:db8:ffff:ffff::1");
    state.counters["flood_empty_v4_s"] = empty_v4;
    state.counters["flood_empty_v6_s"] = empty_v6;
    state.counters["flood_ratio_v4"] = full_v4 / empty_v4;
    state.counters["flood_ratio_v6"] = full_v6 / empty_v6;

    double add_total = 0;
    double add_max = 0;
    for (int i = 0; i < 20; ++i) {
      t0 = Clock::now();
      if (!fw.block(fmt::format("2001:db8:ffff:{:x}::1", i), 3600s)) {
        state.SkipWithError("a block failed");
        return;
      }
      const double ms = seconds_since(t0) * 1000.0;
      add_total += ms;
      add_max = std::max(add_max, ms);
    }
    state.counters["add_one_ms"] = add_total / 20;
    state.counters["add_one_max_ms"] = add_max;

    // A restart: the daemon's pieces on a temp root, blocks.json holding every expiry.
    quellis::FakeClock wall(quellis::TimePoint(std::chrono::seconds(1'800'000'000)));
    const quellis::TimePoint now = wall.now();
    quellis::BlockTable recorded;
    for (int i = 0; i < BLOCKS; ++i) {
      recorded.insert(v6_address(i), now + 3600s);
    }
    quellis::save_blocks(recorded, root.state_file("blocks.json"), now);
    auto ledger = quellis::EscalationLedger::load(root);
    quellis::AuditLog audit(root.resolve("/var/log/quellis/audit.log"), root, wall);
    quellis::Allowlist allowlist(root.allowlist_file());
    quellis::PropagationDisabled gate;
    quellis::SafetyConfig safety{};
    quellis::LedgerHistory history(ledger);
    quellis::EventPipeline pipeline(allowlist, history, safety);
    quellis::Actuator actuator(root, fw, audit, allowlist, pipeline, gate);
    t0 = Clock::now();
    const bool healthy = actuator.prepare_firewall(now).has_value();
    state.counters["readopt_s"] = seconds_since(t0);
    state.counters["readopted"] = static_cast<double>(actuator.blocks().count());
    if (!healthy) {
      state.SkipWithError("health check failed after re-adoption");
      return;
    }

    // 10,000 of them fall due at once.
    for (int i = 0; i < EXPIRING; ++i) {
      actuator.blocks().insert(v6_address(i), now - 1s);
    }
    t0 = Clock::now();
    const auto expired = actuator.expire_blocks(now);
    state.counters["expire_10k_s"] = seconds_since(t0);
    state.counters["expired"] = static_cast<double>(expired.size());
    state.counters["left_in_kernel"] = static_cast<double>(fw.list_blocked().size());
    state.SetIterationTime(1);
  }
  std::error_code ec;
  fs::remove_all(tree, ec);
}

BENCHMARK(BM_FirewallAtScale)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
