#pragma once
// A snapshot of the host's outbound connections from the kernel's socket tables, each
// attributed to the process holding the socket (and, optionally, its container). Nothing is
// kept between calls; every problem only shortens the list or leaves a field absent.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/root.hpp"

namespace quellis {

inline constexpr std::uint16_t DEFAULT_EPHEMERAL_PORT_MIN = 32768;

struct DiscoverySettings {
  bool udp_monitoring = true;
  bool container_support = true;
  /// Local ports at or above this mark a connection as outbound.
  std::uint16_t ephemeral_port_min = DEFAULT_EPHEMERAL_PORT_MIN;
  /// Target of "/proc/1/ns/net"; absent when it could not be read.
  std::optional<std::string> host_netns;
};

struct Connection {
  std::string inode;  // as the table writes it
  std::string protocol;  // "tcp" or "udp"
  std::string remote_ip;
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  std::optional<std::string> process;
  std::optional<std::string> container;

  bool operator==(const Connection&) const = default;
};

/// The first number of an "ip_local_port_range" text; 32768 unless there are at least two
/// fields and the first is a decimal 16-bit number (one leading "+" allowed).
std::uint16_t parse_ephemeral_port_min(std::string_view text);
/// Same for "/proc/sys/net/ipv4/ip_local_port_range"; 32768 when it cannot be read.
std::uint16_t read_ephemeral_port_min(const Root& root);

/// Target of "/proc/1/ns/net" (such as "net:[4026531840]"); nullopt when unreadable.
std::optional<std::string> read_host_netns(const Root& root);

/// The outbound connections in one socket table's text, in line order, owners absent.
/// The header line is skipped; TCP keeps state 01, UDP 01 and 07; local ports below the
/// ephemeral floor (accepted on a listening port) and loopback, RFC 1918 and link-local IPv4
/// remotes and the IPv6 loopback are dropped.
std::vector<Connection> parse_proc_net(std::string_view table, std::string_view protocol,
                                       const DiscoverySettings& settings);
/// Same for a table file; an unreadable file yields nothing.
std::vector<Connection> read_proc_net(const std::filesystem::path& path, std::string_view protocol,
                                      const DiscoverySettings& settings);

/// The connections of "/proc/net/tcp", "tcp6" and, with udp_monitoring, "udp", "udp6", in
/// that order, owners absent.
std::vector<Connection> read_connection_tables(const Root& root, const DiscoverySettings& settings);

/// How discovery finds each socket's owner.
enum class OwnerLookup {
  /// One walk of the process table per discovery, indexing socket inodes.
  Indexed,
  /// One walk per connection, as find_socket_owner does (kept to check and measure the
  /// index against).
  PerConnection,
};

/// "/proc/net/tcp", "tcp6" and, with udp_monitoring, "udp", "udp6", in that order, each
/// connection with its owner. Both lookups give the same owners: the first process in
/// "/proc" listing order holding the socket.
std::vector<Connection> discover_connections(const Root& root, const DiscoverySettings& settings,
                                             OwnerLookup lookup = OwnerLookup::Indexed);

}  // namespace quellis
