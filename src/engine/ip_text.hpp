#pragma once
// Address parsing and formatting shared by normalize_ip and source_key.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quellis {

/// The 16 bytes of an RFC 4291 IPv6 text (no zone, no surrounding space), or nullopt.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text);

/// True for ::ffff:0:0/96, the IPv4-mapped addresses.
bool is_v4_mapped(const std::array<std::uint8_t, 16>& bytes);

/// RFC 5952 text of an IPv6 address (mapped addresses in hexadecimal words too).
std::string format_ipv6(const std::array<std::uint8_t, 16>& bytes);

}  // namespace quellis
