#include "pipeline/block_refusal.hpp"

#include <gtest/gtest.h>

#include "daemon/warn_limiter.hpp"

namespace quellis {
namespace {

using R = BlockRefusal;
using O = BlockOrigin;

TEST(BlockRefusal, NoBlockCutsTheHostOffFromItselfWhoeverAsks) {
  LocalAddresses local;
  local.assign({"192.0.2.2", "2001:db8:5::7", "fe80::1", "not an address"});
  ASSERT_EQ(local.size(), 3u);
  struct Case {
    std::string_view target;
    std::optional<R> local, fleet;  // refusal for a local block, for an import
  };
  const Case cases[] = {
      // Never a real source, whoever asks.
      {"0.0.0.0", R::Unspecified, R::Unspecified},
      {"0.1.2.3", R::Unspecified, R::Unspecified},
      {"::", R::Unspecified, R::Unspecified},
      {"127.0.0.53", R::Loopback, R::Loopback},
      {"::1", R::Loopback, R::Loopback},
      {"::ffff:127.0.0.1", R::Loopback, R::Loopback},
      {"224.0.0.251", R::Multicast, R::Multicast},
      {"239.255.255.250", R::Multicast, R::Multicast},
      {"ff02::1", R::Multicast, R::Multicast},
      {"255.255.255.255", R::Broadcast, R::Broadcast},
      // The host's own interfaces, also inside a network.
      {"192.0.2.2", R::LocalInterface, R::LocalInterface},
      {"::ffff:192.0.2.2", R::LocalInterface, R::LocalInterface},
      {"2001:db8:5::7", R::LocalInterface, R::LocalInterface},
      {"2001:db8:5::/64", R::LocalInterface, R::LocalInterface},
      {"2001:db8:6::/64", std::nullopt, std::nullopt},
      // Link-local: an attacker on our own link is real, another host's link is not ours.
      {"169.254.10.1", std::nullopt, R::LinkLocal},
      {"fe80::99", std::nullopt, R::LinkLocal},
      {"fe80::1", R::LocalInterface, R::LinkLocal},
      // Imported networks: only IPv6, never wider than the prefix (48 here).
      {"2001:db8:1::/48", std::nullopt, std::nullopt},
      {"2001:db8::/32", R::LocalInterface, R::NetworkTooWide},
      {"2001:db9::/32", std::nullopt, R::NetworkTooWide},
      {"198.51.100.0/24", std::nullopt, R::NetworkTooWide},
      {"::/64", R::Unspecified, R::Unspecified},
      {"ff00::/8", R::Multicast, R::NetworkTooWide},
      // Ordinary sources.
      {"203.0.113.7", std::nullopt, std::nullopt},
      {"192.0.2.3", std::nullopt, std::nullopt},
      {"2001:db8:9::1", std::nullopt, std::nullopt},
      {"garbage", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(block_refusal(c.target, O::Local, local, 48), c.local);
    EXPECT_EQ(block_refusal(c.target, O::Fleet, local, 48), c.fleet);
  }
  // Without a configured prefix no imported network is narrow enough.
  EXPECT_EQ(block_refusal("2001:db8:1::/64", O::Fleet, local, 128), R::NetworkTooWide);
  EXPECT_EQ(refusal_name(R::LocalInterface), "local_interface");
  EXPECT_EQ(refusal_name(R::NetworkTooWide), "network_too_wide");
}

TEST(WarnLimiter, OneLinePerSubjectAndIntervalWithinItsCapacity) {
  using std::chrono::minutes;
  const MonoTime t0{std::chrono::hours(10)};
  WarnLimiter limiter(std::chrono::hours(1), 4);
  EXPECT_TRUE(limiter.allow("a.json", t0));
  EXPECT_FALSE(limiter.allow("a.json", t0 + minutes(59)));
  EXPECT_TRUE(limiter.allow("a.json", t0 + minutes(60)));
  EXPECT_TRUE(limiter.allow("b.json", t0 + minutes(61)));
  for (int i = 0; i < 100; ++i) {
    limiter.allow("flood-" + std::to_string(i), t0 + minutes(62));
    EXPECT_LE(limiter.tracked(), 4u);
  }
}

}  // namespace
}  // namespace quellis
