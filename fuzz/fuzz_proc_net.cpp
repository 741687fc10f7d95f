// What any local user can shape in /proc: socket table lines (addresses and ports are the
// kernel's, but the table is read as text), process names and control-group paths. The
// readers only ever see valid UTF-8 (anything else counts as unreadable), so the text is
// given as it is when valid and repaired otherwise.

#include <algorithm>
#include <arpa/inet.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "egress/connection_discovery.hpp"
#include "egress/proc_address.hpp"
#include "egress/proc_text.hpp"
#include "egress/socket_owner.hpp"
#include "engine/classify.hpp"
#include "fuzz_check.hpp"

namespace {

using quellis::fuzz::check;

bool is_address(const std::string& text) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// The address in this system's canonical spelling, except that an IPv4-mapped remote in
// the IPv6 tables keeps its "::ffff:a.b.c.d" form, as the kernel reports that socket: it is
// not folded into dotted IPv4 the way event addresses are.
bool is_canonical_or_mapped(const std::string& text) {
  const std::optional<std::string> canonical = quellis::canonical_ip(text);
  return canonical && (*canonical == text || "::ffff:" + *canonical == text);
}

void check_table(std::string_view text, std::string_view protocol,
                 const quellis::DiscoverySettings& settings, std::string_view input) {
  for (const quellis::Connection& c : quellis::parse_proc_net(text, protocol, settings)) {
    // The remote address reaches alerts and the egress baseline as a key.
    check(is_canonical_or_mapped(c.remote_ip), "connection address not in canonical form", input);
    check(c.local_port >= settings.ephemeral_port_min, "inbound connection kept", input);
    check(c.protocol == protocol, "protocol changed", input);
    check(!c.inode.empty() && quellis::is_valid_utf8(c.inode), "inode text", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string text = quellis::is_valid_utf8(input) ? std::string(input) : quellis::utf8_lossy(input);

  quellis::DiscoverySettings settings;
  settings.ephemeral_port_min = quellis::parse_ephemeral_port_min(text);
  check_table(text, "tcp", settings, input);
  check_table(text, "udp", settings, input);
  settings.ephemeral_port_min = 0;
  check_table(text, "tcp", settings, input);

  // Each field as an address alone: never anything but an address.
  const auto decoded = quellis::decode_proc_address(text);
  check(is_address(decoded.address), "decoded field is not an address", input);
  // The table reader decodes the local port alone; it must agree with the full decoding.
  check(quellis::decode_proc_port(text) == decoded.port, "port alone differs from the full decoding", input);
  // A process's stat text is shaped by its name; reading the start time must never fail hard.
  (void)quellis::egress_detail::parse_start_time(text);

  const std::string name = quellis::command_name(text);
  check(quellis::is_valid_utf8(name), "command name not UTF-8", input);
  check(std::none_of(name.begin(), name.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }),
        "command name holds a control character", input);

  if (const auto label = quellis::container_label(text)) {
    check(quellis::is_valid_utf8(*label), "container label not UTF-8", input);
    check(label->find('\n') == std::string::npos, "container label spans lines", input);
  }
  return 0;
}
