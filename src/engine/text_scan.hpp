#pragma once
// Character tests with the catalogue's Unicode meaning, for the parts of classification
// that read a line directly instead of running a pattern: \s is Unicode White_Space and
// \d a Unicode decimal digit. Offsets are in bytes; the text is valid UTF-8.

#include <cstddef>
#include <string_view>

#include "common/text.hpp"

namespace quellis {

/// Length of the White_Space character starting at `i`, or 0.
inline std::size_t space_len(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  return unicode_space_len(s.substr(i));
}

/// Length of the White_Space character ending just before `end`, or 0.
inline std::size_t space_len_before(std::string_view s, std::size_t end) {
  const auto c = static_cast<unsigned char>(s[end - 1]);
  if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  return unicode_space_len_back(s.substr(0, end));
}

/// Length of the decimal digit (General_Category Nd) starting at `i`, or 0.
std::size_t digit_len(std::string_view s, std::size_t i);

/// End of the run of non-White_Space characters starting at `i`.
inline std::size_t run_end(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == ' ' || (c >= '\t' && c <= '\r')) break;
      ++i;
    } else {
      if (unicode_space_len(s.substr(i)) != 0) break;
      ++i;  // a non-space character: its continuation bytes never start a space
    }
  }
  return i;
}

/// Start of the run of non-White_Space characters ending at `end`, not before `lo`.
inline std::size_t run_start(std::string_view s, std::size_t end, std::size_t lo) {
  while (end > lo && space_len_before(s, end) == 0) --end;
  return end;
}

}  // namespace quellis
