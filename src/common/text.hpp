#pragma once
// Byte-level text helpers: UTF-8 validation and repair, Unicode-aware trimming.

#include <string>
#include <string_view>

namespace quellis {

/// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

/// Length in bytes of the well-formed UTF-8 sequence that starts `text`; 0 when `text` is
/// empty or starts with an invalid or truncated sequence.
std::size_t utf8_sequence_len(std::string_view text);

/// Replaces every invalid UTF-8 sequence with U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view text);

/// Length in bytes of the Unicode White_Space character starting at `text`, or 0.
std::size_t unicode_space_len(std::string_view text);

/// Length in bytes of a Unicode White_Space character that ends `text`, or 0.
std::size_t unicode_space_len_back(std::string_view text);

/// Strips leading and trailing Unicode White_Space (not only ASCII blanks).
std::string_view trim_unicode(std::string_view text);

/// Strips leading and trailing ASCII white space.
std::string_view trim_ascii(std::string_view text);

}  // namespace quellis
