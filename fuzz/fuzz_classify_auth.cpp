// Authentication lines: classification never fails, every event address is a valid
// canonical address (or "local", or address text that is no address), and the direct reading of the rows gives exactly what
// the RE2 patterns give.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "engine/classifiers.hpp"
#include "engine/classify.hpp"
#include "engine/security_event.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view line) {
  std::fprintf(stderr, "%s on line [%.*s]\n", what, static_cast<int>(line.size()), line.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto event = quellis::classify_line(input, "auth");
  if (event) {
    // Event addresses reach the block table and the firewall: a valid address in its one
    // canonical spelling, "local" for events without a remote peer, or address text that
    // is no address ("010.0.0.1" stays as written), which the firewall refuses. Never a
    // network or a host name.
    const bool address_text =
        !event->ip.empty() && event->ip.find_first_not_of("0123456789abcdefABCDEF.:") == std::string::npos;
    if (event->ip != quellis::LOCAL_ADDRESS && quellis::canonical_ip(event->ip) != event->ip &&
        (quellis::canonical_ip(event->ip) || !address_text)) {
      fail("event address neither canonical nor refused address text", input);
    }
    if (!quellis::is_valid_utf8(event->ip) || !quellis::is_valid_utf8(event->user.value_or(""))) {
      fail("invalid UTF-8 in the event", input);
    }
  }
  const std::string repaired = quellis::utf8_lossy(input);
  const std::string_view line = quellis::trim_unicode(repaired);
  if (line.empty()) {
    if (event) fail("event from an empty line", input);
    return 0;
  }
  const auto fast = quellis::classify_auth_line(line, quellis::AuthMatcher::Fast);
  const auto regex = quellis::classify_auth_line(line, quellis::AuthMatcher::Regex);
  if (fast != regex) fail("direct reading differs from the patterns", line);
  if (fast != event) fail("classify_line differs from the authentication half", line);
  return 0;
}
