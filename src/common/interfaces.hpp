#pragma once
// The addresses configured on this host's own network interfaces. No rule may ever cut the
// host off from itself, so every block is checked against them; they change at run time
// (DHCP, a new VPN tunnel), so callers read them again from time to time.

#include <functional>
#include <string>
#include <vector>

namespace quellis {

/// Every address of every local interface, as canonical text ("192.0.2.1", "2001:db8::1";
/// an IPv6 zone is dropped). An interface listing that fails yields an empty list.
std::vector<std::string> local_interface_addresses();

/// Where the daemon takes the interface addresses from; tests supply their own.
using InterfaceAddressSource = std::function<std::vector<std::string>()>;

}  // namespace quellis
