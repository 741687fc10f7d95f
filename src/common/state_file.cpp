/*
 * Stamps files by device, inode, nanosecond modification time and size, and reads a file together
 * with the stamp of the same open descriptor. replace_file_unique writes a unique temporary beside
 * the target, sets its mode, then writes, fsyncs and stamps it. It then closes it, renames it over
 * the target and fsyncs the directory; a failure at any step up to the rename removes the
 * temporary. replace_file reduces its error to the message.
 */
#include "common/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/fd.hpp"

namespace quellis {
namespace {

FileStamp stamp_from(const struct stat& st) {
  // Seconds and nanoseconds merge into one count: 2 s and 5 ns give 2'000'000'005.
  return {st.st_dev, st.st_ino,
          static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec,
          st.st_size};
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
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
  // fstat on the descriptor stamps the file actually opened, even if the path is replaced between
  // the open and this call.
  if (::fstat(fd.get(), &st) != 0) {
    return fail("cannot examine {}: {}", path.string(), os_error_text(errno));
  }
  StampedText out;
  out.stamp = stamp_from(st);
  if (!read_all(fd.get(), out.text)) {
    return fail("cannot read {}: {}", path.string(), os_error_text(errno));
  }
  return out;
}

tl::expected<FileStamp, AtomicWriteError> replace_file_unique(const std::filesystem::path& path,
                                                             std::string_view content,
                                                             unsigned mode) {
  const auto failure = [](AtomicWriteStep step, int e, std::string message) {
    return tl::unexpected(AtomicWriteError{step, e, std::move(message)});
  };
  // A bare file name has no parent path, so the temporary goes in the current directory.
  const std::filesystem::path dir =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // Being in the same directory keeps it on the same file system, so the later rename replaces the
  // target in one step; mkostemp fills in the XXXXXX.
  std::string tmp = (dir / ("." + path.filename().string() + ".tmp.XXXXXX")).string();
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) {
    // errno is copied at once, before any later call can overwrite it.
    const int e = errno;
    return failure(AtomicWriteStep::Create, e,
                   fmt::format("cannot create a temporary file beside {}: {}", path.string(),
                               os_error_text(e)));
  }
  // From here on the temporary must not be left behind, least of all in a shared directory.
  const auto abandon = [&](AtomicWriteStep step, std::string_view what) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return failure(step, e, fmt::format("cannot {} {}: {}", what, tmp, os_error_text(e)));
  };
  // mkstemp creates 0600; the operator commands read some of these files unprivileged.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
    return abandon(AtomicWriteStep::Create, "set the mode of");
  }
  if (!write_all(fd.get(), content)) {
    return abandon(AtomicWriteStep::Write, "write");
  }
  // The content reaches the disk before the name can point at it, so a crash never leaves the
  // target name on empty or partial data.
  if (::fsync(fd.get()) != 0) {
    return abandon(AtomicWriteStep::Sync, "sync");
  }
  struct stat st {};
  // Stamped while still open: after the rename this inode is the target, so the stamp matches what
  // file_stamp sees until the file is rewritten.
  if (::fstat(fd.get(), &st) != 0) {
    return abandon(AtomicWriteStep::Sync, "examine");
  }
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return failure(AtomicWriteStep::Rename, e,
                   fmt::format("cannot rename {} to {}: {}", tmp, path.string(), os_error_text(e)));
  }
  // The rename itself must survive a crash too.
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) {
    ::fsync(dfd.get());
  }
  return stamp_from(st);
}

Result<FileStamp> replace_file(const std::filesystem::path& path, std::string_view content,
                               unsigned mode) {
  auto written = replace_file_unique(path, content, mode);
  // The step and errno are dropped; only the message is kept.
  if (!written) {
    return tl::unexpected(Error{std::move(written.error().message)});
  }
  return *written;
}

bool is_replace_temporary(std::string_view file_name) {
  // Example: ".state.tmp.Ab12Cd" matches, while "state" and a lone "." do not.
  return file_name.size() > 1 && file_name.front() == '.' &&
         file_name.find(".tmp.") != std::string_view::npos;
}

}  // namespace quellis
