#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/classify.hpp"
#include "engine/ip_text.hpp"

namespace quellis {
namespace {

TEST(NormalizeIp, CanonicalTextOrUnchanged) {
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"  192.0.2.1\t", "192.0.2.1"},
      {"\u00a0192.0.2.1\u3000", "192.0.2.1"},
      {"255.255.255.255", "255.255.255.255"},
      {"0.0.0.0", "0.0.0.0"},
      {"256.1.1.1", "256.1.1.1"},
      {"010.0.0.1", "010.0.0.1"},
      {"1.2.3", "1.2.3"},
      {"1.2.3.4.5", "1.2.3.4.5"},
      {"1.2.3.4 ", "1.2.3.4"},
      {"\u0661.2.3.4", "\u0661.2.3.4"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      // IPv4-mapped addresses are IPv4 packets: dotted IPv4 in every spelling.
      {"::FFFF:192.0.2.1", "192.0.2.1"},
      {"::ffff:c000:0201", "192.0.2.1"},
      {"0:0:0:0:0:ffff:a00:1", "10.0.0.1"},
      {"::ffff:0a00:0001", "10.0.0.1"},
      {"0000:0000:0000:0000:0000:FFFF:0A00:0001", "10.0.0.1"},
      {"::ffff:0:0", "0.0.0.0"},
      {"::fffe:192.0.2.1", "::fffe:c000:201"},
      {"::1:ffff:192.0.2.1", "::1:ffff:c000:201"},
      {"\uff11\uff10.0.0.1", "\uff11\uff10.0.0.1"},
      {"::192.0.2.1", "::c000:201"},
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"::ffff:010.0.0.1", "::ffff:010.0.0.1"},
      {"1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8:9"},
      {"12345::1", "12345::1"},
      {"local", "local"},
      {"", ""},
      {std::string_view("::1\0x", 5), std::string_view("::1\0x", 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize_ip(c.input), c.want);
  }
}


// The dotted IPv4 parser decides which texts the hit table and the allowlist keep as
// binary: it must take exactly the canonical spellings and give their octets.
TEST(ParseIpv4, CanonicalDottedFormOnly) {
  using Octets = std::array<std::uint8_t, 4>;
  struct Case {
    std::string_view input;
    std::optional<Octets> want;
  };
  const Case cases[] = {
      {"0.0.0.0", Octets{0, 0, 0, 0}},
      {"1.2.3.4", Octets{1, 2, 3, 4}},
      {"255.255.255.255", Octets{255, 255, 255, 255}},
      {"10.0.200.99", Octets{10, 0, 200, 99}},
      {"192.168.100.1", Octets{192, 168, 100, 1}},
      {"256.0.0.0", std::nullopt},
      {"1.2.3.260", std::nullopt},
      {"1.2.3.999", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"1.2.3.00", std::nullopt},
      {"1.2.3.0004", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {".1.2.3.4", std::nullopt},
      {"1..2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.-4", std::nullopt},
      {"1.2.3.4/8", std::nullopt},
      {"1.2.3.a", std::nullopt},
      {"111.222.233.2444", std::nullopt},
      {"", std::nullopt},
      {std::string_view("1.2.3.4\0", 8), std::nullopt},
      {std::string_view("1.2\0.3.4", 8), std::nullopt},
      {"::ffff:1.2.3.4", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ipv4(c.input), c.want) << "input: " << std::string(c.input);
  }
}

}  // namespace
}  // namespace quellis
