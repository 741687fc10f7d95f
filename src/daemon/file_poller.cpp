#include "daemon/file_poller.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/fd.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace quellis {
namespace {

constexpr std::size_t CHUNK = 1 << 20;

}  // namespace

std::optional<FileId> file_id(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return FileId{st.st_dev, st.st_ino};
}

FilePoller::FilePoller(std::filesystem::path path) : m_path(std::move(path)) {}

void FilePoller::restart() {
  m_offset = 0;
  m_pending.clear();
  m_discarding = false;
}

void FilePoller::report_read_error(int errnum) {
  m_read_error.failed(*log::daemon(), m_path.string(), errnum);
}

void FilePoller::clear_read_error() { m_read_error.succeeded(*log::daemon(), m_path.string()); }

void FilePoller::skip_to_end() {
  struct stat st {};
  if (::stat(m_path.c_str(), &st) != 0) {
    return;
  }
  m_id = FileId{st.st_dev, st.st_ino};
  m_offset = static_cast<std::uint64_t>(st.st_size);
  m_pending.clear();
  m_discarding = false;
}

void FilePoller::consume(std::string_view chunk,
                         const std::function<void(std::string_view)>& on_line,
                         std::size_t& delivered) {
  while (!chunk.empty()) {
    const std::size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      if (!m_discarding) {
        if (m_pending.size() + chunk.size() > MAX_PENDING) {
          m_pending.clear();
          m_discarding = true;
        } else {
          m_pending.append(chunk);
        }
      }
      return;
    }
    std::string_view line = chunk.substr(0, nl);
    chunk.remove_prefix(nl + 1);
    if (m_discarding) {
      m_discarding = false;
      continue;
    }
    // Most lines arrive whole within one chunk; only a line split across reads is copied.
    if (!m_pending.empty()) {
      m_pending.append(line);
      line = m_pending;
    }
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (is_valid_utf8(line)) {
      on_line(line);
      ++delivered;
    }
    m_pending.clear();
  }
}

std::size_t FilePoller::poll(const std::function<void(std::string_view)>& on_line) {
  UniqueFd fd(::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) {
      // The file is gone: whatever appears under this name later is a new file, even if
      // the file system hands it the freed inode number again.
      m_id.reset();
    } else {
      report_read_error(errno);
    }
    return 0;
  }
  // The identity and size come from the open descriptor, so a rotation between the check
  // and the read cannot mix the old file's position with the new file's content.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    report_read_error(errno);
    return 0;
  }
  const FileId id{st.st_dev, st.st_ino};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (m_id != id) {
    m_id = id;
    restart();
  } else if (size < m_offset) {
    restart();
  }
  if (size <= m_offset) {
    // Nothing new; a probe of one byte tells whether the file could be read at all (a
    // directory opens, but does not read).
    char probe = 0;
    if (::pread(fd.get(), &probe, 1, 0) < 0 && errno != EINTR) {
      report_read_error(errno);
    } else {
      clear_read_error();
    }
    return 0;
  }

  std::size_t delivered = 0;
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, size - m_offset)));
  // Read only up to the size seen now: a writer faster than the reader cannot keep one
  // pass going for ever; the rest is read on the next pass.
  while (m_offset < size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - m_offset));
    const ssize_t n = ::pread(fd.get(), buffer.data(), want, static_cast<off_t>(m_offset));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      report_read_error(errno);
      return delivered;
    }
    if (n == 0) {
      break;
    }
    m_offset += static_cast<std::uint64_t>(n);
    consume(std::string_view(buffer.data(), static_cast<std::size_t>(n)), on_line, delivered);
  }
  clear_read_error();
  return delivered;
}

}  // namespace quellis
