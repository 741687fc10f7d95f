#pragma once
// Rewrites the catalogue's Perl-style patterns into RE2 syntax with Unicode semantics.
// RE2's own \d, \s and \S are ASCII-only; log lines are not.

#include <string>
#include <string_view>

namespace quellis {

/// The Unicode White_Space characters as the body of an RE2 character class.
extern const std::string_view UNICODE_SPACE_CLASS;
/// Unicode word characters (Alphabetic, marks, decimal digits, connector punctuation,
/// join controls) as the body of an RE2 character class.
extern const std::string_view UNICODE_WORD_CLASS;

/// `\d` becomes \p{Nd}; `\s` and `\S` become classes of Unicode White_Space; `\w` inside a
/// character class becomes the Unicode word characters. Any other escape passes unchanged.
/// `\b`, `\B`, `\D`, `\W`, a bare `\w`, and `\S` inside a class are not supported (RE2 has
/// no Unicode form of them) and make the function return an empty string.
std::string to_re2_syntax(std::string_view pattern);

}  // namespace quellis
