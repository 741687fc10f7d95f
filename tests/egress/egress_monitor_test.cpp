/*
 * Tests EgressMonitor. judge_connections checks each owned connection against the allow list, then
 * the deny list, then a per-program baseline of learned remote addresses. It returns EgressAlert
 * records and also keeps them in a recent list capped at MAX_EGRESS_ALERTS. load_egress_monitor
 * builds a monitor from the built-in lists, egress.yaml, the baseline JSON and the kernel settings
 * found under a root. check_connections discovers connections and judges them, and learn_snapshot
 * merges the current owners' destinations into the baseline file. Tests also cover the violation
 * log text, the audit record, and how hostile process names are escaped.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "egress/egress_monitor.hpp"
#include "egress/fake_proc.hpp"

namespace quellis {
namespace {

using test::FakeProc;
using test::table_line;

// 2025-03-01T12:00:00Z
const TimePoint NOW = TimePoint{} + std::chrono::seconds(1740830400);
// This is the expected rendering of NOW in an alert: whole seconds with an explicit +00:00 offset.
constexpr std::string_view NOW_TEXT = "2025-03-01T12:00:00+00:00";

// Every test connection uses inode "9", TCP, local port 40000, remote port 443 and no container;
// only the owner and the remote address vary.
Connection conn(std::optional<std::string> process, std::string remote = "1.1.1.1") {
  return {"9", "tcp", std::move(remote), 40000, 443, std::move(process), std::nullopt};
}

// Giving a nonexistent root means nothing is read from disk; the lists come only from the policy
// passed in.
EgressMonitor monitor_with(const EgressPolicy& policy, EgressBaseline baseline = {}) {
  return EgressMonitor(Root("/nonexistent"), DiscoverySettings{}, policy.deny, policy.allow,
                       std::move(baseline));
}

// An empty policy text still gives the built-in lists, with nginx denied and curl allowed. A
// program absent from the baseline raises nothing, but one present with an empty list raises an
// anomaly for any destination. An ownerless connection never raises an alert, and names are
// compared case-sensitively.
TEST(JudgeConnections, AllowThenDenyThenBaseline) {
  struct Case {
    std::string_view name;
    std::string_view policy_yaml;
    EgressBaseline baseline;
    Connection connection;
    std::optional<std::string_view> alert_type;  // none: no alert
  };
  const Case cases[] = {
      {"denied server program", "", {}, conn("nginx"), EGRESS_VIOLATION},
      {"allowed tool", "", {}, conn("curl"), std::nullopt},
      {"no owner", "", {}, conn(std::nullopt), std::nullopt},
      {"program without a baseline entry", "", {}, conn("backupd"), std::nullopt},
      {"empty baseline entry allows nothing", "", {{"backupd", {}}}, conn("backupd"), EGRESS_ANOMALY},
      {"learned destination", "", {{"backupd", {"1.1.1.1"}}}, conn("backupd"), std::nullopt},
      {"unlearned destination", "", {{"backupd", {"1.1.1.1"}}}, conn("backupd", "8.8.8.8"), EGRESS_ANOMALY},
      {"deny before baseline", "", {{"nginx", {"1.1.1.1"}}}, conn("nginx"), EGRESS_VIOLATION},
      {"allow before deny", "allow_egress: [nginx]", {}, conn("nginx"), std::nullopt},
      {"listed in both", "deny_egress: [backupd]\nallow_egress: [backupd]", {{"backupd", {}}},
       conn("backupd"), std::nullopt},
      {"allow before baseline", "", {{"curl", {}}}, conn("curl"), std::nullopt},
      {"names compare exactly", "", {}, conn("Nginx"), std::nullopt},
      {"added deny name", "deny_egress: [backupd]", {}, conn("backupd"), EGRESS_VIOLATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EgressMonitor m = monitor_with(parse_egress_policy(c.policy_yaml), c.baseline);
    const auto alerts = m.judge_connections({c.connection}, NOW);
    if (!c.alert_type) {
      EXPECT_TRUE(alerts.empty());
      continue;
    }
    ASSERT_EQ(alerts.size(), 1u);
    // A violation carries severity "critical" and an anomaly carries "warning". Both take their
    // port from the connection and have no container.
    const bool violation = *c.alert_type == EGRESS_VIOLATION;
    EXPECT_EQ(alerts[0],
              (EgressAlert{std::string(*c.alert_type), violation ? "critical" : "warning",
                           *c.connection.process, c.connection.remote_ip, "tcp",
                           violation ? "Process in deny list opened external connection"
                                     : "Process connected to IP not in baseline",
                           std::string(NOW_TEXT), std::nullopt, 443}));
    // On a fresh monitor, the recent list holds exactly the alerts this pass returned.
    EXPECT_EQ(m.recent_alerts(), alerts);
  }
}

TEST(JudgeConnections, KeepsTheNewestThousandAlerts) {
  // sshd is on the built-in deny list, so each of the 600 connections raises a violation.
  EgressMonitor m = monitor_with(builtin_egress_policy());
  std::vector<Connection> pass;
  for (int i = 0; i < 600; ++i) {
    Connection c = conn("sshd", "203.0.113." + std::to_string(i % 250));
    // Using the index as the remote port lets the assertions below tell which alert survived.
    c.remote_port = static_cast<std::uint16_t>(i);
    pass.push_back(c);
  }
  pass.push_back(conn("curl"));  // not an alert
  EXPECT_EQ(m.judge_connections(pass, NOW).size(), 600u);
  EXPECT_EQ(m.judge_connections(pass, NOW + std::chrono::seconds(30)).size(), 600u);
  // The same connection in successive passes alerts each time: 1200 found, 1000 kept.
  auto kept = m.recent_alerts();
  ASSERT_EQ(kept.size(), MAX_EGRESS_ALERTS);
  // 1200 alerts minus 1000 kept drops the 200 oldest, so the front is the first pass's connection
  // with port 200. The back is the second pass's last one, port 599.
  EXPECT_EQ(kept.front().remote_port, 200);
  EXPECT_EQ(kept.front().timestamp, NOW_TEXT);
  EXPECT_EQ(kept.back().remote_port, 599);
  EXPECT_EQ(kept.back().timestamp, "2025-03-01T12:00:30+00:00");
  // The status reports the number of alerts kept, not the number found.
  EXPECT_EQ(m.egress_status()["recent_alerts"], 1000);

  // Exactly at the boundary: alert 1000 keeps the first, alert 1001 drops it.
  EgressMonitor edge = monitor_with(builtin_egress_policy());
  // Exactly 1000 alerts fill the list, so the first one is still there.
  std::vector<Connection> thousand(1000, conn("sshd"));
  thousand[0].remote_ip = "198.51.100.1";
  edge.judge_connections(thousand, NOW);
  EXPECT_EQ(edge.recent_alerts().front().remote_ip, "198.51.100.1");
  edge.judge_connections({conn("sshd", "198.51.100.2")}, NOW);
  kept = edge.recent_alerts();
  ASSERT_EQ(kept.size(), 1000u);
  EXPECT_EQ(kept.front().remote_ip, "1.1.1.1");
  EXPECT_EQ(kept.back().remote_ip, "198.51.100.2");
}

TEST(EgressAlertRecord, LogTextAndAuditRecord) {
  EgressAlert a{std::string(EGRESS_VIOLATION), "critical", "sshd", "2001:db8::7", "udp",
                "Process in deny list opened external connection", std::string(NOW_TEXT),
                "docker:0123", 53};
  // An IPv6 remote is joined to its port with a plain colon, without brackets.
  EXPECT_EQ(egress_violation_message(a), "EGRESS VIOLATION: sshd -> 2001:db8::7:53");
  // The audit record carries only these six keys: no timestamp, protocol, container or alert type.
  EXPECT_EQ(egress_audit_record(a),
            nlohmann::json::parse(R"({"type":"egress_alert","severity":"critical","process":"sshd",
              "remote_ip":"2001:db8::7","remote_port":53,
              "reason":"Process in deny list opened external connection"})"));
}

class LoadedMonitorTest : public ::testing::Test {
 protected:
  std::string baseline_file() {
    // The path is resolved under the fake root; "<missing>" stands for an absent file.
    auto t = read_file(fake.root().resolve(EGRESS_BASELINE_PATH));
    return t ? *t : "<missing>";
  }
  FakeProc fake;
};

TEST_F(LoadedMonitorTest, BuiltFromFilesAndKernel) {
  {
    const EgressMonitor m = load_egress_monitor(fake.root());
    const nlohmann::json s = m.egress_status();
    // A bare root gives only the built-in lists: 16 denied and 18 allowed programs, no baseline,
    // the default floor, and no host namespace.
    EXPECT_EQ(s["deny_list"].size(), 16u);
    EXPECT_EQ(s["allow_list"].size(), 18u);
    EXPECT_EQ(s["baseline_processes"], 0);
    EXPECT_EQ(s["ephemeral_port_min"], 32768);
    EXPECT_EQ(s["container_support"], true);
    EXPECT_EQ(s["udp_monitoring"], true);
    EXPECT_EQ(m.settings().host_netns, std::nullopt);
  }
  fake.write("etc/quellis/egress.yaml", "deny_egress: [backupd]\nallow_egress: [sshd, ansible]\n"
                                        "udp_monitoring: false\n");
  fake.write("var/lib/quellis/egress_baseline.json",
             R"({"backupd": ["1.1.1.1", "8.8.8.8"], "cron": ["1.1.1.1"], "idle": []})");
  fake.write("proc/sys/net/ipv4/ip_local_port_range", "40000 60000\n");
  fake.link(fake.proc() / "1/ns/net", "net:[1]");
  const EgressMonitor m = load_egress_monitor(fake.root());
  const nlohmann::json s = m.egress_status();
  // backupd adds one deny entry, and sshd and ansible add two allow entries. sshd stays on the
  // deny list, but the allow list is checked first.
  EXPECT_EQ(s["deny_list"].size(), 17u);
  EXPECT_EQ(s["allow_list"].size(), 20u);
  EXPECT_EQ(s["baseline_processes"], 3);
  // "idle" counts as a baseline process even with no addresses. The destination total is backupd's
  // 2 plus cron's 1.
  EXPECT_EQ(s["baseline_destinations"], 3);  // an address under two programs counts twice
  EXPECT_EQ(s["recent_alerts"], 0);
  EXPECT_EQ(s["ephemeral_port_min"], 40000);
  EXPECT_EQ(s["container_support"], true);
  EXPECT_EQ(s["udp_monitoring"], false);
  EXPECT_EQ(m.settings().host_netns, "net:[1]");
}

TEST_F(LoadedMonitorTest, CheckAndLearnTheCurrentConnections) {
  // Local ports 0x9000 and up are above the floor. Inode 14 has no holder, so its row is never
  // judged.
  fake.table("tcp", {table_line("0200000A:9000", "01010101:01BB", "01", "11"),
                     table_line("0200000A:9001", "02020202:0016", "01", "12"),
                     table_line("0200000A:9002", "03030303:01BB", "01", "13"),
                     table_line("0200000A:9003", "04040404:01BB", "01", "14")});
  fake.process({"10", "backupd\n", {FakeProc::socket("11")}, {}, {}});
  fake.process({"20", "sshd\n", {FakeProc::socket("12")}, {}, {}});
  fake.process({"30", "curl\n", {FakeProc::socket("13")}, {}, {}});
  fake.write("var/lib/quellis/egress_baseline.json", R"({"backupd": ["9.9.9.9"], "old": ["5.5.5.5"]})");

  EgressMonitor m = load_egress_monitor(fake.root());
  const auto alerts = m.check_connections(NOW);
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].alert_type, EGRESS_ANOMALY);
  EXPECT_EQ(alerts[0].process, "backupd");
  EXPECT_EQ(alerts[1].alert_type, EGRESS_VIOLATION);
  EXPECT_EQ(alerts[1].remote_ip, "2.2.2.2");
  EXPECT_EQ(alerts[1].remote_port, 22);

  // Learning keeps what was loaded, adds denied programs too, skips allowed and ownerless.
  ASSERT_TRUE(m.learn_snapshot());
  EXPECT_EQ(parse_egress_baseline(baseline_file()),
            (EgressBaseline{{"backupd", {"1.1.1.1", "9.9.9.9"}}, {"old", {"5.5.5.5"}}, {"sshd", {"2.2.2.2"}}}));
  // The baseline is written through a ".tmp" file that must not remain afterwards.
  EXPECT_FALSE(std::filesystem::exists(fake.root().resolve(EGRESS_BASELINE_PATH).string() + ".tmp"));
  // A learned denied program is still a violation: the deny check comes first.
  EgressMonitor next = load_egress_monitor(fake.root());
  const auto again = next.check_connections(NOW);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].process, "sshd");
}

TEST_F(LoadedMonitorTest, LearningCreatesTheStateDirectory) {
  EgressMonitor m = load_egress_monitor(fake.root());
  ASSERT_TRUE(m.learn_snapshot());
  // With no connections, learning still creates the state directory and writes an empty JSON
  // object followed by a line feed.
  EXPECT_EQ(baseline_file(), "{}\n");
}

TEST_F(LoadedMonitorTest, ABaselineThatCannotBeWrittenIsAnError) {
  // A regular file at var/lib makes creating the state directory fail.
  fake.write("var/lib", "not a directory");
  EgressMonitor m = load_egress_monitor(fake.root());
  const auto r = m.learn_snapshot();
  ASSERT_FALSE(r);
  // The error names the baseline path together with the operating system's message and error
  // number.
  EXPECT_EQ(r.error().path, fake.root().resolve(EGRESS_BASELINE_PATH));
  EXPECT_EQ(r.error().error, "Not a directory (os error 20)");
}

// A process that renames itself to something that is not UTF-8, or that holds a line feed,
// is judged under its escaped name like any other, and its alert text stays on one line.
TEST_F(LoadedMonitorTest, ProcessesWithHostileNamesAreJudgedUnderTheirEscapedNames) {
  fake.table("tcp", {table_line("0200000A:9000", "01010101:01BB", "01", "11"),
                     table_line("0200000A:9001", "02020202:0016", "01", "12")});
  // The byte 0xff cannot be a UTF-8 name, so the program is judged under the literal text
  // "nginx\xff".
  fake.process({"10", "nginx\xff\n", {FakeProc::socket("11")}, {}, {}});
  // The trailing line feed is trimmed as usual, while the inner one is escaped to the two
  // characters backslash and n.
  fake.process({"20", "nc\nERROR x\n", {FakeProc::socket("12")}, {}, {}});
  // A single-quoted YAML string keeps the backslash literally, so this deny entry matches the
  // escaped name.
  fake.write("etc/quellis/egress.yaml", "deny_egress: ['nc\\nERROR x']\n");
  fake.write("var/lib/quellis/egress_baseline.json", R"({"nginx\\xff": ["9.9.9.9"]})");

  EgressMonitor m = load_egress_monitor(fake.root());
  const auto alerts = m.check_connections(NOW);
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].alert_type, EGRESS_ANOMALY);
  EXPECT_EQ(alerts[0].process, "nginx\\xff");
  EXPECT_EQ(alerts[1].alert_type, EGRESS_VIOLATION);
  EXPECT_EQ(egress_violation_message(alerts[1]), "EGRESS VIOLATION: nc\\nERROR x -> 2.2.2.2:22");
}

}  // namespace
}  // namespace quellis
