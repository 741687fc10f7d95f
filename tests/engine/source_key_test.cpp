/*
 * Tests source_key(ip, prefix), which puts an IPv6 address in a group by zeroing the bits past the
 * prefix and prints the network as "addr/prefix". IPv4 text, IPv4-mapped IPv6 (given as its IPv4
 * address), unparsable text, /128 and prefixes outside 1..128 all come back as a single address.
 */
#include "engine/source_key.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace quellis {
namespace {

TEST(SourceKey, IPv6SourcesByPrefix) {
  struct Case {
    std::string_view ip;
    unsigned prefix;
    std::string_view want;
  };
  // Worked example for /56 on 2001:db8:1:2ff:…: the fourth group 0x02ff keeps its top 8 bits and
  // becomes 0x0200. For ffff::1 at /9, 0xffff keeps 9 bits and becomes 0xff80.
  const Case cases[] = {
      {"192.0.2.7", 64, "192.0.2.7"},                        // IPv4 is never grouped
      {"192.0.2.7", 1, "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", 128, "2001:db8:1:2:3:4:5:6"},  // 128: the address itself
      {"2001:db8:1:2:3:4:5:6", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:3:4:5:6", 48, "2001:db8:1::/48"},
      {"2001:db8:1:2:3:4:5:6", 56, "2001:db8:1::/56"},        // the :2 byte is host bits
      {"2001:db8:1:2ff:3:4:5:6", 56, "2001:db8:1:200::/56"},
      {"2001:db8:1:2:3:4:5:6", 127, "2001:db8:1:2:3:4:5:6/127"},
      {"2001:db8:1:2:3:4:5:7", 127, "2001:db8:1:2:3:4:5:6/127"},
      {"2001:db8::1", 1, "::/1"},
      {"fe80::1", 10, "fe80::/10"},
      {"fe80::1", 9, "fe80::/9"},
      {"ffff::1", 9, "ff80::/9"},
      {"2001:db8::1", 0, "2001:db8::1"},                      // out of range: unchanged
      {"2001:db8::1", 200, "2001:db8::1"},
      {"::ffff:192.0.2.7", 64, "192.0.2.7"},                 // mapped: its IPv4 address
      {"local", 64, "local"},
      {"1.2.3", 64, "1.2.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ip << " /" << c.prefix);
    EXPECT_EQ(source_key(c.ip, c.prefix), c.want);
  }
}

}  // namespace
}  // namespace quellis
