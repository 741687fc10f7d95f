/*
 * Wraps POSIX file calls: whole-file reads, write and fsync loops that retry EINTR, atomic
 * replacement through a temporary file and rename, and modification-time lookup. read_file and the
 * atomic writers build on read_all and write_all. Their failure messages end with os_error_text,
 * which reuses SpawnError's strerror text.
 */
#include "common/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/child_process.hpp"
#include "common/fd.hpp"

namespace quellis {

std::string os_error_text(int errnum) { return SpawnError{errnum}.describe(); }

Result<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return fail("cannot open {}: {}", path.string(), os_error_text(errno));
  }
  std::string out;
  // errno is still the one from the failed read, and any partial content is discarded.
  if (!read_all(fd.get(), out)) {
    return fail("cannot read {}: {}", path.string(), os_error_text(errno));
  }
  return out;
}

// Appends rather than clears, so out keeps what it held before. An empty file returns true with
// out unchanged.
bool read_all(int fd, std::string& out) {
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (n == 0) {
      return true;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool write_all(int fd, std::string_view content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    // A short write advances done, and the loop writes the remainder.
    done += static_cast<std::size_t>(n);
  }
  return true;
}

tl::expected<void, AtomicWriteError> write_file_atomic_steps(const std::filesystem::path& path,
                                                            std::string_view content,
                                                            unsigned mode) {
  const auto failure = [](AtomicWriteStep step, int e, std::string message) {
    return tl::unexpected(AtomicWriteError{step, e, std::move(message)});
  };
  // For example, "/etc/x.conf" is written first as "/etc/x.conf.tmp".
  const std::filesystem::path tmp = path.string() + ".tmp";
  {
    // O_TRUNC overwrites a temporary file left by an earlier failed attempt. The file permissions
    // are mode minus the process umask.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) {
      // errno is saved before unlink and formatting can change it.
      const int e = errno;
      return failure(AtomicWriteStep::Create, e,
                     fmt::format("cannot create {}: {}", tmp.string(), os_error_text(e)));
    }
    if (!write_all(fd.get(), content)) {
      const int e = errno;
      ::unlink(tmp.c_str());
      return failure(AtomicWriteStep::Write, e,
                     fmt::format("cannot write {}: {}", tmp.string(), os_error_text(e)));
    }
    if (::fsync(fd.get()) != 0) {
      const int e = errno;
      ::unlink(tmp.c_str());
      return failure(AtomicWriteStep::Sync, e,
                     fmt::format("cannot sync {}: {}", tmp.string(), os_error_text(e)));
    }
  }
  // The inner scope has already closed the temporary file. rename replaces path in one step when
  // both names are on the same filesystem.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return failure(AtomicWriteStep::Rename, e,
                   fmt::format("cannot rename {} to {}: {}", tmp.string(), path.string(),
                               os_error_text(e)));
  }
  // The rename itself must survive a crash too.
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // A failure to open or sync the directory is ignored and the call still succeeds. A bare file
  // name uses ".".
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) {
    ::fsync(dfd.get());
  }
  return {};
}

Result<> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                           unsigned mode) {
  auto r = write_file_atomic_steps(path, content, mode);
  if (!r) {
    // Only the message is kept; the step and errno are dropped.
    return tl::unexpected(Error{std::move(r.error().message)});
  }
  return {};
}

std::optional<long long> mtime_ns(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  // For example, 5 seconds and 7 nanoseconds give 5000000007.
  return static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

}  // namespace quellis
