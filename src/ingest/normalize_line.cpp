#include "ingest/normalize_line.hpp"

#include <cstdint>
#include <cstring>

#include "common/text.hpp"

namespace quellis {
namespace {

// Eight bytes at a time: nearly every log line is ASCII, and this settles it without a
// branch per byte before the full UTF-8 check is needed.
bool is_ascii(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  std::uint64_t any = 0;
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, 8);
    any |= word;
  }
  for (; n > 0; --n, ++p) {
    any |= static_cast<unsigned char>(*p);
  }
  return (any & 0x8080808080808080ULL) == 0;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim_ascii_line(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && is_ascii_space(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

NormalizedLine normalize_line(std::string_view raw) {
  std::string_view body = raw;
  if (!body.empty() && body.back() == '\n') {
    body.remove_suffix(1);
    if (!body.empty() && body.back() == '\r') {
      body.remove_suffix(1);
    }
  }
  if (body.size() > MAX_LINE_BYTES) {
    return {LineVerdict::Overlong, {}};
  }
  std::string_view text;
  if (is_ascii(body)) {
    // ASCII has no other white space than these; the Unicode walk is for the rest.
    text = trim_ascii_line(body);
  } else {
    if (!is_valid_utf8(body)) {
      return {LineVerdict::InvalidUtf8, {}};
    }
    text = trim_unicode(body);
  }
  if (text.empty()) {
    return {LineVerdict::Blank, {}};
  }
  return {LineVerdict::Ok, text};
}

bool LineCounts::count(LineVerdict verdict) {
  switch (verdict) {
    case LineVerdict::Ok: ++lines; return true;
    case LineVerdict::InvalidUtf8: ++invalid_utf8; return false;
    case LineVerdict::Overlong: ++overlong; return false;
    case LineVerdict::Blank: return false;
  }
  return false;
}

}  // namespace quellis
