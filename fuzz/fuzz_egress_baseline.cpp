// egress_baseline.json, the learned destinations per program. Property: what parses saves
// and reads back as the same baseline.

#include <cstdint>
#include <string>
#include <string_view>

#include "egress/egress_policy.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quellis::fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const quellis::EgressBaseline first = quellis::parse_egress_baseline(text);
  const std::string saved = quellis::serialize_egress_baseline(first);
  check(quellis::parse_egress_baseline(saved) == first, "saved baseline reads back differently", text);
  return 0;
}
