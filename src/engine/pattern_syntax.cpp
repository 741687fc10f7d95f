#include "engine/pattern_syntax.hpp"

namespace quellis {

const std::string_view UNICODE_SPACE_CLASS =
    R"(\t\n\x0B\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

// Alphabetic is the letters, letter numbers and Other_Alphabetic; the members of the latter
// that are neither letters nor marks are the circled and squared Latin letters.
const std::string_view UNICODE_WORD_CLASS =
    R"(\p{L}\p{M}\p{Nd}\p{Pc}\p{Nl}\x{24B6}-\x{24E9}\x{1F130}-\x{1F149}\x{1F150}-\x{1F169})"
    R"(\x{1F170}-\x{1F189}\x{200C}\x{200D})";

std::string to_re2_syntax(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() * 2);
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 >= pattern.size()) {
        return {};
      }
      const char e = pattern[++i];
      switch (e) {
        case 'd':
          out += R"(\p{Nd})";
          break;
        case 's':
          if (in_class) {
            out += UNICODE_SPACE_CLASS;
          } else {
            out += '[';
            out += UNICODE_SPACE_CLASS;
            out += ']';
          }
          break;
        case 'S':
          if (in_class) {
            return {};
          }
          out += "[^";
          out += UNICODE_SPACE_CLASS;
          out += ']';
          break;
        case 'w':
          if (!in_class) {
            return {};
          }
          out += UNICODE_WORD_CLASS;
          break;
        case 'b':
        case 'B':
        case 'D':
        case 'W':
          return {};
        default:
          out += '\\';
          out += e;
          break;
      }
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      // A "]" right after "[" or "[^" is a literal member, not the end of the class.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') {
        out += pattern[++i];
      }
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') {
        out += pattern[++i];
      }
      continue;
    }
    if (in_class && c == ']') {
      in_class = false;
    }
    out += c;
  }
  return in_class ? std::string() : out;
}

}  // namespace quellis
