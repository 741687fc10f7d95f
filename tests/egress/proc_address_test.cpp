/*
 * Checks how /proc/net socket-table fields become address text and port, and how sixteen IPv6
 * bytes are written as text.
 */
#include <gtest/gtest.h>

#include "egress/proc_address.hpp"
#include "engine/ip_text.hpp"

namespace quellis {
namespace {

TEST(DecodeProcAddress, FieldsAsTheKernelWritesThem) {
  struct Case {
    std::string_view name, field, address;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"loopback, http", "0100007F:0050", "127.0.0.1", 80},
      {"octets come from the pairs right to left", "0A00A8C0:01BB", "192.168.0.10", 443},
      {"lower-case digits", "0100007f:00ff", "127.0.0.1", 255},
      {"two-digit address", "7F:0050", "0.0.0.0", 80},
      {"no colon", "0100007F", "0.0.0.0", 0},
      {"two colons", "0100007F:0050:1", "0.0.0.0", 0},
      {"empty field", "", "0.0.0.0", 0},
      {"a pair that is not hexadecimal is 0", "0G00007F:0050", "127.0.0.0", 80},
      {"port with a leading plus", "01010101:+0035", "1.1.1.1", 53},
      {"port of 16 bits", "01010101:FFFF", "1.1.1.1", 65535},
      {"port past 16 bits", "01010101:10000", "1.1.1.1", 0},
      {"empty port", "01010101:", "1.1.1.1", 0},
      {"port that is only a plus", "01010101:+", "1.1.1.1", 0},
      {"port with a sign inside", "01010101:0-1", "1.1.1.1", 0},
      {"IPv6 loopback", "00000000000000000000000001000000:0016", "::1", 22},
      {"IPv6 unspecified", "00000000000000000000000000000000:0000", "::", 0},
      {"IPv6 documentation address", "B80D0120000000000000000001000000:0050", "2001:db8::1", 80},
      {"IPv4-mapped keeps the dotted tail", "0000000000000000FFFF00000100000A:0050", "::ffff:10.0.0.1", 80},
      {"link-local", "000080FE00000000FF000002010003FE:0035", "fe80::200:ff:fe03:1", 53},
      {"31 digits", "0000000000000000000000000100000:0050", "0.0.0.0", 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcAddress got = decode_proc_address(c.field);
    EXPECT_EQ(got.address, c.address);
    EXPECT_EQ(got.port, c.port);
  }
}

TEST(FormatIpv6, Rfc5952Text) {
  using Bytes = std::array<std::uint8_t, 16>;
  struct Case {
    std::string_view name;
    Bytes bytes;
    std::string_view text;
  };
  // The longest run of two or more zero groups becomes ::, the first one when runs tie. A lone
  // zero group prints as 0, and only the ::ffff: prefix gets a dotted IPv4 tail.
  const Case cases[] = {
      {"all zero", {}, "::"},
      {"leading run", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {"trailing run", {0x20, 0x01, 0x0d, 0xb8}, "2001:db8::"},
      {"a single zero group stays", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1},
       "2001:db8:0:1:1:1:1:1"},
      {"the longest run is compressed", {0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1},
       "2001:0:0:1::1"},
      {"the first of equal runs", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1},
       "2001:db8::1:0:0:1"},
      {"upper digits print lower case", {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD, 0, 0, 0, 0, 0xEF, 0x01},
       "fe80::abcd:0:0:ef01"},
      {"IPv4-mapped", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}, "::ffff:1.2.3.4"},
      {"IPv4-compatible is plain hexadecimal", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4},
       "::102:304"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_ipv6(c.bytes, MappedTail::Dotted), c.text);
  }
}

}  // namespace
}  // namespace quellis
