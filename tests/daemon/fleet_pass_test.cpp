// The fleet import as the running daemon does it: its own budget beside the local block
// limit, one state write per pass, a switch of the import itself, and the switch from
// observing to enforcing.

#include <algorithm>

#include "circuit_breaker/fleet_sync.hpp"
#include "common/fs.hpp"
#include "common/time_text.hpp"
#include "daemon/fleet_pass.hpp"
#include "daemon_fixture.hpp"

namespace quellis {
namespace {

using test::DaemonFixture;
using test::failed_login;

class FleetPass : public DaemonFixture {
 protected:
  void configure_breaker(std::string_view import_line) {
    dir.write("etc/quellis/circuit_breaker.yaml",
              fmt::format("fleet_sync:\n  enabled: true\n  directory: {}\n  import_interval_seconds: 1\n{}",
                          path("fleet").string(), import_line));
  }
  // A valid file another host published ten minutes before the fixture's start.
  void publish(const std::string& ip, std::string_view host = "fleet-x",
               std::chrono::minutes age = std::chrono::minutes(10)) {
    dir.write("fleet/" + fleet_file_name(ip),
              nlohmann::json({{"host", host},
                              {"ip", ip},
                              {"permanent", true},
                              {"rule", "multi_host"},
                              {"timestamp", format_rfc3339_utc(TimePoint(test::FIXTURE_START) - age)},
                              {"ttl", -1}})
                  .dump(2));
  }
  std::size_t count_logged(std::string_view prefix) const {
    const auto lines = log_messages();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.size() > 6 && l.substr(6).starts_with(prefix);
    }));
  }
};

TEST_F(FleetPass, AFloodedDirectoryNeitherStarvesLocalBlocksNorRewritesTheStatePerAddress) {
  write_config("enforce", "safety:\n  max_blocks_per_minute: 100\n");
  configure_breaker("  import: true\n");
  for (int i = 0; i < 1500; ++i) {
    publish(fmt::format("198.18.{}.{}", i / 200, i % 200 + 1));
  }
  auto d = make_daemon();
  std::uint64_t saves_before_attack = 0;
  int blocked_at_pass = 0;
  const int status = run(*d, 35, [&](int pass) {
    // Passes run 100 ms apart: the first import falls on pass 10, the next on pass 20.
    if (pass == 12) {
      saves_before_attack = d->breaker->saves();
      for (int i = 0; i < 3; ++i) append("var/log/app-auth.log", failed_login("203.0.113.7"));
    }
    if (blocked_at_pass == 0 && d->actuator.blocks().contains("203.0.113.7")) blocked_at_pass = pass;
  });
  ASSERT_EQ(status, 0);

  // The local attacker is blocked on the pass that reads its lines, as without a fleet.
  EXPECT_EQ(blocked_at_pass, 13);
  EXPECT_TRUE(logged("BLOCKED 203.0.113.7 by ssh_bruteforce for 3600s (30 minutes, #1)"));
  EXPECT_EQ(count_logged("Rate limit hit"), 0u);
  // 1,000 on the first import pass, the rest on the next; each pass wrote the state once.
  EXPECT_EQ(saves_before_attack, 1u);
  EXPECT_EQ(d->breaker->saves(), 2u);
  EXPECT_TRUE(logged("Fleet import: 1000 blocked, 0 upgraded to permanent, 500 left for the next pass"));
  EXPECT_TRUE(logged("Fleet import: 500 blocked, 0 upgraded to permanent, 0 left for the next pass"));
  EXPECT_EQ(d->actuator.blocks().count(), 1501u);
  EXPECT_EQ(d->breaker->snapshot().imported.size(), 1500u);
  EXPECT_EQ(count_logged("PERMANENT BLOCK 198.18."), 1500u);
  EXPECT_EQ(audit_records_of("fleet_import").size(), 2u);
}

TEST_F(FleetPass, TheImportNeedsItsOwnSwitchAndSaysSoWhenItIsMissing) {
  struct Case {
    std::string_view name, import_line;
    bool imports, warns;
  };
  const Case cases[] = {
      {"absent", "", false, true},
      // A word where a boolean belongs faults the whole file, which is then not used at all.
      {"not a boolean", "  import: \"true\"\n", false, false},
      {"false", "  import: false\n", false, false},
      {"true", "  import: true\n", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_config("observe");
    configure_breaker(c.import_line);
    publish("198.18.0.1");
    const std::size_t warned_before = count_logged("fleet_sync is enabled without 'import: true'");
    auto d = make_daemon();
    ASSERT_EQ(run(*d, 12), 0);
    EXPECT_EQ(d->actuator.blocks().contains("198.18.0.1"), c.imports);
    EXPECT_EQ(count_logged("fleet_sync is enabled without 'import: true': blocks other hosts publish are no "
                           "longer imported (set fleet_sync.import to true in circuit_breaker.yaml to import them)") -
                  warned_before,
              c.warns ? 1u : 0u);
  }
}

TEST_F(FleetPass, HostileFilesAreRefusedByReasonInOneLinePerPassAndABadFileIsNamedOncePerHour) {
  write_config("observe", "safety:\n  ipv6_prefix: 64\n");
  configure_breaker("  import: true\n");
  interface_addresses = {"127.0.0.1", "::1", "192.0.2.2"};
  for (const char* ip : {"0.0.0.0", "::", "127.0.0.53", "255.255.255.255", "fe80::1", "ff02::1", "192.0.2.2",
                         "192.0.2.10", "2001:db8::/32", "2001:db8:7::/64", "198.18.0.1"}) {
    publish(ip);
  }
  dir.write("fleet/198.51.100.9.json", "{\"host\": ");  // damaged
  auto d = make_daemon();
  ASSERT_EQ(run(*d, 35), 0);  // three import passes
  EXPECT_TRUE(logged("Fleet import refused 9 blocks: unspecified=2 (0.0.0.0, ::), loopback=1 (127.0.0.53), "
                     "multicast=1 (ff02::1), broadcast=1 (255.255.255.255), link_local=1 (fe80::1), "
                     "local_interface=1 (192.0.2.2), allowlisted=1 (192.0.2.10), "
                     "network_too_wide=1 (2001:db8::/32)"));
  EXPECT_EQ(count_logged("Fleet import refused"), 1u) << "a refused file is not tried again";
  EXPECT_EQ(count_logged("Fleet import skipped 1 files: malformed_json=1"), 1u);
  EXPECT_TRUE(d->actuator.blocks().contains("198.18.0.1"));
  EXPECT_TRUE(d->actuator.blocks().contains("2001:db8:7::/64"));
  EXPECT_EQ(d->actuator.blocks().count(), 2u);
}

TEST_F(FleetPass, AnOperatorsUnbanOfAnImportedAddressStandsUntilReimport) {
  write_config("observe");
  configure_breaker("  import: true\n");
  publish("198.18.0.1");
  auto d = make_daemon();
  const auto unban = [&] {
    // What `unban` does beside the firewall: blocks.json without the address, and the
    // hold in the breaker's state, written by a breaker of its own.
    ASSERT_TRUE(write_file_atomic(root.state_file("blocks.json"), R"({"blocks": [], "count": 0, "updated": "x"})"));
    CircuitBreaker cli(root, clock);
    const auto held = cli.record_unban("198.18.0.1");
    ASSERT_TRUE(held && held->has_value());
  };
  std::vector<bool> blocked_at;  // after each import pass (passes 10, 20, ...)
  ASSERT_EQ(run(*d, 61, [&](int pass) {
              if (pass % 10 == 1 && pass > 1) blocked_at.push_back(d->actuator.blocks().contains("198.18.0.1"));
              if (pass == 11) unban();
              if (pass == 21) std::filesystem::remove(path("fleet/198.18.0.1.json"));  // gone a moment
              if (pass == 31) publish("198.18.0.1");                                 // back unchanged
              if (pass == 41) publish("198.18.0.1", "fleet-x", std::chrono::minutes(1));  // republished
              if (pass == 51) {
                CircuitBreaker cli(root, clock);
                ASSERT_EQ(cli.reimport("198.18.0.1"), true);
              }
            }),
            0);
  blocked_at.push_back(d->actuator.blocks().contains("198.18.0.1"));
  EXPECT_EQ(blocked_at, (std::vector<bool>{true, false, false, false, false, true}));
}

TEST_F(FleetPass, SwitchingToEnforceAppliesWhatWasDecidedWhileObserving) {
  write_config("observe");
  auto d = make_daemon();
  ASSERT_EQ(run(*d, 3, [&](int pass) {
              if (pass == 1) {
                for (int i = 0; i < 3; ++i) append("var/log/app-auth.log", failed_login("203.0.113.7"));
              }
              if (pass == 2) {
                ASSERT_TRUE(d->actuator.blocks().contains("203.0.113.7"));
                write_config("enforce");
                runner.clear();
                d->reload_requested->store(true);
              }
            }),
            0);
  EXPECT_TRUE(logged("SIGHUP: Mode changed observe -> enforce"));
  EXPECT_TRUE(logged("Switch to enforce: applied 1 blocks to the firewall"));
  const auto calls = runner.calls();
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const std::vector<std::string>& argv) {
    return argv.size() == 3 && argv[0] == "/usr/sbin/nft" && argv[1] == "-f";
  }));
}

}  // namespace
}  // namespace quellis
