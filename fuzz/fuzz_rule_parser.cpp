// Rule files: parsing never fails other than with an Error, and what it loads is usable.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rule_loader/duration.hpp"
#include "rule_loader/rule_yaml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quellis::parse_duration(text);
  const auto yaml = quellis::parse_rule_yaml(text, "fuzz.yaml");
  if (!yaml) {
    if (yaml.error().message.empty()) std::abort();
    return 0;
  }
  if (quellis::is_correlation(*yaml)) {
    if (const auto rule = quellis::build_correlation_rule(*yaml)) {
      // The stages must serialise as JSON for the correlation state and reports.
      for (const auto& stage : rule->sequence) (void)stage.dump();
      if (rule->sequence.empty()) std::abort();
    }
  } else {
    const quellis::Rule rule = quellis::build_rule(*yaml);
    if (rule.rule_id != yaml->rule_id) std::abort();
  }
  return 0;
}
