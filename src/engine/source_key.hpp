#pragma once
// The key by which the daemon counts, blocks and allowlist-checks a source.

#include <string>
#include <string_view>

namespace quellis {

/// `ip` unchanged when it is IPv4, not an address at all, or `ipv6_prefix` is outside
/// 1..127; otherwise the IPv6 network of that length that holds it, as canonical text with
/// the host bits cleared ("2001:db8:1:2::/64"). An IPv4-mapped address gives its IPv4 text.
std::string source_key(std::string_view ip, unsigned ipv6_prefix);

}  // namespace quellis
