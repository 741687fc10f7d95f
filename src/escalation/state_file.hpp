#pragma once
// Replacing a state file that another process (the daemon, an operator command) may be
// replacing at the same time: each writer uses its own temporary file in the same
// directory, so two writers never interleave inside one file and a crash (SIGKILL
// included) leaves either the old or the new content. The stamp of what was written lets
// a writer notice later that someone else replaced the file.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/fs.hpp"

namespace quellis {

/// Identifies one version of a file: another inode or another modification time means
/// someone replaced or rewrote it.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  long long mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

/// The stamp of `path` now; nullopt when it does not exist or cannot be examined.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

/// Writes `content` to a uniquely named temporary file next to `path` (permission bits
/// `mode`), fsyncs it, renames it over `path` and fsyncs the directory. Returns the stamp
/// of the file as written. A failed step removes the temporary file.
tl::expected<FileStamp, AtomicWriteError> replace_file_unique(const std::filesystem::path& path,
                                                             std::string_view content,
                                                             unsigned mode = 0644);

}  // namespace quellis
