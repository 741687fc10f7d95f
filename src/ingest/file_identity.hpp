#pragma once
// What makes a log file the same file: its identity (device, inode) survives a rename and
// differs after a rotation recreated it; the fingerprint of its first bytes tells a file
// truncated and written again, or an inode number the file system handed out anew.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quellis {

/// Device and inode of a file.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

/// The identity of the file `path` names now (symlinks followed); nullopt when it cannot
/// be examined.
std::optional<FileId> file_id(const std::filesystem::path& path);

/// A hash of the first `length` bytes (at most FINGERPRINT_BYTES) of a file.
struct Fingerprint {
  static constexpr std::uint32_t FINGERPRINT_BYTES = 256;
  std::uint32_t length = 0;
  std::uint64_t hash = 0;
  bool operator==(const Fingerprint&) const = default;
};

/// The fingerprint of the first min(`length`, FINGERPRINT_BYTES) bytes of the open file
/// `fd`; nullopt when they cannot all be read.
std::optional<Fingerprint> fingerprint_of(int fd, std::uint64_t length);

}  // namespace quellis
