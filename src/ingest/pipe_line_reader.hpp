#pragma once
// Line-at-a-time reading of a child's output pipe, shared by every collector thread.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/fd.hpp"
#include "ingest/normalize_line.hpp"

namespace quellis {

/// Reads lines from a pipe through one 8,192-byte buffer. A reader thread sleeps in the
/// blocking read while the child is quiet; the stream ends when every writer is gone.
class PipeLineReader {
 public:
  static constexpr std::size_t BUFFER_SIZE = 8192;

  explicit PipeLineReader(UniqueFd fd) : m_fd(std::move(fd)) {}

  /// Puts the next line, with its "\n" when it has one (text left at the end of the
  /// stream is a last line without it), into `line`; false at the end of the stream. A
  /// line longer than MAX_LINE_BYTES (plus its line end) is skipped to its "\n" without
  /// being held, and counted: a writer that never ends its line cannot grow the reader.
  bool read_line(std::string& line);

  /// Lines skipped for their length so far.
  std::size_t overlong() const { return m_overlong; }

  /// Closes the pipe; later reads report the end of the stream.
  void close() { m_fd.reset(); }

 private:
  UniqueFd m_fd;
  std::array<char, BUFFER_SIZE> m_buf{};
  std::size_t m_pos = 0;
  std::size_t m_len = 0;
  std::size_t m_overlong = 0;
};

/// `text` cut to at most `max_bytes` without splitting a UTF-8 sequence: when the cut
/// would fall inside a character, that whole character is left out.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace quellis
