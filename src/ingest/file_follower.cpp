#include "ingest/file_follower.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/log.hpp"

namespace quellis {
namespace {

constexpr std::size_t READ_CHUNK = 64 * 1024;
// A directory holds a handful of rotated logs; one holding more is not searched further.
constexpr std::size_t MAX_DIRECTORY_ENTRIES = 10'000;

UniqueFd open_read(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

std::optional<struct stat> stat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::nullopt;
  }
  return st;
}

// Line feeds between `from` and the end of the open file `fd`, and where the last
// `keep` lines begin (so that a catch-up longer than `keep` skips the oldest).
struct LineScan {
  std::uint64_t lines = 0;
  std::uint64_t keep_from = 0;
};

LineScan scan_lines(int fd, std::uint64_t from, std::uint64_t size, std::uint64_t keep) {
  LineScan out;
  std::vector<char> buf(READ_CHUNK);
  std::uint64_t at = from;
  std::uint64_t total = 0;
  std::vector<std::uint64_t> ring(static_cast<std::size_t>(std::min<std::uint64_t>(keep, 1'000'000)) + 1);
  while (at < size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - at));
    const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
    if (n <= 0) {
      break;
    }
    const char* p = buf.data();
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0) {
      const void* hit = std::memchr(p, '\n', left);
      if (hit == nullptr) {
        break;
      }
      const auto step = static_cast<std::size_t>(static_cast<const char*>(hit) - p) + 1;
      ring[total % ring.size()] = at + static_cast<std::uint64_t>(p - buf.data()) + step;
      ++total;
      p += step;
      left -= step;
    }
    at += static_cast<std::uint64_t>(n);
  }
  out.lines = total;
  out.keep_from = from;
  if (total > keep && keep < ring.size()) {
    // The end of line total-keep-1 is where the kept lines start.
    out.keep_from = ring[(total - keep - 1) % ring.size()];
  }
  return out;
}

}  // namespace

std::string_view to_string(SourceState state) {
  switch (state) {
    case SourceState::Running: return "running";
    case SourceState::Waiting: return "waiting";
    case SourceState::Restarting: return "restarting";
    case SourceState::Disabled: return "disabled";
    case SourceState::Failed: return "failed";
  }
  return "unknown";
}

FileFollower::FileFollower(std::string path, std::string label)
    : m_path(std::move(path)), m_label(std::move(label)) {}

LineCounts FileFollower::counts() const {
  LineCounts out = m_counts;
  out.overlong += m_splitter.overlong();
  return out;
}

void FileFollower::adopt(UniqueFd fd, FileId id, std::uint64_t offset) {
  m_fd = std::move(fd);
  m_id = id;
  m_offset = offset;
  m_fingerprint = {};
  m_splitter.reset();
  m_state = SourceState::Running;
  m_backoff = FIRST_BACKOFF;
  m_read_error.succeeded(*log::collectors(), m_path);
}

void FileFollower::failed(int errnum, MonoTime now) {
  if (errnum == ENOENT) {
    m_state = SourceState::Waiting;
    return;
  }
  m_read_error.failed(*log::collectors(), m_path, errnum);
  m_state = SourceState::Restarting;
  m_retry_at = now + m_backoff;
  m_backoff = std::min(m_backoff * 2, MAX_BACKOFF);
}

bool FileFollower::open_path(bool at_end, MonoTime now) {
  UniqueFd fd = open_read(m_path);
  if (!fd) {
    failed(errno, now);
    return false;
  }
  const auto st = stat_fd(fd.get());
  if (!st) {
    failed(errno, now);
    return false;
  }
  if (S_ISDIR(st->st_mode)) {
    failed(EISDIR, now);
    return false;
  }
  adopt(std::move(fd), FileId{st->st_dev, st->st_ino}, at_end ? static_cast<std::uint64_t>(st->st_size) : 0);
  refresh_fingerprint(static_cast<std::uint64_t>(st->st_size));
  return true;
}

void FileFollower::start_at_end() { open_path(true, MonoTime{}); }

ResumeResult FileFollower::resume(const FilePosition& saved, std::uint64_t max_lines) {
  ResumeResult out;
  const auto matches = [&](int fd, const struct stat& st) {
    if (FileId{st.st_dev, st.st_ino} != saved.id || static_cast<std::uint64_t>(st.st_size) < saved.offset) {
      return false;
    }
    return saved.fingerprint.length == 0 || fingerprint_of(fd, saved.fingerprint.length) == saved.fingerprint;
  };
  UniqueFd fd = open_read(m_path);
  std::optional<struct stat> st = fd ? stat_fd(fd.get()) : std::nullopt;
  std::uint64_t successor_lines = 0;
  if (!st || !matches(fd.get(), *st)) {
    // Rotated while the daemon was down: the saved file lives on under another name in the
    // same directory. Its rest is read first, then the file now at the path from its start.
    if (st) {
      successor_lines = scan_lines(fd.get(), 0, static_cast<std::uint64_t>(st->st_size), max_lines).lines;
    }
    fd.reset();
    st.reset();
    const std::filesystem::path dir = std::filesystem::path(m_path).parent_path();
    if (DIR* d = ::opendir(dir.empty() ? "." : dir.c_str())) {
      std::size_t seen = 0;
      while (const dirent* e = ::readdir(d)) {
        if (++seen > MAX_DIRECTORY_ENTRIES) {
          break;
        }
        if (e->d_ino != saved.id.ino) {
          continue;
        }
        UniqueFd candidate = open_read((dir / e->d_name).string());
        const auto cst = candidate ? stat_fd(candidate.get()) : std::nullopt;
        if (cst && S_ISREG(cst->st_mode) && matches(candidate.get(), *cst)) {
          fd = std::move(candidate);
          st = cst;
          break;
        }
      }
      ::closedir(d);
    }
  }
  if (!st) {
    start_at_end();
    return out;
  }
  const auto size = static_cast<std::uint64_t>(st->st_size);
  const LineScan scan = scan_lines(fd.get(), saved.offset, size, max_lines);
  adopt(std::move(fd), saved.id, scan.keep_from);
  refresh_fingerprint(size);
  out.resumed = true;
  out.offset = saved.offset;
  out.lines_behind = scan.lines + successor_lines;
  return out;
}

void FileFollower::refresh_fingerprint(std::uint64_t size) {
  if (m_fingerprint.length >= Fingerprint::FINGERPRINT_BYTES || size <= m_fingerprint.length) {
    return;
  }
  if (auto fp = fingerprint_of(m_fd.get(), size)) {
    m_fingerprint = *fp;
  }
}

void FileFollower::restart_file(const char* why) {
  log::collectors()->info("Log file {} {}: reading it from its start", m_path, why);
  m_offset = 0;
  m_fingerprint = {};
  m_splitter.reset();
}

void FileFollower::emit(std::string_view raw, const Deliver& deliver, WallTime wall_now) {
  const NormalizedLine line = normalize_line(raw);
  if (m_counts.count(line.verdict)) {
    m_last_line = wall_now;
    deliver(line.text);
  }
}

bool FileFollower::poll(const Deliver& deliver, std::size_t budget, MonoTime now, WallTime wall_now) {
  if (!m_fd) {
    if (m_state == SourceState::Restarting && now < m_retry_at) {
      return false;
    }
    // A file that appears (or becomes readable) after the start is new: read from its start.
    if (!open_path(false, now)) {
      return false;
    }
  }
  const auto on_line = [&](std::string_view raw) { emit(raw, deliver, wall_now); };
  const auto st = stat_fd(m_fd.get());
  if (!st) {
    return false;
  }
  auto size = static_cast<std::uint64_t>(st->st_size);
  if (size < m_offset) {
    restart_file("was truncated");
  } else if (m_fingerprint.length > 0 && fingerprint_of(m_fd.get(), m_fingerprint.length) != m_fingerprint) {
    // Same inode, same or larger size, other first bytes: truncated and written again
    // between two looks. Neither the size nor the modification time (a clock tick of a
    // few milliseconds) can show that; one read of the first bytes per look can.
    restart_file("was rewritten");
  }
  if (m_buffer.empty()) {
    m_buffer.resize(READ_CHUNK);
  }
  std::size_t spent = 0;
  while (m_offset < size && spent < budget) {
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::min(m_buffer.size(), budget - spent), size - m_offset));
    const ssize_t n = ::pread(m_fd.get(), m_buffer.data(), want, static_cast<off_t>(m_offset));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      const int errnum = errno;
      m_fd.reset();
      failed(errnum, now);
      return false;
    }
    if (n == 0) {
      break;
    }
    m_offset += static_cast<std::uint64_t>(n);
    spent += static_cast<std::size_t>(n);
    m_splitter.feed(std::string_view(m_buffer.data(), static_cast<std::size_t>(n)), on_line);
  }
  refresh_fingerprint(size);
  if (m_offset < size) {
    return true;
  }
  // Drained. Whether the path still names this file is asked only now, so that a rotated
  // file's last lines are read before its successor's first.
  const std::optional<FileId> current = file_id(m_path);
  if (current && *current != m_id) {
    // Its last line may lack its line feed; the file will not grow any more.
    m_splitter.finish(on_line);
    log::collectors()->info("Log file {} was rotated: reading the new file from its start", m_path);
    m_fd.reset();
    if (open_path(false, now)) {
      return true;  // read on the next call, within its own budget
    }
  }
  return false;
}

std::optional<FilePosition> FileFollower::position() const {
  if (!m_fd) {
    return std::nullopt;
  }
  return FilePosition{m_path, m_id, m_offset - m_splitter.pending_bytes(), m_fingerprint};
}

}  // namespace quellis
