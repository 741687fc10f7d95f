/*
 * Writes a state file through a private temporary file beside it and reports a stamp made of
 * device, inode and nanosecond modification time. file_stamp reads the same stamp from a path, so
 * a caller keeping the stamp returned by replace_file_unique can later compare it with file_stamp
 * to see whether another process replaced the file.
 */
#include "escalation/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/fd.hpp"

namespace quellis {
namespace {

FileStamp stamp_of(const struct stat& st) {
  // Seconds and nanoseconds are folded into one count so a rewrite within the same second still
  // changes the stamp.
  return {st.st_dev, st.st_ino,
          static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return stamp_of(st);
}

tl::expected<FileStamp, AtomicWriteError> replace_file_unique(const std::filesystem::path& path,
                                                             std::string_view content,
                                                             unsigned mode) {
  const auto failure = [](AtomicWriteStep step, int e, std::string message) {
    return tl::unexpected(AtomicWriteError{step, e, std::move(message)});
  };
  std::string tmp = path.string() + ".tmp.XXXXXX";
  // mkostemp fills in the XXXXXX of tmp in place, so tmp names the file actually created.
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) {
    const int e = errno;
    return failure(AtomicWriteStep::Create, e,
                   fmt::format("cannot create {}: {}", tmp, os_error_text(e)));
  }
  const auto abandon = [&](AtomicWriteStep step, std::string_view what) {
    // errno is read before unlink, which may overwrite it.
    const int e = errno;
    ::unlink(tmp.c_str());
    return failure(step, e, fmt::format("cannot {} {}: {}", what, tmp, os_error_text(e)));
  };
  // mkstemp creates 0600; the operator commands read some of these files unprivileged.
  if (::fchmod(fd.get(), mode) != 0) {
    return abandon(AtomicWriteStep::Create, "set the mode of");
  }
  std::size_t done = 0;
  // write may write fewer bytes than asked or be interrupted, so it loops until every byte is
  // written.
  while (done < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return abandon(AtomicWriteStep::Write, "write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) {
    return abandon(AtomicWriteStep::Sync, "sync");
  }
  struct stat st {};
  // The stamp is taken from the open descriptor before the rename; the rename keeps the inode, so
  // the stamp matches what file_stamp will then see at path.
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
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The directory sync result is not checked: the new file is already in place, so its stamp is
  // returned either way.
  if (dfd) {
    ::fsync(dfd.get());
  }
  return stamp_of(st);
}

}  // namespace quellis
