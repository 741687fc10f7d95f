#pragma once
// The one rule every source of lines applies before a line reaches the pipeline (files,
// the journal, the replay): the same bytes are judged the same way wherever they came from.

#include <cstddef>
#include <string_view>

namespace quellis {

/// The longest line taken, without its line end. A longer line is no log entry a parser
/// should see: it is counted and skipped, and the reader resynchronises at the next line feed.
inline constexpr std::size_t MAX_LINE_BYTES = 64 * 1024;

enum class LineVerdict {
  /// `text` holds the line, trimmed.
  Ok,
  /// Nothing but white space.
  Blank,
  /// Not well-formed UTF-8: counted, never parsed.
  InvalidUtf8,
  /// Longer than MAX_LINE_BYTES.
  Overlong,
};

struct NormalizedLine {
  LineVerdict verdict = LineVerdict::Blank;
  /// Points into the raw line; empty unless verdict is Ok.
  std::string_view text;
};

/// Judges one raw line (a trailing "\n" or "\r\n" allowed): too long, then not UTF-8, then
/// Unicode white space trimmed from both ends, blank when nothing is left.
NormalizedLine normalize_line(std::string_view raw);

/// Per-source tallies of what normalize_line turned away.
struct LineCounts {
  std::size_t lines = 0;
  std::size_t invalid_utf8 = 0;
  std::size_t overlong = 0;
  /// Adds the verdict to the tallies; true when the line is to be delivered.
  bool count(LineVerdict verdict);
};

}  // namespace quellis
