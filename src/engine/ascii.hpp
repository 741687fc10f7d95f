#pragma once
// Whole-line ASCII test, eight bytes at a time: most log lines are ASCII, and on ASCII text
// the Unicode classes reduce to their ASCII members.

#include <cstdint>
#include <cstring>
#include <string_view>

namespace quellis {

inline bool is_ascii(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  std::uint64_t acc = 0;
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    acc |= word;
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    acc |= static_cast<unsigned char>(*p++);
    --n;
  }
  return (acc & 0x8080808080808080ULL) == 0;
}

}  // namespace quellis
