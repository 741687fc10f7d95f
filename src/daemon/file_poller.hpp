#pragma once
// Polling of one configured collector file by the main loop: only the bytes appended since
// the last read are read, an incomplete last line waits for its end, and a file that
// shrank or was replaced (new inode) is read again from its beginning.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "collectors/read_error_report.hpp"

namespace quellis {

/// Device and inode of a file: the identity that survives renames and differs after a
/// rotation recreated the file.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

/// The identity of the file `path` names now (symlinks followed); nullopt when it cannot
/// be examined.
std::optional<FileId> file_id(const std::filesystem::path& path);

class FilePoller {
 public:
  /// A line longer than this without its end is dropped up to its line feed, so that a
  /// writer that never ends its line cannot grow the daemon's memory without bound.
  static constexpr std::size_t MAX_PENDING = 1 << 20;

  explicit FilePoller(std::filesystem::path path);

  /// Takes the file's current end as the read position: lines already in it are never
  /// delivered. A missing file is left unrecorded and will be read from its start.
  void skip_to_end();

  /// Hands every complete line appended since the last call to `on_line`, without its
  /// line feed and a carriage return before it. Lines that are not valid UTF-8 are
  /// dropped one by one. A file that cannot be read is skipped for this pass and keeps its
  /// recorded position; a file found missing is read from its start when it reappears.
  /// A file that exists but cannot be read (permission denied, ...) is logged at WARN
  /// with the error once, and again only after it has been read successfully in between.
  /// Returns the number of lines delivered.
  std::size_t poll(const std::function<void(std::string_view)>& on_line);

  const std::filesystem::path& path() const { return m_path; }
  std::uint64_t offset() const { return m_offset; }
  std::optional<FileId> identity() const { return m_id; }

 private:
  void restart();
  void report_read_error(int errnum);
  void clear_read_error();
  void consume(std::string_view chunk, const std::function<void(std::string_view)>& on_line,
               std::size_t& delivered);

  std::filesystem::path m_path;
  std::optional<FileId> m_id;
  std::uint64_t m_offset = 0;
  std::string m_pending;
  bool m_discarding = false;
  ReadErrorReport m_read_error;
};

}  // namespace quellis
