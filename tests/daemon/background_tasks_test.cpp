// The daemon's periodic work on its worker: egress alerts reach the log and the audit
// through the main loop, a fleet read that does not fit the result queue is read again,
// a fleet block and a local block of one address end as the audit log tells, and a stop
// leaves nothing unsaved. Thread-mode daemons wait for the worker with a deadline between
// passes, never with sleeps.

#include <algorithm>

#include "circuit_breaker/fleet_sync.hpp"
#include "common/time_text.hpp"
#include "daemon_fixture.hpp"

namespace quellis {
namespace {

using test::DaemonFixture;
using test::failed_login;

class BackgroundTasks : public DaemonFixture {
 protected:
  /// A /proc under the root where nginx (a denied program) talks to 1.1.1.1:443.
  void nginx_connects_out() {
    dir.write("proc/net/tcp",
              "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
              "   0: 0200000A:9000 01010101:01BB 01 00000000:00000000 00:00000000 00000000     0        0 11 1 "
              "0000000000000000 100 0 0 10 0\n");
    dir.write("proc/10/comm", "nginx\n");
    std::filesystem::create_directories(path("proc/10/fd"));
    std::filesystem::create_symlink("socket:[11]", path("proc/10/fd/0"));
  }
  void configure_fleet() {
    dir.write("etc/quellis/circuit_breaker.yaml",
              fmt::format("fleet_sync:\n  enabled: true\n  directory: {}\n  import_interval_seconds: 1\n"
                          "  import: true\n",
                          path("fleet").string()));
    std::filesystem::create_directories(path("fleet"));
  }
  void publish(const std::string& ip) {
    dir.write("fleet/" + fleet_file_name(ip),
              nlohmann::json({{"host", "fleet-x"},
                              {"ip", ip},
                              {"permanent", true},
                              {"rule", "multi_host"},
                              {"timestamp", format_rfc3339_utc(TimePoint(test::FIXTURE_START))},
                              {"ttl", -1}})
                  .dump(2));
  }
  /// The firewall calls from the `from`th on that name `ip`, in order, one text each.
  std::vector<std::string> firewall_calls_for(std::string_view ip, std::size_t from) const {
    std::vector<std::string> out;
    const auto all = runner.calls();
    for (std::size_t i = from; i < all.size(); ++i) {
      const auto& argv = all[i];
      const std::string text = fmt::format("{}", fmt::join(argv, " "));
      if (text.find(ip) != std::string::npos) out.push_back(text);
    }
    return out;
  }
};

TEST_F(BackgroundTasks, EgressAlertsFoundOnTheWorkerAreLoggedAndAuditedByTheMainLoop) {
  nginx_connects_out();
  write_config("observe");
  for (const WorkerMode mode : {WorkerMode::Inline, WorkerMode::Thread}) {
    SCOPED_TRACE(mode == WorkerMode::Inline ? "inline" : "thread");
    worker_mode = mode;
    std::filesystem::remove(path("var/log/quellis/audit.log"));
    auto d = make_daemon();
    std::size_t audited_by_pass_301 = 0;
    // The check is due on pass 300 (30 s); the threaded one is taken a pass later.
    ASSERT_EQ(run(*d, 303,
                  [&](int pass) {
                    if (mode == WorkerMode::Thread) wait_for_worker(*d);
                    if (pass == 301) audited_by_pass_301 = audit_records_of("egress_alert").size();
                  }),
              0);
    EXPECT_EQ(audited_by_pass_301, mode == WorkerMode::Inline ? 1u : 0u);
    const auto records = audit_records_of("egress_alert");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["process"], "nginx");
    EXPECT_EQ(records[0]["remote_ip"], "1.1.1.1");
    EXPECT_EQ(records[0]["remote_port"], 443);
    EXPECT_EQ(records[0]["severity"], "critical");
    EXPECT_TRUE(logged("EGRESS VIOLATION: nginx -> 1.1.1.1:443"));
  }
}

TEST_F(BackgroundTasks, AFleetReadThatDoesNotFitTheQueueIsReadAgainAtTheNextImport) {
  nginx_connects_out();
  write_config("observe");
  configure_fleet();
  background_result_capacity = 1;
  auto d = make_daemon();
  bool blocked_at_305 = true;
  // Pass 300 runs the egress check first, whose alert fills the queue; the import of the
  // same pass has no room. The file appears just before, so no earlier import took it.
  ASSERT_EQ(run(*d, 312,
                [&](int pass) {
                  if (pass == 295) publish("198.18.0.1");
                  if (pass == 305) blocked_at_305 = d->actuator.blocks().contains("198.18.0.1");
                }),
            0);
  EXPECT_FALSE(blocked_at_305);
  EXPECT_TRUE(d->actuator.blocks().contains("198.18.0.1"));
  EXPECT_EQ(audit_records_of("egress_alert").size(), 1u);
  EXPECT_TRUE(logged("Fleet import: 1 blocked, 0 upgraded to permanent, 0 left for the next pass"));
}

// Whatever the worker's timing, the block table and the kernel end as the audit log reads:
// a local block then the fleet's upgrade leave a permanent block; a fleet block first makes
// the local lines moot.
TEST_F(BackgroundTasks, AFleetBlockAndALocalBlockOfOneAddressKeepTheOrderTheAuditLogShows) {
  const std::string ip = "203.0.113.7";
  struct Case {
    std::string_view name;
    int lines_before_pass;  // the three failed logins are appended ahead of this pass
    std::vector<std::string_view> audit_order;
  };
  // The first import is started on pass 10 and, threaded, taken on pass 11.
  const Case cases[] = {
      {"local lines well before the import", 5, {"decision", "fleet_import"}},
      // Lines read in the pass that takes the read: the read came first, yet the local block
      // is applied (and audited) first, and the import upgrades it.
      {"local lines between the read and its import", 11, {"decision", "fleet_import"}},
      {"local lines after the import", 15, {"fleet_import"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path("var/log/quellis"));
    std::filesystem::remove_all(path("var/lib/quellis"));
    dir.write("var/lib/quellis/.keep", "");
    std::filesystem::remove_all(path("fleet"));
    write_config("enforce");
    configure_fleet();
    publish(ip);
    worker_mode = WorkerMode::Thread;
    const std::size_t calls_before = runner.calls().size();
    auto d = make_daemon();
    ASSERT_EQ(run(*d, 20,
                  [&](int pass) {
                    wait_for_worker(*d);
                    if (pass == c.lines_before_pass) {
                      for (int i = 0; i < 3; ++i) append("var/log/app-auth.log", failed_login(ip));
                    }
                  }),
              0);

    std::vector<std::string> order;
    for (const auto& r : audit_records()) {
      const std::string type = r.value("type", "");
      const bool names_ip = r.value("ip", "") == ip || (type == "fleet_import" && r.dump().find(ip) != std::string::npos);
      if (names_ip && (type == "decision" || type == "fleet_import")) order.push_back(type);
    }
    EXPECT_EQ(order, std::vector<std::string>(c.audit_order.begin(), c.audit_order.end()));

    // The table and the kernel agree with the last record: permanent, no timeout left.
    const auto expiry = d->actuator.blocks().expiry(ip);
    ASSERT_TRUE(expiry.has_value());
    EXPECT_GT(*expiry, clock.now() + std::chrono::hours(24 * 365));
    // A batch of fleet blocks goes to nft as a script, so only single blocks show the
    // address in their argv: the local block with its timeout, and the upgrade without.
    const auto calls = firewall_calls_for(ip, calls_before);
    const bool local_block = c.audit_order.front() == "decision";
    ASSERT_EQ(calls.size(), local_block ? 2u : 0u);
    if (local_block) {
      EXPECT_NE(calls.front().find("timeout"), std::string::npos) << calls.front();
      EXPECT_EQ(calls.back().find("timeout"), std::string::npos) << calls.back();
    }
  }
}

TEST_F(BackgroundTasks, TheWorkersOwnBlocksWriteIsNotTakenForAnOperatorsUnbanButAnUnbanIs) {
  const std::string ip = "203.0.113.7";
  write_config("enforce");
  worker_mode = WorkerMode::Thread;
  auto d = make_daemon();
  int missing_at = 0;
  ASSERT_EQ(run(*d, 30,
                [&](int pass) {
                  if (pass == 2) {
                    for (int i = 0; i < 3; ++i) append("var/log/app-auth.log", failed_login(ip));
                  }
                  // The worker races the passes here: its write of blocks.json lands whenever.
                  if (pass >= 4 && pass <= 20 && missing_at == 0 && !d->actuator.blocks().contains(ip)) {
                    missing_at = pass;
                  }
                  if (pass == 21) {
                    wait_for_worker(*d);
                    // An operator's `unban`: the file replaced without the address.
                    dir.write("var/lib/quellis/blocks.json.op", R"({"blocks": [], "count": 0, "updated": "x"})");
                    std::filesystem::rename(path("var/lib/quellis/blocks.json.op"), path("var/lib/quellis/blocks.json"));
                  }
                }),
            0);
  EXPECT_EQ(missing_at, 0);
  EXPECT_FALSE(d->actuator.blocks().contains(ip));
  EXPECT_TRUE(logged("UNBLOCKED 203.0.113.7 (removed from blocks.json)"));
}

TEST_F(BackgroundTasks, AStopWaitsForTheWorkerAndSavesTheBaseline) {
  write_config("observe");
  worker_mode = WorkerMode::Thread;
  auto d = make_daemon();
  ASSERT_EQ(run(*d, 3, [&](int) { process_line(*d, "Failed password for root from 203.0.113.5 port 22 ssh2", "auth"); }),
            0);
  // No periodic save was due in 0.3 s; the stop's own save wrote it, and the worker is gone.
  EXPECT_TRUE(std::filesystem::exists(root.state_file("baseline_state.json")));
  EXPECT_FALSE(d->worker->busy(BackgroundTask::BaselineSave));
  EXPECT_TRUE(std::filesystem::exists(runtime_state_path(root)));
}

}  // namespace
}  // namespace quellis
