#include "engine/text_scan.hpp"

#include <re2/re2.h>

namespace quellis {

std::size_t digit_len(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return c >= '0' && c <= '9' ? 1 : 0;
  // Past ASCII, let RE2's Unicode tables decide (one code point, anchored).
  static const RE2 DIGIT(R"(^\p{Nd})");
  re2::StringPiece match;
  const re2::StringPiece rest(s.data() + i, std::min<std::size_t>(s.size() - i, 4));
  return DIGIT.Match(rest, 0, rest.size(), RE2::ANCHOR_START, &match, 1) ? match.size() : 0;
}

}  // namespace quellis
