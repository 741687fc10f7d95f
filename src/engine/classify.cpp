#include "engine/classify.hpp"

#include <array>
#include <cstring>

#include "common/text.hpp"
#include "engine/ascii.hpp"
#include "engine/classifiers.hpp"
#include "engine/ip_text.hpp"

namespace quellis {
namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

bool is_web_source(std::string_view source_type) {
  // Lower-casing is Unicode-aware in principle, but no non-ASCII character lower-cases to
  // an ASCII letter except U+212A KELVIN SIGN ("k"), and none of these names holds a "k".
  static constexpr std::array<std::string_view, 5> WEB = {"web", "http", "nginx", "apache",
                                                          "access"};
  for (const std::string_view name : WEB) {
    if (equals_ignoring_ascii_case(source_type, name)) return true;
  }
  return false;
}

std::string_view effective_source_type(std::string_view line, std::string_view source_type) {
  if (source_type != "auth") return source_type;
  return has_web_server_form(line) ? "web" : source_type;
}

bool has_web_server_form(std::string_view line) {
  // Every syslog or journal line starts with a time stamp or a program name, never with an
  // address, so this first scan turns nearly every authentication line away after a few
  // bytes ("Dec" is all hex digits; its space comes before any '.' or ':'). Whatever an
  // sshd message quotes (a user name holding ` "GET `) comes after such a prefix and
  // cannot make its line a web line.
  std::size_t space = 0;
  bool separator = false;
  for (; space < line.size() && line[space] != ' '; ++space) {
    const char c = line[space];
    if (c == '.' || c == ':') {
      separator = true;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  if (!separator || space == line.size()) return false;
  const std::string_view address = line.substr(0, space);
  if (!parse_ipv4(address) && !parse_ipv6(address)) return false;
  // The identity and user fields, then the bracketed time, then the quoted request.
  const std::size_t open = line.find('[', space);
  if (open == std::string_view::npos || line[open - 1] != ' ' ||
      line.substr(space, open - space).find('"') != std::string_view::npos) {
    return false;
  }
  const std::size_t close = line.find(']', open);
  if (close == std::string_view::npos) return false;
  const std::string_view request = line.substr(close + 1);
  return request.starts_with(" \"GET ") || request.starts_with(" \"POST ") ||
         request.starts_with(" \"PUT ");
}

std::optional<Classification> classify_line(std::string_view line, std::string_view source_type) {
  std::string repaired;
  // Lines normally arrive as valid UTF-8; bytes that are not would make the Unicode
  // patterns skip over a user name or address, so they are replaced first.
  if (!is_ascii(line) && !is_valid_utf8(line)) {
    repaired = utf8_lossy(line);
    line = repaired;
  }
  line = trim_unicode(line);
  if (line.empty()) {
    return std::nullopt;
  }
  return is_web_source(source_type) ? classify_web_line(line) : classify_auth_line(line);
}

}  // namespace quellis
