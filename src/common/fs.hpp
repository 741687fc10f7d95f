#pragma once
// Thin file helpers; every failure comes back as an Error naming the path.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quellis {

/// Reads a whole file.
Result<std::string> read_file(const std::filesystem::path& path);

/// Reads `fd` to its end into `out`; false with errno set on a read error. EINTR is retried.
bool read_all(int fd, std::string& out);

/// Writes all of `content` to `fd`; false with errno set on a write error. EINTR is retried.
bool write_all(int fd, std::string_view content);

/// fsync that retries on EINTR; false with errno set on any other error.
bool fsync_retrying(int fd);

/// Replaces `path` so that a crash leaves either the old or the new content, never half:
/// writes "{path}.tmp", fsyncs it, renames it over `path`, then fsyncs the directory.
Result<> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                           unsigned mode = 0644);

/// The step of an atomic replacement that failed.
enum class AtomicWriteStep { Create, Write, Sync, Rename };

struct AtomicWriteError {
  AtomicWriteStep step;
  int errnum = 0;
  /// The same text write_file_atomic returns.
  std::string message;
};

/// write_file_atomic for callers whose reports differ by the failing step (a read-only
/// state directory is worth less noise than a failed write).
tl::expected<void, AtomicWriteError> write_file_atomic_steps(const std::filesystem::path& path,
                                                            std::string_view content,
                                                            unsigned mode = 0644);

/// Modification time in nanoseconds since the epoch; nullopt when the file is missing.
std::optional<long long> mtime_ns(const std::filesystem::path& path);

/// Describes errno like the C library does: "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

}  // namespace quellis
