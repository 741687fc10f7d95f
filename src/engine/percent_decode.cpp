/*
 * Decodes %XX escapes in a request target into raw bytes and leaves malformed escapes as written.
 * A decoded result that is_valid_utf8 rejects comes back as an empty string.
 */
#include "common/text.hpp"
#include "engine/classify.hpp"

namespace quellis {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view target) {
  // Text without a '%' is returned as a copy before the UTF-8 check.
  if (target.find('%') == std::string_view::npos) {
    return std::string(target);
  }
  std::string out;
  out.reserve(target.size());
  std::size_t i = 0;
  while (i < target.size()) {
    const char c = target[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (target.size() - i < 3) {
      // Fewer than two characters follow: "%" and the remainder stay as they are.
      out.append(target.substr(i));
      break;
    }
    const int hi = hex_value(target[i + 1]);
    const int lo = hex_value(target[i + 2]);
    // "%41" gives 4*16+1 = 65. With only the first character hex, "%4" is kept and the next
    // character is read afresh, so "%4%41" gives "%4A".
    if (hi >= 0 && lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 3;
    } else if (hi >= 0) {
      out.append(target.substr(i, 2));
      i += 2;
    } else {
      out.push_back('%');
      i += 1;
    }
  }
  return is_valid_utf8(out) ? out : std::string();
}

}  // namespace quellis
