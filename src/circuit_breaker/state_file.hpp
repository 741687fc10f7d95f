#pragma once
// Files the breaker shares with other writers: the state file (the daemon and operator
// commands) and the fleet files (other hosts). Writes replace the file atomically through
// a uniquely named temporary in the same directory, so two writers never share one
// temporary and a crash never leaves half a file; reads record which file they saw.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quellis {

/// Identifies one version of a file: a rewrite by anyone changes the inode (rename) or the
/// modification time.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  long long mtime_ns = 0;
  off_t size = 0;

  bool operator==(const FileStamp&) const = default;
};

/// The stamp of `path` now; nullopt when it does not exist or cannot be examined.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path);

struct StampedText {
  std::string text;
  FileStamp stamp;
};

/// Reads `path` and the stamp of the very file read (taken from the open descriptor).
Result<StampedText> read_stamped(const std::filesystem::path& path);

/// Writes `content` to a new temporary ".{name}.XXXXXX" beside `path`, fsyncs it, gives it
/// `mode`, renames it over `path` and fsyncs the directory. Returns the written file's stamp.
Result<FileStamp> replace_file(const std::filesystem::path& path, std::string_view content,
                               mode_t mode);

}  // namespace quellis
