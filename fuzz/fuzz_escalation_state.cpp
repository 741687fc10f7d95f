// escalation.json, the repeat-offender ledger. Property: what parses saves and reads back
// as the same ledger.

#include <cstdint>
#include <string>
#include <string_view>

#include "escalation/escalation_ledger.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quellis::fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto first = quellis::parse_offenses(text);
  if (!first) {
    check(!first.error().message.empty(), "error without a message", text);
    return 0;
  }
  const std::string saved = quellis::serialize_offenses(*first);
  const auto again = quellis::parse_offenses(saved);
  check(again.has_value(), "saved ledger does not parse", saved);
  check(*again == *first, "saved ledger reads back differently", text);
  // Assessing never fails on what was read, whatever the history holds.
  for (auto [ip, times] : *first) {
    (void)quellis::assess_offenses(times, 3600, 1'800'000'000);
  }
  return 0;
}
