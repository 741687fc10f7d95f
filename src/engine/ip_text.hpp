#pragma once
// Address parsing and formatting shared by normalize_ip and source_key.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quellis {

/// The 4 bytes of a dotted IPv4 text in its canonical spelling: four decimal octets 0..255,
/// ASCII digits only, no leading zeros, nothing around them. Anything else is nullopt.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text);

/// The 16 bytes of an RFC 4291 IPv6 text (no zone, no surrounding space), or nullopt.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text);

/// True for ::ffff:0:0/96, the IPv4-mapped addresses.
bool is_v4_mapped(const std::array<std::uint8_t, 16>& bytes);

/// How format_ipv6 writes the IPv4-mapped range ::ffff:0:0/96.
enum class MappedTail {
  /// In hexadecimal words like every other address ("::ffff:a00:1").
  Hex,
  /// With a dotted IPv4 tail, as RFC 5952 recommends ("::ffff:10.0.0.1").
  Dotted,
};

/// RFC 5952 text of an IPv6 address: lower case, the longest run of two or more zero groups
/// (the first of equal runs) written "::".
std::string format_ipv6(const std::array<std::uint8_t, 16>& bytes,
                        MappedTail mapped_tail = MappedTail::Hex);

}  // namespace quellis
