#include "egress/socket_owner_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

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

// An inode's decimal text as a number; nullopt unless it is the number's own text, so that
// two texts give the same number only when they are the same text.
std::optional<std::uint64_t> parse_inode(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      (text.size() > 1 && text.front() == '0') || text.front() == '-' || text.front() == '+') {
    return std::nullopt;
  }
  return value;
}

constexpr std::int32_t NO_OWNER = -1;

}  // namespace

std::unordered_map<std::string, SocketOwner> SocketOwnerCache::owners(
    const Root& root, const std::vector<std::string_view>& inodes, const DiscoverySettings& settings) {
  const std::vector<const SocketOwner*> found = owners_in_order(root, inodes, settings);
  std::unordered_map<std::string, SocketOwner> out;
  for (std::size_t i = 0; i < inodes.size(); ++i) {
    if (found[i] != nullptr) out.emplace(std::string(inodes[i]), *found[i]);
  }
  return out;
}

std::vector<const SocketOwner*> SocketOwnerCache::owners_in_order(const Root& root,
                                                                  const std::vector<std::string_view>& inodes,
                                                                  const DiscoverySettings& settings) {
  ++m_discovery;
  m_stats = {};
  m_described.clear();
  const std::size_t n = inodes.size();
  // Per position of `inodes`: an index into m_described.
  std::vector<std::int32_t> owner(n, NO_OWNER);
  // (position, first position of the same inode): a table may name a socket twice.
  std::vector<std::pair<std::size_t, std::size_t>> duplicates;
  // Sockets to look for: inode -> first position.
  std::unordered_map<std::uint64_t, std::uint32_t> unknown;
  std::size_t unique = 0;

  struct Check {
    Holder holder;
    std::uint64_t inode;
    std::uint32_t index;
  };
  std::vector<Check> checks;
  checks.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto key = parse_inode(inodes[i]);
    if (!key) {
      ++unique;  // no link names it: ownerless
      continue;
    }
    const auto index = static_cast<std::uint32_t>(i);
    const auto it = m_entries.find(*key);
    if (it == m_entries.end()) {
      const auto [at, inserted] = unknown.try_emplace(*key, index);
      if (inserted) {
        ++unique;
      } else {
        duplicates.emplace_back(i, at->second);
      }
      continue;
    }
    Entry& e = it->second;
    if (e.seen == m_discovery) {
      duplicates.emplace_back(i, e.index);
      continue;
    }
    ++unique;
    e.seen = m_discovery;
    e.index = index;
    if (e.holder) {
      checks.push_back({*e.holder, *key, index});
    } else if (m_discovery - e.ownerless_since >= OWNERLESS_RECHECK_DISCOVERIES) {
      unknown.emplace(*key, index);
    }
  }

  // Departed sockets are forgotten; the descriptors they occupied are where a process that
  // closed one connection most likely holds its next one (the lowest free descriptor).
  std::vector<Holder> vacated;
  for (auto it = m_entries.begin(); it != m_entries.end();) {
    if (it->second.seen == m_discovery) {
      ++it;
      continue;
    }
    if (it->second.holder) vacated.push_back(*it->second.holder);
    it = m_entries.erase(it);
  }

  const auto remember = [&](std::uint64_t inode, std::uint32_t index, std::optional<Holder> holder) {
    const Entry entry{holder, holder ? 0 : m_discovery, m_discovery, index};
    const auto it = m_entries.find(inode);
    if (it != m_entries.end()) {
      it->second = entry;
    } else if (m_entries.size() < m_capacity) {
      m_entries.emplace(inode, entry);
    }
  };

  const UniqueFd proc(::open(root.proc_dir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Processes whose sockets moved or closed: the likeliest holders of the unknown ones.
  std::unordered_set<std::uint32_t> suspects;
  // Descriptors confirmed this time hold known sockets; the walk need not read them again.
  std::vector<std::uint64_t> confirmed_slots;
  confirmed_slots.reserve(checks.size());
  char buf[256];
  // Each owner is described from the directory its descriptor was read through, so the
  // name and label are that process's even if its pid is reused meanwhile.
  std::unordered_map<std::uint32_t, std::int32_t> described;
  const auto describe = [&](std::uint32_t pid, const ProcessDir& p) {
    const auto [it, inserted] = described.try_emplace(pid, static_cast<std::int32_t>(m_described.size()));
    if (inserted) m_described.push_back(describe_process_at(p.fd.get(), settings));
    return it->second;
  };

  // Confirm each remembered holder: same process (start time) and the same descriptor
  // still linking to the socket. Grouped by process, so that each one's directory and
  // start time are read once.
  std::sort(checks.begin(), checks.end(), [](const Check& a, const Check& b) {
    return slot_key(a.holder.pid, a.holder.fd) < slot_key(b.holder.pid, b.holder.fd);
  });
  for (std::size_t first = 0; first < checks.size();) {
    const std::uint32_t pid = checks[first].holder.pid;
    std::size_t last = first;
    while (last < checks.size() && checks[last].holder.pid == pid) ++last;
    const ProcessDir p = proc ? open_process(proc.get(), pid) : ProcessDir{};
    for (std::size_t k = first; k < last; ++k) {
      const Check& c = checks[k];
      const bool same_process = p.start_time && *p.start_time == c.holder.start_time;
      std::optional<std::string_view> link;
      if (same_process) {
        link = descriptor_link(p, c.holder.fd, buf);
        ++m_stats.links_read;
      }
      const auto linked = link ? socket_inode(*link) : std::nullopt;
      if (linked && parse_inode(*linked) == c.inode) {
        owner[c.index] = describe(pid, p);
        confirmed_slots.push_back(slot_key(pid, c.holder.fd));
        ++m_stats.confirmed;
        continue;
      }
      m_entries.erase(c.inode);
      unknown.emplace(c.inode, c.index);
      if (same_process) {
        suspects.insert(pid);
      } else if (p.start_time) {
        m_walked_pids.erase(pid);  // the pid is another process now: walk it early
      }
    }
    first = last;
  }

  // Look in the descriptors that departed sockets left behind.
  if (!unknown.empty() && proc && !vacated.empty()) {
    std::sort(vacated.begin(), vacated.end(),
              [](const Holder& a, const Holder& b) { return slot_key(a.pid, a.fd) < slot_key(b.pid, b.fd); });
    for (std::size_t first = 0; first < vacated.size() && !unknown.empty();) {
      const std::uint32_t pid = vacated[first].pid;
      std::size_t last = first;
      while (last < vacated.size() && vacated[last].pid == pid) ++last;
      const ProcessDir p = open_process(proc.get(), pid);
      for (std::size_t k = first; k < last; ++k) {
        const Holder& h = vacated[k];
        if (!p.start_time || *p.start_time != h.start_time) continue;
        suspects.insert(pid);
        const auto link = descriptor_link(p, h.fd, buf);
        ++m_stats.links_read;
        const auto linked = link ? socket_inode(*link) : std::nullopt;
        const auto inode = linked ? parse_inode(*linked) : std::nullopt;
        const auto it = inode ? unknown.find(*inode) : unknown.end();
        if (it == unknown.end()) continue;
        owner[it->second] = describe(pid, p);
        confirmed_slots.push_back(slot_key(pid, h.fd));
        remember(it->first, it->second, h);
        ++m_stats.found_in_vacated;
        unknown.erase(it);
      }
      first = last;
    }
  }

  // Walk /proc for the rest: processes no earlier walk saw first, then those whose sockets
  // changed, then every other, until each unknown socket is found.
  if (!unknown.empty()) {
    m_stats.walked = true;
    std::sort(confirmed_slots.begin(), confirmed_slots.end());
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
    visited.reserve(order.size());
    struct Hit {
      std::uint64_t inode;
      std::uint32_t index;
      std::optional<std::uint32_t> fd;
    };
    std::vector<Hit> hits;
    char name[16];
    for (const std::uint32_t pid : order) {
      if (unknown.empty()) break;
      const auto [end, ec] = std::to_chars(name, name + sizeof name - 1, pid);
      *end = '\0';
      ProcessDir p{UniqueFd(::openat(top.fd(), name, O_PATH | O_DIRECTORY | O_CLOEXEC)), UniqueFd(), std::nullopt};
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
      // This process's confirmed descriptors, if any.
      const auto slots_from = std::lower_bound(confirmed_slots.begin(), confirmed_slots.end(), slot_key(pid, 0));
      const auto slots_to = std::upper_bound(slots_from, confirmed_slots.end(), slot_key(pid, UINT32_MAX));
      while (const dirent* link_entry = fds.next()) {
        std::optional<std::uint32_t> fd;
        if (slots_from != slots_to) {
          fd = parse_number(link_entry->d_name);
          if (fd && std::binary_search(slots_from, slots_to, slot_key(pid, *fd))) continue;
        }
        const ssize_t len = ::readlinkat(fds.fd(), link_entry->d_name, buf, sizeof buf);
        ++m_stats.links_read;
        if (len < 0 || static_cast<std::size_t>(len) == sizeof buf) continue;
        const auto linked = socket_inode(std::string_view(buf, static_cast<std::size_t>(len)));
        const auto inode = linked ? parse_inode(*linked) : std::nullopt;
        const auto it = inode ? unknown.find(*inode) : unknown.end();
        if (it == unknown.end()) continue;
        if (slots_from == slots_to) fd = parse_number(link_entry->d_name);
        hits.push_back({it->first, it->second, fd});
        ++m_stats.found_by_walk;
        unknown.erase(it);
        if (unknown.empty()) break;
      }
      if (hits.empty()) continue;
      const std::int32_t described_as = describe(pid, p);
      // Read after the descriptors: a start time read before them could belong to a
      // process that exited while they were read, but the open directory pins this one.
      if (const auto stat = read_record_at(p.fd.get(), "stat")) p.start_time = parse_start_time(*stat);
      for (const Hit& h : hits) {
        owner[h.index] = described_as;
        // Without a start time or a descriptor number the holder cannot be confirmed
        // later; the socket is then looked up afresh each time.
        if (p.start_time && h.fd) {
          remember(h.inode, h.index, Holder{pid, *p.start_time, *h.fd});
        } else {
          m_entries.erase(h.inode);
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
    for (const auto& [inode, index] : unknown) remember(inode, index, std::nullopt);
  }

  std::size_t found = 0;
  for (const std::int32_t o : owner) found += o != NO_OWNER ? 1 : 0;
  m_stats.ownerless = unique - found;
  for (const auto& [at, first] : duplicates) owner[at] = owner[first];

  std::vector<const SocketOwner*> out(n, nullptr);
  for (std::size_t i = 0; i < n; ++i) {
    if (owner[i] != NO_OWNER) out[i] = &m_described[static_cast<std::size_t>(owner[i])];
  }
  return out;
}

std::vector<Connection> discover_connections(const Root& root, const DiscoverySettings& settings,
                                             SocketOwnerCache& cache) {
  std::vector<Connection> out = read_connection_tables(root, settings);
  const std::vector<const SocketOwner*> owners = cache.owners_in_order(root, connection_inodes(out), settings);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (owners[i] == nullptr) continue;
    out[i].process = owners[i]->process;
    out[i].container = owners[i]->container;
  }
  return out;
}

}  // namespace quellis
