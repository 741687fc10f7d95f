#pragma once
// Socket owners remembered between discoveries. A full walk of every process's descriptors
// costs one readlink per descriptor on the host (tens of milliseconds at 50,000); most
// sockets outlive many checks, so the holder found last time is confirmed with one readlink
// of its descriptor, and only sockets not seen before send discovery through /proc.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/root.hpp"
#include "egress/connection_discovery.hpp"
#include "egress/socket_owner.hpp"

namespace quellis {

/// Sockets a cache remembers at most (holders and ownerless ones together); sockets past
/// it are looked up as if new at every discovery, so a host with more costs more, never
/// more memory.
inline constexpr std::size_t MAX_CACHED_SOCKETS = 65'536;
/// Processes whose descriptors a cache remembers having walked, at most.
inline constexpr std::size_t MAX_TRACKED_PROCESSES = 65'536;
/// A socket no process was found holding is looked for again after this many discoveries
/// (five minutes at the daemon's 30-second check), so that one parked out of sight for a
/// moment (in flight between processes) cannot stay unattributed for its whole life.
inline constexpr std::uint64_t OWNERLESS_RECHECK_DISCOVERIES = 10;

/// What the last discovery did, for tests and benchmarks.
struct OwnerCacheStats {
  /// Remembered holders confirmed by one readlink.
  std::size_t confirmed = 0;
  /// Sockets found again in a descriptor a departed socket left behind.
  std::size_t found_in_vacated = 0;
  /// Sockets found by walking /proc.
  std::size_t found_by_walk = 0;
  /// Whether /proc was listed and walked at all.
  bool walked = false;
  /// Processes whose descriptors the walk listed.
  std::size_t processes_walked = 0;
  /// Descriptor links read, in every step.
  std::size_t links_read = 0;
  /// Sockets left without an owner (remembered or just found so).
  std::size_t ownerless = 0;
};

/// Finds socket owners like find_socket_owners, remembering each socket's holder as
/// (pid, process start time, descriptor) for the next call. A remembered holder counts
/// only while that descriptor still links to the socket and the pid's start time is
/// unchanged (a reused pid is another process). The owner given is a process holding the
/// socket: where several share one, it is the one remembered, which need not be the first
/// in "/proc" listing order. Used by one thread at a time; touches nothing global.
class SocketOwnerCache {
 public:
  explicit SocketOwnerCache(std::size_t capacity = MAX_CACHED_SOCKETS) : m_capacity(capacity) {}

  /// The owners of `inodes` (the current socket tables' sockets, which every call should
  /// pass in full: a remembered socket missing from them is forgotten). An inode without
  /// an owner is absent from the result.
  std::unordered_map<std::string, SocketOwner> owners(const Root& root,
                                                      const std::vector<std::string_view>& inodes,
                                                      const DiscoverySettings& settings);
  /// The same, as one owner per position of `inodes` (nullptr: none), which spares a map
  /// keyed by inode text; the owners stay valid until the next call.
  std::vector<const SocketOwner*> owners_in_order(const Root& root, const std::vector<std::string_view>& inodes,
                                                  const DiscoverySettings& settings);

  const OwnerCacheStats& last_stats() const { return m_stats; }
  /// Sockets remembered, with or without a holder.
  std::size_t size() const { return m_entries.size(); }

 private:
  struct Holder {
    std::uint32_t pid = 0;
    std::uint64_t start_time = 0;
    std::uint32_t fd = 0;
  };
  struct Entry {
    /// Absent: a full walk found no holder.
    std::optional<Holder> holder;
    /// The discovery that last looked for a holder and found none.
    std::uint64_t ownerless_since = 0;
    /// The discovery whose tables last named the socket, and its first position there.
    std::uint64_t seen = 0;
    std::uint32_t index = 0;
  };

  std::size_t m_capacity;
  /// Keyed by the inode's number: the tables and the links write it in decimal, and a
  /// number is hashed and compared without building a string for every socket.
  std::unordered_map<std::uint64_t, Entry> m_entries;
  /// Processes whose descriptors an earlier walk listed; others are walked first, since
  /// a socket not seen before is most often a new process's.
  std::unordered_set<std::uint32_t> m_walked_pids;
  std::uint64_t m_discovery = 0;
  OwnerCacheStats m_stats;
  /// The owners the last call described, one per process.
  std::vector<SocketOwner> m_described;
};

/// "/proc/net/tcp", "tcp6" and, with udp_monitoring, "udp", "udp6", in that order, each
/// connection with its owner found through `cache`.
std::vector<Connection> discover_connections(const Root& root, const DiscoverySettings& settings,
                                             SocketOwnerCache& cache);

}  // namespace quellis
