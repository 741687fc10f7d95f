// Configuration texts: the main YAML file, the breaker's YAML file and os-release. Parsing
// never fails other than with an Error, and what it accepts keeps the limits checked at
// load time (firewall names reach the tools' command text).

#include <cstdint>
#include <string_view>

#include "circuit_breaker/breaker_config.hpp"
#include "config/config.hpp"
#include "fuzz_check.hpp"

namespace {

using quellis::fuzz::check;

bool plain_firewall_name(const std::string& name) {
  if (name.empty() || name.size() > quellis::MAX_FIREWALL_NAME_LENGTH) return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const quellis::DistroInfo distro;
  const auto config = quellis::parse_config(text, distro);
  if (!config) {
    check(!config.error().message.empty(), "error without a message", text);
  } else {
    check(plain_firewall_name(config->actuator.table), "firewall table name", text);
    check(plain_firewall_name(config->actuator.chain), "firewall chain name", text);
    check(config->safety.ipv6_prefix >= 1 && config->safety.ipv6_prefix <= 128, "IPv6 prefix", text);
    check(!config->collectors.empty(), "no collector", text);
  }
  (void)quellis::parse_breaker_config(text);
  (void)quellis::parse_os_release(text);
  return 0;
}
