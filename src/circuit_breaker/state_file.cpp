/*
 * Implements stamped reads and atomic replacement over raw POSIX calls. stamp_from turns a stat
 * record into a FileStamp, so stamp_of, read_stamped and replace_file produce equal stamps for the
 * same file version and callers can compare them. read_stamped takes its stamp from the descriptor
 * it reads. replace_file builds the new content in a temporary, renames it into place and stamps
 * the result. Failures come back as Result errors carrying the system's reason text.
 */
#include "circuit_breaker/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/fd.hpp"
#include "common/fs.hpp"

namespace quellis {
namespace {

// Folds the modification time into one nanosecond count: 5 seconds and 250 nanoseconds give
// 5'000'000'250.
FileStamp stamp_from(const struct stat& st) {
  return {st.st_dev, st.st_ino,
          static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec,
          st.st_size};
}

Result<> write_all(int fd, std::string_view content, const std::filesystem::path& path) {
  std::size_t done = 0;
  // Loops because write may accept fewer bytes than asked; an interrupted call is retried rather
  // than reported as a failure.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail("cannot write {}: {}", path.string(), os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return stamp_from(st);
}

Result<StampedText> read_stamped(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return fail("cannot open {}: {}", path.string(), os_error_text(errno));
  }
  struct stat st {};
  // The stamp comes from the open descriptor, not the path, so a rename over the path after open
  // cannot pair this text with another file's stamp.
  if (::fstat(fd.get(), &st) != 0) {
    return fail("cannot examine {}: {}", path.string(), os_error_text(errno));
  }
  StampedText out;
  out.stamp = stamp_from(st);
  char buf[65536];
  // Reads to end of file in 64 KiB chunks; an empty file gives empty text with a valid stamp.
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail("cannot read {}: {}", path.string(), os_error_text(errno));
    }
    if (n == 0) {
      break;
    }
    out.text.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<FileStamp> replace_file(const std::filesystem::path& path, std::string_view content,
                               mode_t mode) {
  const std::filesystem::path dir =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // mkostemp overwrites the six X's in place, which is why tmp is a mutable string and every later
  // call uses the filled-in name.
  std::string tmp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) {
    return fail("cannot create a temporary file beside {}: {}", path.string(),
                os_error_text(errno));
  }
  // From here on the temporary must not be left behind in a shared directory.
  const auto abandon = [&tmp](Error error) -> Result<FileStamp> {
    ::unlink(tmp.c_str());
    return tl::unexpected(std::move(error));
  };
  if (auto written = write_all(fd.get(), content, tmp); !written) {
    return abandon(written.error());
  }
  // The mode is set explicitly because mkostemp creates the file with mode 0600.
  if (::fchmod(fd.get(), mode) != 0) {
    return abandon(Error{fmt::format("cannot set the mode of {}: {}", tmp, os_error_text(errno))});
  }
  if (::fsync(fd.get()) != 0) {
    return abandon(Error{fmt::format("cannot sync {}: {}", tmp, os_error_text(errno))});
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return abandon(Error{fmt::format("cannot rename {} to {}: {}", tmp, path.string(),
                                     os_error_text(errno))});
  }
  struct stat st {};
  // The fstat result is checked only after the directory sync, so even a stamp failure still
  // leaves the rename flushed.
  const bool stamped = ::fstat(fd.get(), &st) == 0;
  // The rename itself must survive a crash too.
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A directory that cannot be opened or synced is not an error, because the new file is already
  // in place.
  if (dfd) {
    ::fsync(dfd.get());
  }
  if (!stamped) {
    return fail("cannot examine {}: {}", path.string(), os_error_text(errno));
  }
  return stamp_from(st);
}

}  // namespace quellis
