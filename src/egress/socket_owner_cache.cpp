#include "egress/socket_owner_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>

#include "common/fd.hpp"
#include "egress/proc_text.hpp"

namespace quellis {
namespace {

using egress_detail::Dir;
using egress_detail::parse_start_time;
using egress_detail::read_record_at;

constexpr std::string_view SOCKET_PREFIX = "socket:[";

// The inode in a "socket:[{inode}]" link target; nullopt for any other target.
std::optional<std::string_view> socket_inode(std::string_view link) {
  if (link.size() <= SOCKET_PREFIX.size() + 1 || !link.starts_with(SOCKET_PREFIX) || link.back() != ']') {
    return std::nullopt;
  }
  return link.substr(SOCKET_PREFIX.size(), link.size() - SOCKET_PREFIX.size() - 1);
}

// A /proc entry or descriptor name as a number; nullopt unless it is the number's own
// decimal text (real pids and descriptors have no leading zeros or signs).
std::optional<std::uint32_t> parse_number(std::string_view name) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (name.empty() || ec != std::errc() || end != name.data() + name.size() ||
      (name.size() > 1 && name.front() == '0') || name.front() == '-' || name.front() == '+') {
    return std::nullopt;
  }
  return value;
}

// One process directory, held open so that its start time and its descriptors are read
// from the same process even if the pid is reused meanwhile: an open /proc/{pid} stays
// bound to the process it was opened for and fails once that process is gone.
struct ProcessDir {
  UniqueFd fd;
  /// Its "fd" directory, where descriptors are read by number.
  UniqueFd descriptors;
  std::optional<std::uint64_t> start_time;
};

ProcessDir open_process(int proc_fd, std::uint32_t pid) {
  char name[16];
  const auto [end, ec] = std::to_chars(name, name + sizeof name - 1, pid);
  *end = '\0';
  ProcessDir p{UniqueFd(::openat(proc_fd, name, O_PATH | O_DIRECTORY | O_CLOEXEC)), UniqueFd(), std::nullopt};
  if (p.fd) {
    if (const auto stat = read_record_at(p.fd.get(), "stat")) {
      p.start_time = parse_start_time(*stat);
    }
    p.descriptors = UniqueFd(::openat(p.fd.get(), "fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  return p;
}

// The target of descriptor `fd` of an open process directory, as raw bytes; a target that
// is not valid UTF-8 can never equal a socket text, so no replacement is needed to compare.
std::optional<std::string_view> descriptor_link(const ProcessDir& p, std::uint32_t fd, char (&buf)[256]) {
  char name[16];
  const auto [end, ec] = std::to_chars(name, name + sizeof name - 1, fd);
  *end = '\0';
  const ssize_t n = ::readlinkat(p.descriptors.get(), name, buf, sizeof buf);
  if (n < 0 || static_cast<std::size_t>(n) == sizeof buf) {
    return std::nullopt;
  }
  return std::string_view(buf, static_cast<std::size_t>(n));
}

std::uint64_t slot_key(std::uint32_t pid, std::uint32_t fd) { return (std::uint64_t{pid} << 32) | fd; }

}  // namespace

std::unordered_map<std::string, SocketOwner> SocketOwnerCache::owners(
    const Root& root, const std::vector<std::string_view>& inodes, const DiscoverySettings& settings) {
  ++m_discovery;
  m_stats = {};
  const std::unordered_set<std::string_view> table(inodes.begin(), inodes.end());

  // Departed sockets are forgotten; the descriptors they occupied are where a process that
  // closed one connection most likely holds its next one (the lowest free descriptor).
  std::vector<Holder> vacated;
  for (auto it = m_entries.begin(); it != m_entries.end();) {
    if (table.contains(it->first)) {
      ++it;
      continue;
    }
    if (it->second.holder) vacated.push_back(*it->second.holder);
    it = m_entries.erase(it);
  }

  std::unordered_map<std::string_view, std::uint32_t> found;  // inode -> owner pid
  std::unordered_set<std::string_view> unknown;
  found.reserve(table.size());
  unknown.reserve(table.size());
  struct Check {
    std::string_view inode;
    Holder holder;
  };
  std::unordered_map<std::uint32_t, std::vector<Check>> checks_by_pid;
  for (const std::string_view inode : table) {
    const auto it = m_entries.find(std::string(inode));
    if (it == m_entries.end()) {
      unknown.insert(inode);
    } else if (it->second.holder) {
      checks_by_pid[it->second.holder->pid].push_back({inode, *it->second.holder});
    } else if (m_discovery - it->second.ownerless_since >= OWNERLESS_RECHECK_DISCOVERIES) {
      unknown.insert(inode);
    }
  }

  const auto remember = [&](std::string_view inode, Entry entry) {
    const auto it = m_entries.find(std::string(inode));
    if (it != m_entries.end()) {
      it->second = entry;
    } else if (m_entries.size() < m_capacity) {
      m_entries.emplace(std::string(inode), entry);
    }
  };

  const UniqueFd proc(::open(root.proc_dir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Processes whose sockets moved or closed: the likeliest holders of the unknown ones.
  std::unordered_set<std::uint32_t> suspects;
  // Descriptors confirmed this time hold known sockets; the walk need not read them again.
  std::unordered_set<std::uint64_t> confirmed_slots;
  char buf[256];
  // Each owner is described from the directory its descriptor was read through, so the
  // name and label are that process's even if its pid is reused meanwhile.
  std::unordered_map<std::uint32_t, SocketOwner> described;
  const auto describe = [&](std::uint32_t pid, const ProcessDir& p) {
    if (!described.contains(pid)) described.emplace(pid, describe_process_at(p.fd.get(), settings));
  };

  // Confirm each remembered holder: same process (start time) and the same descriptor
  // still linking to the socket.
  for (const auto& [pid, checks] : checks_by_pid) {
    const ProcessDir p = proc ? open_process(proc.get(), pid) : ProcessDir{};
    for (const Check& c : checks) {
      const bool same_process = p.start_time && *p.start_time == c.holder.start_time;
      std::optional<std::string_view> link;
      if (same_process) {
        link = descriptor_link(p, c.holder.fd, buf);
        ++m_stats.links_read;
      }
      if (link && socket_inode(*link) == c.inode) {
        found.emplace(c.inode, pid);
        describe(pid, p);
        confirmed_slots.insert(slot_key(pid, c.holder.fd));
        ++m_stats.confirmed;
        continue;
      }
      m_entries.erase(std::string(c.inode));
      unknown.insert(c.inode);
      if (same_process) {
        suspects.insert(pid);
      } else if (p.start_time) {
        m_walked_pids.erase(pid);  // the pid is another process now: walk it early
      }
    }
  }

  // Look in the descriptors that departed sockets left behind.
  if (!unknown.empty() && proc) {
    std::unordered_map<std::uint32_t, std::vector<Holder>> vacated_by_pid;
    for (const Holder& h : vacated) vacated_by_pid[h.pid].push_back(h);
    for (const auto& [pid, slots] : vacated_by_pid) {
      if (unknown.empty()) break;
      const ProcessDir p = open_process(proc.get(), pid);
      for (const Holder& h : slots) {
        if (!p.start_time || *p.start_time != h.start_time) continue;
        suspects.insert(pid);
        const auto link = descriptor_link(p, h.fd, buf);
        ++m_stats.links_read;
        const auto inode = link ? socket_inode(*link) : std::nullopt;
        const auto it = inode ? unknown.find(*inode) : unknown.end();
        if (it == unknown.end()) continue;
        found.emplace(*it, pid);
        describe(pid, p);
        confirmed_slots.insert(slot_key(pid, h.fd));
        remember(*it, Entry{h, 0});
        ++m_stats.found_in_vacated;
        unknown.erase(it);
      }
    }
  }

  // Walk /proc for the rest: processes no earlier walk saw first, then those whose sockets
  // changed, then every other, until each unknown socket is found.
  if (!unknown.empty()) {
    m_stats.walked = true;
    Dir top(::opendir(root.proc_dir().c_str()));
    std::vector<std::uint32_t> listing;
    while (top) {
      const dirent* e = top.next();
      if (e == nullptr) break;
      if (const auto pid = parse_number(e->d_name)) listing.push_back(*pid);
    }
    std::vector<std::uint32_t> order;
    order.reserve(listing.size());
    for (const std::uint32_t pid : listing) {
      if (!m_walked_pids.contains(pid)) order.push_back(pid);
    }
    for (const std::uint32_t pid : listing) {
      if (m_walked_pids.contains(pid) && suspects.contains(pid)) order.push_back(pid);
    }
    for (const std::uint32_t pid : listing) {
      if (m_walked_pids.contains(pid) && !suspects.contains(pid)) order.push_back(pid);
    }

    std::unordered_set<std::uint32_t> visited;
    std::vector<std::pair<std::string_view, std::optional<std::uint32_t>>> hits;  // inode, fd
    for (const std::uint32_t pid : order) {
      if (unknown.empty()) break;
      ProcessDir p{UniqueFd(::openat(top.fd(), std::to_string(pid).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
                   UniqueFd(), std::nullopt};
      if (!p.fd) continue;
      const int fd_dir = ::openat(p.fd.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd_dir < 0) continue;
      Dir fds(::fdopendir(fd_dir));
      if (!fds) {
        ::close(fd_dir);
        continue;
      }
      visited.insert(pid);
      ++m_stats.processes_walked;
      hits.clear();
      while (const dirent* link_entry = fds.next()) {
        const auto fd = parse_number(link_entry->d_name);
        if (fd && confirmed_slots.contains(slot_key(pid, *fd))) continue;
        const ssize_t n = ::readlinkat(fds.fd(), link_entry->d_name, buf, sizeof buf);
        ++m_stats.links_read;
        if (n < 0 || static_cast<std::size_t>(n) == sizeof buf) continue;
        const auto inode = socket_inode(std::string_view(buf, static_cast<std::size_t>(n)));
        const auto it = inode ? unknown.find(*inode) : unknown.end();
        if (it == unknown.end()) continue;
        hits.emplace_back(*it, fd);
        found.emplace(*it, pid);
        ++m_stats.found_by_walk;
        unknown.erase(it);
        if (unknown.empty()) break;
      }
      if (hits.empty()) continue;
      describe(pid, p);
      // Read after the descriptors: a start time read before them could belong to a
      // process that exited while they were read, but the open directory pins this one.
      if (const auto stat = read_record_at(p.fd.get(), "stat")) p.start_time = parse_start_time(*stat);
      for (const auto& [inode, fd] : hits) {
        // Without a start time or a descriptor number the holder cannot be confirmed
        // later; the socket is then looked up afresh each time.
        if (p.start_time && fd) {
          remember(inode, Entry{Holder{pid, *p.start_time, *fd}, 0});
        } else {
          m_entries.erase(std::string(inode));
        }
      }
    }

    std::unordered_set<std::uint32_t> walked;
    for (const std::uint32_t pid : listing) {
      if (walked.size() >= MAX_TRACKED_PROCESSES) break;
      if (visited.contains(pid) || m_walked_pids.contains(pid)) walked.insert(pid);
    }
    m_walked_pids = std::move(walked);

    // Not found by a walk of every process: in flight, or held where this process cannot
    // see. Remembered as such so that it does not send every check through /proc.
    for (const std::string_view inode : unknown) remember(inode, Entry{std::nullopt, m_discovery});
  }
  m_stats.ownerless = table.size() - found.size();

  std::unordered_map<std::string, SocketOwner> out;
  for (const auto& [inode, pid] : found) {
    out.emplace(std::string(inode), described.at(pid));
  }
  return out;
}

std::vector<Connection> discover_connections(const Root& root, const DiscoverySettings& settings,
                                             SocketOwnerCache& cache) {
  std::vector<Connection> out = read_connection_tables(root, settings);
  attach_owners(out, cache.owners(root, connection_inodes(out), settings));
  return out;
}

}  // namespace quellis
