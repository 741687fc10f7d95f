// circuit_breaker.json, the breaker's pending, propagated and imported addresses.
// Property: what parses saves and reads back as the same state.

#include <cstdint>
#include <string>
#include <string_view>

#include "circuit_breaker/breaker_state.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quellis::fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto first = quellis::parse_state(text);
  if (!first) return 0;
  const std::string saved = quellis::serialize_state(*first);
  const auto again = quellis::parse_state(saved);
  check(again.has_value(), "saved state does not parse", saved);
  check(*again == *first, "saved state reads back differently", text);
  return 0;
}
