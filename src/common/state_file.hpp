#pragma once
// Replacing a state file that another writer (the daemon, an operator command, another host
// sharing the fleet directory) may be replacing at the same time: each writer uses its own
// temporary file in the same directory, so two writers never interleave inside one file and
// a crash (SIGKILL included) leaves either the old or the new content. The stamp of what was
// written or read lets a writer notice later that someone else replaced the file.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/fs.hpp"

namespace quellis {

/// Identifies one version of a file: a rewrite by anyone changes the inode (rename), the
/// modification time or the size.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  long long mtime_ns = 0;
  off_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

/// The stamp of `path` now; nullopt when it does not exist or cannot be examined.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

struct StampedText {
  std::string text;
  FileStamp stamp;
};

/// Reads `path` and the stamp of the very file read (taken from the open descriptor).
Result<StampedText> read_stamped(const std::filesystem::path& path);

/// Writes `content` to a uniquely named hidden temporary ".{name}.tmp.XXXXXX" next to
/// `path` (permission bits `mode`), fsyncs it, renames it over `path` and fsyncs the
/// directory. Returns the stamp of the file as written. A failed step removes the temporary.
tl::expected<FileStamp, AtomicWriteError> replace_file_unique(const std::filesystem::path& path,
                                                             std::string_view content,
                                                             unsigned mode = 0644);

/// replace_file_unique for callers that only need the message.
Result<FileStamp> replace_file(const std::filesystem::path& path, std::string_view content,
                               unsigned mode = 0644);

/// True for the temporaries replace_file_unique leaves while it writes: readers of a shared
/// directory pass over them.
bool is_replace_temporary(std::string_view file_name);

}  // namespace quellis
