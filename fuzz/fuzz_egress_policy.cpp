// The egress policy file ("/etc/quellis/egress.yaml"): any text gives a policy, and the
// built-in names are never lost, whatever the file says.

#include <cstdint>
#include <string>
#include <string_view>

#include "egress/egress_policy.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const quellis::EgressPolicy policy = quellis::parse_egress_policy(text);
  for (const std::string_view name : quellis::BUILTIN_DENY) {
    quellis::fuzz::check(policy.deny.contains(std::string(name)), "built-in deny name lost", text);
  }
  for (const std::string_view name : quellis::BUILTIN_ALLOW) {
    quellis::fuzz::check(policy.allow.contains(std::string(name)), "built-in allow name lost", text);
  }
  return 0;
}
