#include "engine/classify.hpp"

#include <array>
#include <cstring>

#include "common/text.hpp"
#include "engine/ascii.hpp"
#include "engine/classifiers.hpp"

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
  // Every method text begins with a quote, and authentication lines rarely hold one: look
  // for quotes only and read their neighbours, instead of searching for each method text
  // (a search per space, three times over).
  const char* const begin = line.data();
  const char* const end = begin + line.size();
  for (const char* p = begin; p < end;) {
    const auto* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
    if (quote == nullptr) break;
    if (quote > begin && quote[-1] == ' ') {
      const std::string_view after(quote + 1, static_cast<std::size_t>(end - quote - 1));
      if (after.starts_with("GET ") || after.starts_with("POST ") || after.starts_with("PUT ")) {
        return "web";
      }
    }
    p = quote + 1;
  }
  return source_type;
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
