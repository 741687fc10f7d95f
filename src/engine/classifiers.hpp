#pragma once
// The two halves of classify_line; callers pass a trimmed, non-empty, valid UTF-8 line.

#include <optional>
#include <string_view>

#include "engine/security_event.hpp"

namespace quellis {

/// How the authentication rows are matched. `Regex` runs the catalogue's RE2 patterns and
/// defines the result. `Fast` gives the same result: on ASCII messages without a newline
/// it reads the few fixed shapes of the rows directly (RE2's capture extraction costs
/// about a microsecond per line, and most authentication lines are events), and on any
/// other message it runs the patterns.
enum class AuthMatcher { Fast, Regex };

std::optional<Classification> classify_auth_line(std::string_view line,
                                                 AuthMatcher matcher = AuthMatcher::Fast);
/// How a web line is read. `Regex` runs the access-log pattern on every line. `Fast` gives
/// the same result: it first drops lines that hold none of the literals every signature
/// needs, then reads the access-line shape directly (RE2's capture extraction costs up to
/// half a millisecond on an 8 KB line).
enum class WebMatcher { Fast, Regex };

std::optional<Classification> classify_web_line(std::string_view line,
                                                WebMatcher matcher = WebMatcher::Fast);

}  // namespace quellis
