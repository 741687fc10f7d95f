#pragma once
// Which process holds a socket, its command name and its container label.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/root.hpp"
#include "egress/connection_discovery.hpp"

namespace quellis {

struct SocketOwner {
  /// Command name of the owning process; absent when none was found or it is unreadable.
  std::optional<std::string> process;
  /// Container label; absent when not found or not looked up.
  std::optional<std::string> container;

  bool operator==(const SocketOwner&) const = default;
};

/// The first process in "/proc" listing order with a descriptor linking to
/// "socket:[{inode}]", one full walk per call. (absent, absent) when there is none.
SocketOwner find_socket_owner(const Root& root, std::string_view inode,
                              const DiscoverySettings& settings);

/// The owners of many sockets in one walk of the process table: every inode maps to the
/// same owner find_socket_owner would give. The walk stops once every inode is found.
std::unordered_map<std::string, SocketOwner> find_socket_owners(
    const Root& root, const std::vector<std::string_view>& inodes, const DiscoverySettings& settings);

/// The inodes of `connections`, in their order, as the owner look-ups take them.
std::vector<std::string_view> connection_inodes(const std::vector<Connection>& connections);

/// Gives each connection the owner `owners` names for its inode; the others keep none.
void attach_owners(std::vector<Connection>& connections,
                   const std::unordered_map<std::string, SocketOwner>& owners);

/// The command name and container label of process `pid` (a directory under "/proc").
SocketOwner describe_process(const Root& root, std::string_view pid, const DiscoverySettings& settings);
/// The same for a process directory held open (any open mode, O_PATH included).
SocketOwner describe_process_at(int process_dir_fd, const DiscoverySettings& settings);

/// The command name in a "comm" file's bytes, as the egress policy checks it: invalid
/// UTF-8 and control characters escaped, the kernel's trailing line feed dropped.
std::string command_name(std::string_view comm_text);

/// The container label in a control-group file's text: per line, in order, "/docker/{id}",
/// then the Kubernetes and containerd layouts, then "/crio-{id}."; nullopt when none fits.
std::optional<std::string> container_label(std::string_view cgroup_text);

}  // namespace quellis
