// positions.json, where each source stopped. Property: what parses saves and reads back as
// the same positions, since a restart resumes from the saved copy.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "ingest/positions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quellis::fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto first = quellis::parse_positions(text);
  if (!first) {
    return 0;
  }
  const std::string saved = quellis::render_positions(*first);
  const auto again = quellis::parse_positions(saved);
  check(again.has_value(), "saved positions do not parse", saved);
  check(*again == *first, "saved positions read back differently", text);
  return 0;
}
