// Blocks decided while observing reach the kernel when the operator switches to enforce:
// `setenforce 1` rewrites the configuration, the reload makes the daemon enforce, and the
// attacker already in the block table is dropped by the kernel from then on instead of
// staying free behind the "already blocked" gate.

#include <signal.h>
#include <sys/wait.h>

#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/sandbox.hpp"

namespace quellis::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

bool kernel_blocks(pid_t pid, std::string_view address) {
  return run_in_namespaces_of(pid, {"/usr/sbin/nft", "get", "element", "inet", "filter", "QUELLIS_v4",
                                    fmt::format("{{ {} }}", address)})
             .exit_code() == 0;
}

TEST(ModeSwitchE2E, BlocksDecidedWhileObservingReachTheKernelOnTheSwitchToEnforce) {
  QUELLIS_REQUIRE_SANDBOX();
  Sandbox box;
  std::string config = enforce_config();
  config.replace(config.find("mode: enforce"), 13, "mode: observe");
  box.write("/etc/os-release", "ID=debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  box.write("/etc/quellis/config.yaml", config);
  box.write("/etc/quellis/rules.d/ssh.yaml", SSH_RULE);
  box.write("/etc/quellis/allowlist", "");
  box.write("/var/log/app/sshd.log", "");

  auto daemon = box.spawn({"start"});
  ASSERT_NE(daemon, nullptr);
  ASSERT_TRUE(daemon->wait_for_output("using file collectors only")) << daemon->output() << daemon->error_output();
  for (int i = 0; i < 3; ++i) {
    box.append("/var/log/app/sshd.log",
               fmt::format("Mar  1 10:00:0{} host sshd[42]: Failed password for root from 203.0.113.70 port 22 ssh2\n", i));
  }
  ASSERT_TRUE(daemon->wait_for_output("[DRY-RUN] Would block 203.0.113.70")) << daemon->output();

  const CommandRun set = box.run({"setenforce", "1"});
  ASSERT_EQ(set.exit_code(), 0) << set.err;
  daemon->send(SIGHUP);  // what the service manager's reload does
  ASSERT_TRUE(daemon->wait_for_output("Switch to enforce: applied 1 blocks to the firewall")) << daemon->output();
  EXPECT_TRUE(kernel_blocks(daemon->pid(), "203.0.113.70"));

  daemon->send(SIGTERM);
  const auto status = daemon->wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_THAT(daemon->error_output(), Not(HasSubstr("runtime error")));
}

}  // namespace
}  // namespace quellis::test
