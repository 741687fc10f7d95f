/*
 * Tries the text as a bare address first, then as base and suffix when block_target_family accepts
 * it, and canonicalises only the base while keeping the suffix exactly as typed.
 */
#include "cli/address_arg.hpp"

#include "engine/classify.hpp"
#include "firewall/firewall.hpp"

namespace quellis::cli {

Result<std::string> address_argument(std::string_view text) {
  if (auto canonical = canonical_ip(text)) {
    return std::move(*canonical);
  }
  const auto slash = text.find('/');
  if (slash != std::string_view::npos && block_target_family(text)) {
    if (const auto base = canonical_ip(text.substr(0, slash))) {
      return *base + std::string(text.substr(slash));
    }
  }
  return fail("not an IP address: '{}'", text);
}

}  // namespace quellis::cli
