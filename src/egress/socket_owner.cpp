/*
 * Finds the process holding a socket by walking each listable process's descriptor links under the
 * Root's /proc directory, then describes that process by its command name and, when container
 * support is on, a label drawn from its control-group file. find_socket_owner walks once per inode
 * and stops at the first match. find_socket_owners walks once for many inodes, keeps the first
 * holder of each, and describes each pid only once. connection_inodes and attach_owners move inode
 * texts out of a connection list and owners back in, matched by inode text.
 */
#include "egress/socket_owner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <unordered_set>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "egress/proc_text.hpp"

namespace quellis {
namespace {

using egress_detail::all_ascii_digits;
using egress_detail::Dir;
using egress_detail::first_chars;
using egress_detail::read_link;
using egress_detail::read_link_at;
using egress_detail::read_file_at;
using egress_detail::read_record_at;
using egress_detail::read_text;
using egress_detail::split_lines;

constexpr std::string_view SOCKET_PREFIX = "socket:[";
// Labels keep at most this many code points of the id, so a 64-character id "abc…" becomes
// "docker:" followed by its first 12 characters.
constexpr std::size_t LABEL_ID_CHARS = 12;

// Calls on_link(pid, link target) for every readable descriptor link of every process, in
// "/proc" listing order, until it returns true. A process whose descriptors cannot be
// listed (gone, or another user's) is passed over.
template <typename OnLink>
void walk_descriptors(const Root& root, OnLink on_link) {
  Dir proc(::opendir(root.proc_dir().c_str()));
  if (!proc) {
    return;
  }
  while (const dirent* entry = proc.next()) {
    const std::string_view pid = entry->d_name;
    if (!all_ascii_digits(pid)) {
      continue;
    }
    // Opened relative to the listing's own descriptor, so "{pid}/fd" resolves under the same /proc
    // directory the listing came from.
    const std::string fd_dir = std::string(pid) + "/fd";
    const int fd = ::openat(proc.fd(), fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    Dir fds(::fdopendir(fd));
    // fdopendir failing leaves the descriptor unowned, so it is closed here; on success Dir closes
    // it through closedir.
    if (!fds) {
      ::close(fd);
      continue;
    }
    while (const dirent* link = fds.next()) {
      const std::optional<std::string> target = read_link_at(fds.fd(), link->d_name);
      if (target && on_link(pid, *target)) {
        return;
      }
    }
  }
}

// The last "/docker/" in the line wins, and the id runs to the next slash:
// "0::/system.slice/docker/abc/init" gives "docker:abc".
std::optional<std::string> docker_label(std::string_view line) {
  const std::size_t at = line.rfind("/docker/");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view id = line.substr(at + 8);
  id = id.substr(0, id.find('/'));
  if (id.empty()) return std::nullopt;
  return "docker:" + std::string(first_chars(id, LABEL_ID_CHARS));
}

// Parts are split at every slash, with empty ones kept. The first part named containerd, docker or
// crio that has a part after it labels with that next part. Otherwise the last part labels:
// "/kubepods/burstable/pod1/abcdef" gives "container:abcdef".
std::optional<std::string> kubernetes_label(std::string_view line) {
  if (line.find("/containerd.service/") == std::string_view::npos &&
      line.find("/kubepods/") == std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t slash = line.find('/', start);
    parts.push_back(line.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "containerd" || parts[i] == "docker" || parts[i] == "crio") {
      return "k8s:" + std::string(first_chars(parts[i + 1], LABEL_ID_CHARS));
    }
  }
  // A line ending in a slash has an empty last part and yields no label.
  if (parts.back().empty()) return std::nullopt;
  return "container:" + std::string(first_chars(parts.back(), LABEL_ID_CHARS));
}

// The id runs from the last "/crio-" to the first dot: "/crio-abc.scope" gives "crio:abc".
std::optional<std::string> crio_label(std::string_view line) {
  const std::size_t at = line.rfind("/crio-");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view id = line.substr(at + 6);
  id = id.substr(0, id.find('.'));
  if (id.empty()) return std::nullopt;
  return "crio:" + std::string(first_chars(id, LABEL_ID_CHARS));
}

}  // namespace

std::string command_name(std::string_view comm_text) { return egress_detail::process_name(comm_text); }

std::optional<std::string> container_label(std::string_view cgroup_text) {
  // The first line yielding any label decides; within a line, the docker form is tried before the
  // Kubernetes form, and both before the crio form.
  for (const std::string_view line : split_lines(cgroup_text)) {
    if (auto label = docker_label(line)) return label;
    if (auto label = kubernetes_label(line)) return label;
    if (auto label = crio_label(line)) return label;
  }
  return std::nullopt;
}

SocketOwner describe_process(const Root& root, std::string_view pid,
                             const DiscoverySettings& settings) {
  const std::filesystem::path dir = root.proc_dir() / pid;
  // The directory is opened once and every read in describe_process_at is made relative to it.
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return {};
  }
  SocketOwner owner = describe_process_at(fd, settings);
  ::close(fd);
  return owner;
}

SocketOwner describe_process_at(int process_dir_fd, const DiscoverySettings& settings) {
  SocketOwner owner;
  // Read as bytes: a name that is not UTF-8 is kept, escaped, rather than lost, or the
  // process would pass every check of the policy unnamed.
  if (const auto comm = read_record_at(process_dir_fd, "comm")) {
    owner.process = command_name(*comm);
  }
  if (!settings.container_support) {
    return owner;
  }
  // A process in the host's own network namespace is not in a container, whatever its
  // control groups say; with neither namespace readable there is nothing to compare.
  const std::optional<std::string> netns = read_link_at(process_dir_fd, "ns/net");
  if (netns && settings.host_netns && *netns == *settings.host_netns) {
    return owner;
  }
  // With only one side readable, host membership cannot be ruled out, so the control groups
  // decide.
  if (!netns && !settings.host_netns) {
    return owner;
  }
  // A control-group file that is not valid UTF-8 gives no label.
  if (const auto cgroup = read_file_at(process_dir_fd, "cgroup"); cgroup && is_valid_utf8(*cgroup)) {
    owner.container = container_label(*cgroup);
  }
  return owner;
}

SocketOwner find_socket_owner(const Root& root, std::string_view inode,
                              const DiscoverySettings& settings) {
  // Inode "4242" gives "socket:[4242]", which must equal the link text exactly.
  const std::string target = std::string(SOCKET_PREFIX) + std::string(inode) + "]";
  std::optional<std::string> owner_pid;
  walk_descriptors(root, [&](std::string_view pid, const std::string& link) {
    if (link != target) return false;
    owner_pid = std::string(pid);
    return true;
  });
  return owner_pid ? describe_process(root, *owner_pid, settings) : SocketOwner{};
}

std::unordered_map<std::string, SocketOwner> find_socket_owners(
    const Root& root, const std::vector<std::string_view>& inodes, const DiscoverySettings& settings) {
  // Duplicate inodes collapse into one; the views point into the caller's strings, which must
  // outlive the call.
  std::unordered_set<std::string_view> wanted(inodes.begin(), inodes.end());
  // Inode -> pid of the first holder; later holders never replace it, so the answer is
  // find_socket_owner's. Once every socket has a holder no later process can change one.
  std::unordered_map<std::string, std::string> holder;
  if (!wanted.empty()) {
    walk_descriptors(root, [&](std::string_view pid, const std::string& link) {
      // Only links of the form "socket:[…]" can name a wanted inode; every other link is rejected
      // before any lookup.
      if (link.size() <= SOCKET_PREFIX.size() || !link.starts_with(SOCKET_PREFIX) ||
          link.back() != ']') {
        return false;
      }
      const std::string_view inode =
          std::string_view(link).substr(SOCKET_PREFIX.size(), link.size() - SOCKET_PREFIX.size() - 1);
      const auto it = wanted.find(inode);
      if (it == wanted.end()) {
        return false;
      }
      holder.emplace(std::string(inode), std::string(pid));
      // Erasing the inode means a later holder of the same socket is never seen here.
      wanted.erase(it);
      return wanted.empty();
    });
  }
  // Keyed by pid, so a process holding several wanted sockets is described once and its owner is
  // copied to each inode.
  std::unordered_map<std::string, SocketOwner> described;
  std::unordered_map<std::string, SocketOwner> out;
  for (const auto& [inode, pid] : holder) {
    auto it = described.find(pid);
    if (it == described.end()) {
      it = described.emplace(pid, describe_process(root, pid, settings)).first;
    }
    out.emplace(inode, it->second);
  }
  return out;
}

// The views point into the connections' own inode strings and stay valid only while those are
// unchanged.
std::vector<std::string_view> connection_inodes(const std::vector<Connection>& connections) {
  std::vector<std::string_view> inodes;
  inodes.reserve(connections.size());
  for (const Connection& c : connections) {
    inodes.push_back(c.inode);
  }
  return inodes;
}

void attach_owners(std::vector<Connection>& connections,
                   const std::unordered_map<std::string, SocketOwner>& owners) {
  for (Connection& c : connections) {
    // A connection whose inode has no entry is left as it was.
    if (const auto it = owners.find(c.inode); it != owners.end()) {
      c.process = it->second.process;
      c.container = it->second.container;
    }
  }
}

}  // namespace quellis
