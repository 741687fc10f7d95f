#pragma once
// The one gate every block passes, local or imported: no rule may cut this host off from
// itself or block what cannot be a real source. A block of the unspecified, loopback,
// multicast or broadcast address, or of an address of a local interface, is refused
// whatever asked for it; a block published by another host is refused for a link-local
// address too (it names a different machine on every link) and for a network wider than
// the prefix this fleet blocks by.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/allowlist.hpp"

namespace quellis {

/// Why a block was refused. The allowlist's refusal is decided by the actuator, which owns
/// the allowlist; it is named here so that every refusal is counted in one vocabulary.
enum class BlockRefusal : std::uint8_t {
  Unspecified,     // 0.0.0.0/8, ::
  Loopback,        // 127.0.0.0/8, ::1
  Multicast,       // 224.0.0.0/4, ff00::/8
  Broadcast,       // 255.255.255.255
  LinkLocal,       // 169.254.0.0/16, fe80::/10 (imports only)
  LocalInterface,  // an address of this host, or a network holding one
  Allowlisted,
  NetworkTooWide,  // an imported network wider than safety.ipv6_prefix, or any IPv4 network
};
inline constexpr std::size_t BLOCK_REFUSAL_COUNT = 8;

/// "unspecified", "loopback", ..., "network_too_wide", as log lines and audit records name them.
std::string_view refusal_name(BlockRefusal refusal);

/// Who asked for the block.
enum class BlockOrigin { Local, Fleet };

/// The addresses of this host's interfaces, parsed once per refresh.
class LocalAddresses {
 public:
  /// Replaces the set; texts that are not addresses are ignored.
  void assign(const std::vector<std::string>& addresses);
  std::size_t size() const { return m_addresses.size(); }
  /// Whether some local address lies inside `target` (an address or a network).
  bool any_within(const AllowlistNetwork& target) const;

 private:
  std::vector<AllowlistNetwork> m_addresses;  // full-length networks
};

/// Parses a block target: an address ("a.b.c.d", IPv6, IPv4-mapped read as IPv4) as a
/// full-length network, or "addr/len". nullopt for anything else.
std::optional<AllowlistNetwork> parse_block_target(std::string_view target);

/// The refusal of a block of `target` (an address or "addr/len") asked for by `origin`, or
/// nullopt when nothing here refuses it. `ipv6_prefix` is safety.ipv6_prefix: the widest
/// network another host may make us block. A target that does not parse is not refused
/// here (the firewall rejects it).
std::optional<BlockRefusal> block_refusal(std::string_view target, BlockOrigin origin,
                                          const LocalAddresses& local, std::uint32_t ipv6_prefix);

}  // namespace quellis
