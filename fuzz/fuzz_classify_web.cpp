// Web lines: classification never fails, every event address is a valid canonical
// address, and the literal screen plus the direct reading of the access line give exactly
// what the access-log and family patterns give.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "engine/classifiers.hpp"
#include "engine/classify.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view line) {
  std::fprintf(stderr, "%s on line [%.*s]\n", what, static_cast<int>(line.size()), line.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto event = quellis::classify_line(input, "nginx");
  if (event && (event->user || quellis::canonical_ip(event->ip) != event->ip)) {
    fail("web event with a user or without a valid canonical address", input);
  }
  // Targets come from repaired lines; whatever decoding produces must be valid UTF-8.
  const std::string repaired = quellis::utf8_lossy(input);
  if (!quellis::is_valid_utf8(quellis::percent_decode(repaired))) {
    fail("decoding gave invalid UTF-8", input);
  }
  const std::string_view line = quellis::trim_unicode(repaired);
  if (line.empty()) return 0;
  const auto fast = quellis::classify_web_line(line, quellis::WebMatcher::Fast);
  const auto regex = quellis::classify_web_line(line, quellis::WebMatcher::Regex);
  if (fast != regex) fail("direct reading differs from the patterns", line);
  if (fast != event) fail("classify_line differs from the web half", line);
  return 0;
}
