// The block gate as the event pipeline meets it: the host's own addresses are never
// blocked, and a prefix network that would hold one narrows to the single source.

#include "daemon_fixture.hpp"

namespace quellis {
namespace {

using test::DaemonFixture;
using test::failed_login;

class LocalRefusal : public DaemonFixture {};

TEST_F(LocalRefusal, APrefixBlockHoldingAnAddressOfThisHostFallsBackToTheSingleSource) {
  write_config("observe", "safety:\n  ipv6_prefix: 64\n");
  interface_addresses = {"127.0.0.1", "::1", "2001:db8:1:1::1", "192.0.2.2"};
  auto d = make_daemon();
  load_rules(*d);
  d->allowlist.load_allowlist();
  for (int i = 0; i < 3; ++i) {
    process_line(*d, failed_login("2001:db8:1:1::99"), "auth");
    process_line(*d, failed_login("192.0.2.2"), "auth");
  }
  EXPECT_TRUE(d->actuator.blocks().contains("2001:db8:1:1::99"));
  EXPECT_FALSE(d->actuator.blocks().contains("2001:db8:1:1::/64"));
  EXPECT_FALSE(d->actuator.blocks().contains("192.0.2.2"));
  EXPECT_EQ(d->actuator.blocks().count(), 1u);
  EXPECT_TRUE(logged("Block of 192.0.2.2 by ssh_bruteforce refused: local_interface"));

  // The addresses are read again at every tick: one the host gained since is protected.
  interface_addresses.push_back("203.0.113.40");
  clock.advance(std::chrono::seconds(61));
  ASSERT_TRUE(maintenance_tick(*d));
  for (int i = 0; i < 3; ++i) process_line(*d, failed_login("203.0.113.40"), "auth");
  EXPECT_FALSE(d->actuator.blocks().contains("203.0.113.40"));
}

}  // namespace
}  // namespace quellis
