#pragma once
// A fake /proc under a temp root: socket tables and process directories with descriptor
// links, command names, namespace links and control-group files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/root.hpp"
#include "support/temp_dir.hpp"

namespace quellis::test {

/// One table line in the kernel's layout; the fields that matter are 1, 2, 3 and 9.
inline std::string table_line(std::string_view local, std::string_view remote, std::string_view state,
                              std::string_view inode) {
  return fmt::format("   0: {} {} {} 00000000:00000000 00:00000000 00000000     0        0 {} 1 "
                     "0000000000000000 100 0 0 10 0\n",
                     local, remote, state, inode);
}

inline constexpr std::string_view TABLE_HEADER =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

struct FakeProcess {
  std::string pid;
  std::optional<std::string> comm;  // absent: no comm file
  std::vector<std::string> fd_targets;
  std::optional<std::string> netns;   // absent: no ns/net link
  std::optional<std::string> cgroup;  // absent: no cgroup file
  std::optional<std::uint64_t> start_time = 1000;  // absent: no stat file
};

/// A stat file's text in the kernel's layout, the start time in field 22.
inline std::string stat_text(std::string_view pid, std::string_view comm, std::uint64_t start_time) {
  return fmt::format("{} ({}) S 1 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 {} 8000000 500 "
                     "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0\n",
                     pid, comm, start_time);
}

class FakeProc {
 public:
  const Root& root() const { return m_root; }
  const std::filesystem::path& base() const { return m_dir.path(); }
  std::filesystem::path proc() const { return m_dir.path() / "proc"; }

  /// Writes /proc/net/{name} with the header and the given lines.
  void table(std::string_view name, const std::vector<std::string>& lines) const {
    std::string text(TABLE_HEADER);
    for (const std::string& l : lines) text += l;
    m_dir.write("proc/net/" + std::string(name), text);
  }

  void write(std::string_view relative, std::string_view content) const { m_dir.write(relative, content); }

  void link(const std::filesystem::path& at, std::string_view target) const {
    std::filesystem::create_directories(at.parent_path());
    std::filesystem::create_symlink(std::string(target), at);
  }

  void process(const FakeProcess& p) const {
    const auto dir = proc() / p.pid;
    std::filesystem::create_directories(dir / "fd");
    if (p.comm) m_dir.write("proc/" + p.pid + "/comm", *p.comm);
    for (std::size_t i = 0; i < p.fd_targets.size(); ++i) {
      link(dir / "fd" / std::to_string(i), p.fd_targets[i]);
    }
    if (p.netns) link(dir / "ns" / "net", *p.netns);
    if (p.cgroup) m_dir.write("proc/" + p.pid + "/cgroup", *p.cgroup);
    if (p.start_time) m_dir.write("proc/" + p.pid + "/stat", stat_text(p.pid, p.comm.value_or("?"), *p.start_time));
  }

  /// Points descriptor `fd` of process `pid` at `target`, replacing what it linked to.
  void set_descriptor(std::string_view pid, int fd, std::string_view target) const {
    const auto at = proc() / pid / "fd" / std::to_string(fd);
    std::filesystem::remove(at);
    link(at, target);
  }
  void close_descriptor(std::string_view pid, int fd) const {
    std::filesystem::remove(proc() / pid / "fd" / std::to_string(fd));
  }
  void remove_process(std::string_view pid) const { std::filesystem::remove_all(proc() / pid); }

  static std::string socket(std::string_view inode) { return fmt::format("socket:[{}]", inode); }

 private:
  TempDir m_dir;
  Root m_root{m_dir.path()};
};

}  // namespace quellis::test
