// Two real daemons in enforce mode, each in its own mount, network and UTS namespace, share
// one fleet directory. Host A's permanent block of a repeat offender passes its circuit
// breaker and is published; host B imports it into its own kernel. Files that other hosts
// (or anyone who can write the shared directory) drop there are hostile input: a forged block
// of B's allowlisted address is refused, and malformed or oversized files are skipped and
// counted. A table of forged files naming addresses no host may block (its own interface,
// loopback, broadcast...) is refused reason by reason, and none reaches the kernel.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/command_runner.hpp"
#include "common/time_text.hpp"
#include "e2e/sandbox.hpp"
#include "support/temp_dir.hpp"

namespace quellis::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view FLEET_DIR = "/var/lib/quellis/fleet";
constexpr std::string_view OFFENDER = "203.0.113.50";
constexpr std::string_view ALLOWLISTED = "192.0.2.10";
constexpr std::string_view MALFORMED = "198.51.100.9";
constexpr std::string_view OVERSIZED = "198.51.100.10";

std::int64_t epoch_seconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}


// Whether the kernel of that namespace drops `address`: an element of the block set.
bool kernel_blocks(pid_t pid, std::string_view address) {
  const bool v6 = address.find(':') != std::string_view::npos;
  return run_in_namespaces_of(pid, {"/usr/sbin/nft", "get", "element", "inet", "filter",
                                    v6 ? "QUELLIS_v6" : "QUELLIS_v4", fmt::format("{{ {} }}", address)})
             .exit_code() == 0;
}

// Address -> refusal reason, from the per-pass lines "Fleet import refused N blocks:
// loopback=1 (127.0.0.53), unspecified=2 (0.0.0.0, ::)".
std::map<std::string, std::string> refusals_logged(const std::string& log) {
  std::map<std::string, std::string> out;
  const std::regex group(R"(([a-z_]+)=\d+ \(([^)]*)\))");
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("Fleet import refused ");
    if (at == std::string::npos) continue;
    const std::string rest = line.substr(at);
    for (std::sregex_iterator it(rest.begin(), rest.end(), group), end; it != end; ++it) {
      std::istringstream ips((*it)[2].str());
      for (std::string ip; std::getline(ips, ip, ',');) {
        ip.erase(0, ip.find_first_not_of(' '));
        out[ip] = (*it)[1].str();
      }
    }
  }
  return out;
}

json fleet_json(std::string_view address, std::string_view host) {
  return json{{"host", host},
              {"ip", address},
              {"permanent", true},
              {"rule", "multi_host"},
              {"timestamp", format_rfc3339_utc(std::chrono::system_clock::now())},
              {"ttl", -1}};
}

// "0.0.0.0.json", "__.json" for "::": every ":" and "/" becomes "_".
std::string fleet_file_name_for(std::string_view address) {
  std::string name(address);
  for (char& c : name) {
    if (c == ':' || c == '/') c = '_';
  }
  return name + ".json";
}

class FleetE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELLIS_REQUIRE_SANDBOX();
    std::filesystem::create_directories(fleet());
    std::filesystem::create_directories(staging());
    configure(a, "fleet-a");
    configure(b, "fleet-b");
  }

  std::filesystem::path fleet() const { return shared.path() / "fleet"; }
  // Beside the fleet directory, on the same file system: files are renamed into place whole.
  std::filesystem::path staging() const { return shared.path() / "staging"; }

  void configure(Sandbox& box, const std::string& host) {
    box.set_host_name(host);
    box.share_directory(fleet(), std::string(FLEET_DIR));
    box.write("/etc/os-release", "ID=debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    box.write("/etc/quellis/config.yaml",
              enforce_config());
    // Host test (two hosts) cannot pass on one host: A's approval comes from the cooling
    // period, one minute here.
    box.write("/etc/quellis/circuit_breaker.yaml",
              fmt::format("propagation_enabled: true\n"
                          "cooling_period_minutes: 1\n"
                          "min_detections: 2\n"
                          "fleet_sync:\n"
                          "  enabled: true\n"
                          "  directory: {}\n"
                          "  import: true\n"
                          "  import_interval_seconds: 1\n"
                          "  max_age_hours: 1\n",
                          FLEET_DIR));
    box.write("/etc/quellis/rules.d/ssh.yaml", SSH_RULE);
    box.write("/etc/quellis/allowlist", std::string(ALLOWLISTED) + "\n");
    box.write("/var/log/app/sshd.log", "");
  }

  // A fleet file as another host would publish it, renamed into the shared directory whole.
  void drop(std::string_view name, std::string_view content) {
    const auto tmp = staging() / name;
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << content;
    std::filesystem::rename(tmp, fleet() / name);
  }

  TempDir shared;
  Sandbox a;
  Sandbox b;
};

TEST_F(FleetE2E, APermanentBlockOnOneHostIsPublishedAndImportedByAnotherThatRefusesForgeries) {
  const std::string ip(OFFENDER);
  const TimePoint start = std::chrono::system_clock::now();
  const std::int64_t now_s = epoch_seconds(start);
  // Three earlier offences within the day: the next one is the fourth, a permanent block.
  a.write("/var/lib/quellis/escalation.json",
          json{{ip, {now_s - 10800, now_s - 7200, now_s - 3600}}}.dump());
  // An earlier permanent block started A's cooling period two minutes ago.
  a.write("/var/lib/quellis/circuit_breaker.json",
          json{{"imported", json::array()},
               {"pending",
                {{ip, {{"detections", 1}, {"first_seen", now_s - 120}, {"hosts", {"fleet-a"}}}}}},
               {"propagated", json::array()}}
              .dump());

  auto host_a = a.spawn({"start"});
  auto host_b = b.spawn({"start"});
  ASSERT_NE(host_a, nullptr);
  ASSERT_NE(host_b, nullptr);
  for (DaemonProcess* d : {host_a.get(), host_b.get()}) {
    ASSERT_TRUE(d->wait_for_output("using file collectors only")) << d->output() << d->error_output();
    ASSERT_THAT(d->output(), HasSubstr("Fleet sync enabled: /var/lib/quellis/fleet"));
    ASSERT_THAT(d->output(), HasSubstr("Mode: enforce (source: config)"));
  }

  // Host A: the fourth offence is permanent, and the elapsed cooling period approves it.
  for (int i = 0; i < 3; ++i) {
    a.append("/var/log/app/sshd.log", fmt::format("Mar  1 10:00:0{} host sshd[42]: Failed password "
                                                  "for root from {} port 22 ssh2\n",
                                                  i, ip));
  }
  ASSERT_TRUE(host_a->wait_for_output("PERMANENT BLOCK " + ip + " (offense #4)")) << host_a->output();
  ASSERT_TRUE(host_a->wait_for_output("PROPAGATE APPROVED: " + ip + " (Cooling period elapsed ("))
      << host_a->output();
  const TimePoint published_by = std::chrono::system_clock::now();
  EXPECT_TRUE(kernel_blocks(host_a->pid(), ip));

  // The published file, byte for byte in the fleet layout.
  const auto file = fleet() / "203.0.113.50.json";
  ASSERT_TRUE(std::filesystem::is_regular_file(file));
  std::string text;
  {
    std::ifstream in(file, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  const json doc = json::parse(text);
  EXPECT_EQ(text, doc.dump(2)) << "two-space indent, sorted members, no final line feed";
  ASSERT_EQ(doc.size(), 6u) << text;
  EXPECT_EQ(doc["host"], "fleet-a");
  EXPECT_EQ(doc["ip"], ip);
  EXPECT_EQ(doc["permanent"], true);
  EXPECT_EQ(doc["rule"], "cooling_elapsed");
  EXPECT_EQ(doc["ttl"], -1);
  const std::string stamp = doc["timestamp"].get<std::string>();
  EXPECT_THAT(stamp, HasSubstr("+00:00"));
  const auto published = parse_rfc3339(stamp);
  ASSERT_TRUE(published.has_value()) << stamp;
  EXPECT_GE(*published, start - 1s);
  EXPECT_LE(*published, published_by + 1s);

  // Host B imports it into its own kernel.
  ASSERT_TRUE(host_b->wait_for_output("PERMANENT BLOCK " + ip + " (fleet import from fleet-a)"))
      << host_b->output();
  // The pass's summary comes after the breaker recorded the import.
  ASSERT_TRUE(host_b->wait_for_output("Fleet import: 1 blocked, 0 upgraded to permanent, 0 left for the next pass"))
      << host_b->output();
  const CommandRun ruleset = run_in_namespaces_of(host_b->pid(), {"/usr/sbin/nft", "list", "ruleset"});
  ASSERT_EQ(ruleset.exit_code(), 0) << ruleset.err;
  EXPECT_THAT(ruleset.out, HasSubstr(ip)) << ruleset.out;
  EXPECT_TRUE(kernel_blocks(host_b->pid(), ip));
  const json b_state = json::parse(b.read("/var/lib/quellis/circuit_breaker.json"));
  EXPECT_THAT(b_state["imported"], ::testing::Contains(ip)) << b_state.dump();

  // Hostile files: a well-formed forgery of B's allowlisted address, a file that is not
  // JSON, and a file that would be valid but for its size.
  drop(std::string(MALFORMED) + ".json", "{\"host\": \"fleet-evil\", \"ip\": ");
  drop(std::string(OVERSIZED) + ".json", fleet_json(OVERSIZED, "fleet-evil").dump(2) + std::string(5000, ' '));
  drop(std::string(ALLOWLISTED) + ".json", fleet_json(ALLOWLISTED, "fleet-evil").dump(2));

  ASSERT_TRUE(host_b->wait_for_output("allowlisted=1 (" + std::string(ALLOWLISTED) + ")")) << host_b->output();
  // The two bad files may land in one pass or two: each is named once either way.
  ASSERT_TRUE(host_b->wait_for_output("too_large=1")) << host_b->output();
  ASSERT_TRUE(host_b->wait_for_output("malformed_json=1")) << host_b->output();
  EXPECT_FALSE(kernel_blocks(host_b->pid(), ALLOWLISTED));
  EXPECT_FALSE(kernel_blocks(host_b->pid(), MALFORMED));
  EXPECT_FALSE(kernel_blocks(host_b->pid(), OVERSIZED));
  const std::string b_log = host_b->output();
  EXPECT_THAT(b_log, Not(HasSubstr("PERMANENT BLOCK " + std::string(ALLOWLISTED))));
  EXPECT_THAT(b_log, Not(HasSubstr("PERMANENT BLOCK " + std::string(OVERSIZED))));
  EXPECT_TRUE(kernel_blocks(host_b->pid(), ip)) << "the genuine import stays";

  for (DaemonProcess* d : {host_a.get(), host_b.get()}) {
    d->send(SIGTERM);
    const auto status = d->wait_exit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    // A sanitizer build reports undefined behaviour on standard error without stopping.
    EXPECT_THAT(d->error_output(), Not(HasSubstr("runtime error"))) << d->error_output();
  }
}

TEST_F(FleetE2E, ForgedFilesNamingAddressesNoHostMayBlockAreRefusedByReasonAndNeverReachTheKernel) {
  // B's own interface address, deterministic inside its network namespace.
  constexpr std::string_view OWN_ADDRESS = "198.51.100.77";
  constexpr std::string_view GENUINE = "203.0.113.60";
  auto host_b = b.spawn({"start"});
  ASSERT_NE(host_b, nullptr);
  ASSERT_TRUE(host_b->wait_for_output("using file collectors only")) << host_b->output() << host_b->error_output();
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"ip", "link", "add", "q0", "type", "veth", "peer", "name", "q1"},
        std::vector<std::string>{"ip", "addr", "add", std::string(OWN_ADDRESS) + "/24", "dev", "q0"}}) {
    const CommandRun r = run_in_namespaces_of(host_b->pid(), step);
    ASSERT_EQ(r.exit_code(), 0) << r.err;
  }
  // The interface addresses are read again on SIGHUP.
  host_b->send(SIGHUP);
  ASSERT_TRUE(host_b->wait_for_output("SIGHUP: Rules reloaded")) << host_b->output();

  struct Row {
    std::string_view address;
    std::string_view reason;
  };
  const Row rows[] = {
      {"0.0.0.0", "unspecified"},       {"::", "unspecified"},
      {"127.0.0.53", "loopback"},       {"255.255.255.255", "broadcast"},
      {"fe80::1", "link_local"},        {"ff02::1", "multicast"},
      {OWN_ADDRESS, "local_interface"}, {ALLOWLISTED, "allowlisted"},
  };
  for (const Row& row : rows) {
    drop(fleet_file_name_for(row.address), fleet_json(row.address, "fleet-evil").dump(2));
  }
  drop(fleet_file_name_for(GENUINE), fleet_json(GENUINE, "fleet-evil").dump(2));
  ASSERT_TRUE(host_b->wait_for_output("PERMANENT BLOCK " + std::string(GENUINE) + " (fleet import from fleet-evil)"))
      << host_b->output();

  // Every row refused with its reason; the files may have been split over passes.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::map<std::string, std::string> refused = refusals_logged(host_b->output());
  while (refused.size() < std::size(rows) && std::chrono::steady_clock::now() < deadline) {
    host_b->wait_for_output("Fleet import refused " + std::to_string(refused.size() + 1000), 200ms);
    refused = refusals_logged(host_b->output());
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    EXPECT_EQ(refused[std::string(row.address)], row.reason) << host_b->output();
    EXPECT_FALSE(kernel_blocks(host_b->pid(), row.address));
    EXPECT_THAT(host_b->output(), Not(HasSubstr("PERMANENT BLOCK " + std::string(row.address) + " ")));
  }
  EXPECT_TRUE(kernel_blocks(host_b->pid(), GENUINE));
  const std::string blocks = read_when(b, "/var/lib/quellis/blocks.json", [&](const std::string& t) {
    return t.find(std::string(GENUINE)) != std::string::npos;
  });
  EXPECT_THAT(blocks, Not(HasSubstr("127.0.0.53")));
  EXPECT_THAT(blocks, Not(HasSubstr(std::string(OWN_ADDRESS))));
  EXPECT_THAT(blocks, HasSubstr(std::string(GENUINE)));

  host_b->send(SIGTERM);
  const auto status = host_b->wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_THAT(host_b->error_output(), Not(HasSubstr("runtime error"))) << host_b->error_output();
}

}  // namespace
}  // namespace quellis::test
