#pragma once
// Addresses as the kernel writes them in the socket tables under /proc/net: the address in
// hexadecimal, 32-bit words in host (little-endian) order, a colon, the port in hexadecimal.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quellis {

struct ProcAddress {
  /// Dotted IPv4 or RFC 5952 IPv6 text; "0.0.0.0" for anything that is neither.
  std::string address;
  std::uint16_t port = 0;
};

/// Decodes one table field such as "0100007F:0050". Never fails: a field without exactly
/// one colon is ("0.0.0.0", 0), a bad port is 0, an address of neither 8 nor 32 digits is
/// "0.0.0.0", and a digit pair that is not hexadecimal is the byte 0.
ProcAddress decode_proc_address(std::string_view field);
/// The port decode_proc_address gives for `field`, without building the address text.
std::uint16_t decode_proc_port(std::string_view field);

}  // namespace quellis
