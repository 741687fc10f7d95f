#pragma once
// Following one log file inside the daemon: only appended bytes are read, a rotated file is
// read to its end before its successor is read from the start, a file truncated or
// rewritten in place is read again from its start, and memory stays bounded whatever the
// file holds. It replaces `tail -F`, which loses the lines of a truncation followed at once
// by a larger write, cannot say where it stopped, and dies without anyone noticing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.hpp"
#include "ingest/file_identity.hpp"
#include "ingest/line_splitter.hpp"
#include "ingest/normalize_line.hpp"
#include "ingest/read_error_report.hpp"
#include "ingest/source_status.hpp"

namespace quellis {

/// Where reading of one file stands: saved across restarts.
struct FilePosition {
  std::string path;
  FileId id;
  std::uint64_t offset = 0;
  Fingerprint fingerprint;
  bool operator==(const FilePosition&) const = default;
};

/// What a resume found.
struct ResumeResult {
  /// Resumed at the saved offset (in the file itself, or in its rotated predecessor).
  bool resumed = false;
  std::uint64_t offset = 0;
  /// Complete lines between the offset and the end (of the rotated file, then the new one).
  std::uint64_t lines_behind = 0;
};

class FileFollower {
 public:
  using Deliver = std::function<void(std::string_view line)>;
  using MonoTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  static constexpr std::chrono::seconds FIRST_BACKOFF{1};
  static constexpr std::chrono::seconds MAX_BACKOFF{60};

  FileFollower(std::string path, std::string label);

  /// Reading starts at the file's current end; a file missing now is read from its start
  /// when it appears.
  void start_at_end();

  /// Resumes at `saved` when the file (or, rotated meanwhile, its predecessor found by
  /// identity in the same directory) still has the saved identity and fingerprint; at most
  /// `max_lines` lines behind are read (the oldest are skipped). Otherwise starts at the end.
  ResumeResult resume(const FilePosition& saved, std::uint64_t max_lines);

  /// Reads at most `budget` bytes appended since the last call and hands each line that
  /// normalize_line accepts to `deliver`. A file that cannot be opened is retried with a
  /// back-off (1 s doubling to 60 s); an unreadable one is reported once until it reads
  /// again. Returns whether bytes remain to be read (the budget ran out).
  bool poll(const Deliver& deliver, std::size_t budget, MonoTime now, WallTime wall_now);

  /// The position to save; nullopt while no file is open.
  std::optional<FilePosition> position() const;

  const std::string& path() const { return m_path; }
  const std::string& label() const { return m_label; }
  SourceState state() const { return m_state; }
  std::optional<WallTime> last_line() const { return m_last_line; }
  LineCounts counts() const;

 private:
  bool open_path(bool at_end, MonoTime now);
  void adopt(UniqueFd fd, FileId id, std::uint64_t offset);
  void failed(int errnum, MonoTime now);
  void restart_file(const char* why);
  void refresh_fingerprint(std::uint64_t size);
  void emit(std::string_view raw, const Deliver& deliver, WallTime wall_now);

  std::string m_path;
  std::string m_label;
  UniqueFd m_fd;
  FileId m_id;
  std::uint64_t m_offset = 0;
  Fingerprint m_fingerprint;
  LineSplitter m_splitter;
  LineCounts m_counts;
  ReadErrorReport m_read_error;
  SourceState m_state = SourceState::Waiting;
  std::optional<WallTime> m_last_line;
  MonoTime m_retry_at{};
  std::chrono::seconds m_backoff = FIRST_BACKOFF;
  std::vector<char> m_buffer;
};

}  // namespace quellis
