#include "pipeline/block_refusal.hpp"

#include <algorithm>
#include <array>

namespace quellis {
namespace {

constexpr std::string_view NAMES[BLOCK_REFUSAL_COUNT] = {
    "unspecified", "loopback",        "multicast",   "broadcast",
    "link_local",  "local_interface", "allowlisted", "network_too_wide",
};

AllowlistNetwork v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, unsigned prefix) {
  AllowlistNetwork n;
  n.v6 = false;
  n.address = {a, b, c, d};
  n.prefix = prefix;
  return n;
}

AllowlistNetwork v6(std::uint8_t first, std::uint8_t second, std::uint8_t last, unsigned prefix) {
  AllowlistNetwork n;
  n.v6 = true;
  n.address[0] = first;
  n.address[1] = second;
  n.address[15] = last;
  n.prefix = prefix;
  return n;
}

struct Range {
  AllowlistNetwork net;
  BlockRefusal refusal;
};

// In the order a refusal is named: a network overlapping two ranges gets the first. IPv4-
// mapped IPv6 addresses are read as IPv4 by the parser, so they meet the IPv4 ranges.
const std::array<Range, 9>& special_ranges() {
  static const std::array<Range, 9> ranges = {{
      {v4(0, 0, 0, 0, 8), BlockRefusal::Unspecified},
      {v6(0, 0, 0, 128), BlockRefusal::Unspecified},
      {v4(127, 0, 0, 0, 8), BlockRefusal::Loopback},
      {v6(0, 0, 1, 128), BlockRefusal::Loopback},
      {v4(224, 0, 0, 0, 4), BlockRefusal::Multicast},
      {v6(0xff, 0, 0, 8), BlockRefusal::Multicast},
      {v4(255, 255, 255, 255, 32), BlockRefusal::Broadcast},
      {v4(169, 254, 0, 0, 16), BlockRefusal::LinkLocal},
      {v6(0xfe, 0x80, 0, 10), BlockRefusal::LinkLocal},
  }};
  return ranges;
}

}  // namespace

std::string_view refusal_name(BlockRefusal refusal) { return NAMES[static_cast<std::size_t>(refusal)]; }

void LocalAddresses::assign(const std::vector<std::string>& addresses) {
  m_addresses.clear();
  for (const std::string& text : addresses) {
    if (auto net = parse_block_target(text); net && net->prefix == (net->v6 ? 128u : 32u)) {
      m_addresses.push_back(*net);
    }
  }
}

bool LocalAddresses::any_within(const AllowlistNetwork& target) const {
  return std::any_of(m_addresses.begin(), m_addresses.end(),
                     [&](const AllowlistNetwork& local) { return networks_overlap(local, target); });
}

std::optional<AllowlistNetwork> parse_block_target(std::string_view target) {
  if (target.empty() || target.size() > 64) {
    return std::nullopt;
  }
  if (target.find('/') != std::string_view::npos) {
    return parse_network(target);
  }
  // The full length of the address's own family ("::1/32" would parse as a network).
  const bool v6 = target.find(':') != std::string_view::npos;
  return parse_network(std::string(target) + (v6 ? "/128" : "/32"));
}

std::optional<BlockRefusal> block_refusal(std::string_view target, BlockOrigin origin,
                                          const LocalAddresses& local, std::uint32_t ipv6_prefix) {
  const std::optional<AllowlistNetwork> net = parse_block_target(target);
  if (!net) {
    return std::nullopt;
  }
  const unsigned full = net->v6 ? 128 : 32;
  if (origin == BlockOrigin::Fleet && net->prefix < full) {
    // Only IPv6 sources are ever blocked as networks here, and never wider than the prefix
    // this fleet counts by: a forged file must not take a whole provider off the air.
    if (!net->v6 || net->prefix < std::min<std::uint32_t>(ipv6_prefix, 128)) {
      return BlockRefusal::NetworkTooWide;
    }
  }
  for (const Range& range : special_ranges()) {
    if (range.refusal == BlockRefusal::LinkLocal && origin == BlockOrigin::Local) {
      continue;  // an attacker on our own link is a real source
    }
    if (networks_overlap(range.net, *net)) {
      return range.refusal;
    }
  }
  if (local.any_within(*net)) {
    return BlockRefusal::LocalInterface;
  }
  return std::nullopt;
}

}  // namespace quellis
