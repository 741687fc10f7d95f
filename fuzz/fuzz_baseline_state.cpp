// baseline_state.json and the baseline import file share one reader. Property: what
// parses saves (in both forms) and reads back as the same statistics.

#include <cstdint>
#include <string>
#include <string_view>

#include "baseline/baseline_file.hpp"
#include "common/time_text.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quellis::fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const quellis::TimePoint now = *quellis::parse_rfc3339("2026-03-01T12:00:00Z");
  const auto first = quellis::parse_baselines(text, now);
  if (!first) {
    check(!first.error().message.empty(), "error without a message", text);
    return 0;
  }
  for (const std::string& saved :
       {quellis::serialize_baseline_state(*first, now), quellis::serialize_baseline_export(*first, now)}) {
    const auto again = quellis::parse_baselines(saved, now);
    check(again.has_value(), "saved baselines do not parse", saved);
    check(*again == *first, "saved baselines read back differently", text);
  }
  return 0;
}
