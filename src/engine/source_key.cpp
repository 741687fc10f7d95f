/*
 * Builds the key a source is tracked under: text that does not parse as IPv6 stays as given, an
 * IPv4-mapped address becomes its normalized IPv4 text, and other IPv6 addresses become their
 * network at the given prefix.
 */
#include "engine/source_key.hpp"

#include <fmt/format.h>

#include "engine/classify.hpp"
#include "engine/ip_text.hpp"

namespace quellis {

std::string source_key(std::string_view ip, unsigned ipv6_prefix) {
  auto bytes = parse_ipv6(ip);
  if (!bytes) return std::string(ip);
  if (is_v4_mapped(*bytes)) return normalize_ip(ip);
  // 0 would make the whole address space one source; 128 is the address itself.
  if (ipv6_prefix == 0 || ipv6_prefix >= 128) return std::string(ip);
  // For a prefix of 60, the first 7 bytes are kept, byte 7 keeps its top 4 bits (mask 0xf0), and
  // bytes 8 to 15 are zeroed.
  const unsigned whole = ipv6_prefix / 8;
  if (const unsigned rest = ipv6_prefix % 8; rest != 0) {
    (*bytes)[whole] &= static_cast<std::uint8_t>(0xff << (8 - rest));
  }
  for (unsigned i = whole + (ipv6_prefix % 8 != 0 ? 1 : 0); i < 16; ++i) (*bytes)[i] = 0;
  return fmt::format("{}/{}", format_ipv6(*bytes), ipv6_prefix);
}

}  // namespace quellis
