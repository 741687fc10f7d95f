/*
 * Finds outbound connections by reading the kernel's socket tables under the root: TCP always, UDP
 * only when the settings ask for it. A table line is kept only in a connected state, with a local
 * port at or above the ephemeral minimum and a remote that is not loopback, nor, for IPv4, private
 * or link-local; each kept line becomes a Connection with inode, protocol, remote address and
 * ports. discover_connections then attaches the owning process and container. The ephemeral
 * minimum is the first number of ip_local_port_range, or a default when that file is missing or
 * malformed.
 */
#include "egress/connection_discovery.hpp"

#include <arpa/inet.h>

#include <charconv>

#include "common/text.hpp"
#include "egress/proc_address.hpp"
#include "egress/proc_text.hpp"
#include "egress/socket_owner.hpp"

namespace quellis {
namespace {

using egress_detail::read_link;
using egress_detail::read_text;
using egress_detail::split_lines;
using egress_detail::split_whitespace;
using egress_detail::split_whitespace_prefix;

// Fields of a socket table line, counting from 0.
constexpr std::size_t FIELD_LOCAL = 1;
constexpr std::size_t FIELD_REMOTE = 2;
constexpr std::size_t FIELD_STATE = 3;
constexpr std::size_t FIELD_INODE = 9;

// TCP keeps only state 01; UDP also keeps 07, so a UDP socket without a fixed peer is still
// reported.
bool state_kept(std::string_view protocol, std::string_view state) {
  if (protocol == "tcp") {
    return state == "01";  // ESTABLISHED
  }
  return state == "01" || state == "07";  // connected or unconnected UDP
}

// Destinations on the host itself, its private networks and link-local never leave the
// site, so they are not egress.
bool remote_is_internal(const std::string& remote) {
  in_addr v4{};
  if (::inet_pton(AF_INET, remote.c_str(), &v4) == 1) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&v4.s_addr);
    return b[0] == 127 || b[0] == 10 || (b[0] == 169 && b[1] == 254) ||
           (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, remote.c_str(), &v6) == 1) {
    // For IPv6 only the loopback address counts as internal; every other IPv6 remote passes as
    // egress.
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

}  // namespace

// The text holds "low high"; fewer than two fields gives the default. For example,
// "32768\t60999\n" yields 32768.
std::uint16_t parse_ephemeral_port_min(std::string_view text) {
  const auto fields = split_whitespace(trim_unicode(text));
  if (fields.size() < 2) {
    return DEFAULT_EPHEMERAL_PORT_MIN;
  }
  std::string_view first = fields[0];
  // from_chars does not accept a leading '+', so it is stripped here first.
  if (!first.empty() && first.front() == '+') {
    first.remove_prefix(1);
  }
  // A value that does not parse whole into 16 bits, such as "70000" or "32768x", gives the
  // default.
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), value);
  if (first.empty() || ec != std::errc() || end != first.data() + first.size() ||
      first.front() == '-') {
    return DEFAULT_EPHEMERAL_PORT_MIN;
  }
  return value;
}

std::uint16_t read_ephemeral_port_min(const Root& root) {
  const auto text = read_text(root.resolve("/proc/sys/net/ipv4/ip_local_port_range"));
  return text ? parse_ephemeral_port_min(*text) : DEFAULT_EPHEMERAL_PORT_MIN;
}

// The link target of process 1's network namespace identifies the host namespace; nullopt when it
// cannot be read.
std::optional<std::string> read_host_netns(const Root& root) {
  return read_link(root.resolve("/proc/1/ns/net"));
}

std::vector<Connection> parse_proc_net(std::string_view table, std::string_view protocol,
                                       const DiscoverySettings& settings) {
  std::vector<Connection> out;
  const auto lines = split_lines(table);
  out.reserve(lines.size());
  std::vector<std::string_view> fields;
  fields.reserve(FIELD_INODE + 1);
  // Starts at 1 to skip the table's header line.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // Nothing past the inode is used; a table of thousands of lines is read every check.
    split_whitespace_prefix(lines[i], FIELD_INODE + 1, fields);
    // Lines with fewer than ten fields are skipped together with those in other states.
    if (fields.size() <= FIELD_INODE || !state_kept(protocol, fields[FIELD_STATE])) {
      continue;
    }
    const std::uint16_t local_port = decode_proc_port(fields[FIELD_LOCAL]);
    // With a minimum of 32768, a socket whose local port is 22 belongs to a client of this host's
    // own service and is dropped.
    if (local_port < settings.ephemeral_port_min) {
      continue;  // accepted on a listening port: inbound
    }
    ProcAddress remote = decode_proc_address(fields[FIELD_REMOTE]);
    if (remote_is_internal(remote.address)) {
      continue;
    }
    Connection c;
    c.inode = std::string(fields[FIELD_INODE]);
    c.protocol = std::string(protocol);
    c.remote_ip = std::move(remote.address);
    c.local_port = local_port;
    c.remote_port = remote.port;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<Connection> read_proc_net(const std::filesystem::path& path, std::string_view protocol,
                                      const DiscoverySettings& settings) {
  const auto text = read_text(path);
  return text ? parse_proc_net(*text, protocol, settings) : std::vector<Connection>{};
}

std::vector<Connection> read_connection_tables(const Root& root, const DiscoverySettings& settings) {
  struct Table {
    std::string_view path;
    std::string_view protocol;
  };
  // The IPv6 tables carry the same protocol label as the IPv4 ones, so callers only ever see "tcp"
  // or "udp".
  static constexpr Table TCP_TABLES[] = {{"/proc/net/tcp", "tcp"}, {"/proc/net/tcp6", "tcp"}};
  static constexpr Table UDP_TABLES[] = {{"/proc/net/udp", "udp"}, {"/proc/net/udp6", "udp"}};

  std::vector<Connection> out;
  const auto add = [&](const Table& t) {
    auto part = read_proc_net(root.resolve(t.path), t.protocol, settings);
    if (out.empty()) {
      out = std::move(part);  // most hosts' connections are all in the first table
    } else {
      out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
  };
  for (const Table& t : TCP_TABLES) add(t);
  if (settings.udp_monitoring) {
    for (const Table& t : UDP_TABLES) add(t);
  }
  return out;
}

std::vector<Connection> discover_connections(const Root& root, const DiscoverySettings& settings,
                                             OwnerLookup lookup) {
  std::vector<Connection> out = read_connection_tables(root, settings);

  // PerConnection resolves each inode on its own; otherwise every inode is collected and resolved
  // in one find_socket_owners call, and attach_owners fills in the results.
  if (lookup == OwnerLookup::PerConnection) {
    for (Connection& c : out) {
      SocketOwner owner = find_socket_owner(root, c.inode, settings);
      c.process = std::move(owner.process);
      c.container = std::move(owner.container);
    }
    return out;
  }
  attach_owners(out, find_socket_owners(root, connection_inodes(out), settings));
  return out;
}

}  // namespace quellis
