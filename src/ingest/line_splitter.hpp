#pragma once
// Cutting a byte stream into lines with bounded memory: a line that never ends costs at
// most MAX_LINE_BYTES of buffer, however long it runs, and reading resumes at its line feed.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "ingest/normalize_line.hpp"

namespace quellis {

class LineSplitter {
 public:
  using OnLine = std::function<void(std::string_view)>;

  /// Hands each complete line of `chunk` (without its "\n") to `on_line`; a line cut by
  /// the end of `chunk` waits for the next call. A line longer than MAX_LINE_BYTES (plus a
  /// "\r") is not handed over: it is counted once, and its bytes are dropped as they come.
  void feed(std::string_view chunk, const OnLine& on_line);

  /// The end of the stream: a waiting line without its "\n" is handed over (or counted
  /// as overlong); then the splitter is empty.
  void finish(const OnLine& on_line);

  /// Forgets a waiting partial line (the file it came from was replaced).
  void reset();

  /// Lines skipped for their length since construction.
  std::size_t overlong() const { return m_overlong; }
  /// Bytes held for the partial line (never above MAX_LINE_BYTES + 1).
  std::size_t pending_bytes() const { return m_pending.size(); }
  std::size_t pending_capacity() const { return m_pending.capacity(); }

 private:
  static constexpr std::size_t LIMIT = MAX_LINE_BYTES + 1;  // room for a "\r"

  std::string m_pending;
  bool m_skipping = false;
  std::size_t m_overlong = 0;
};

}  // namespace quellis
