/*
 * Lists the IPv4 and IPv6 addresses of the local interfaces as text. It walks the getifaddrs list
 * once and converts each address with inet_ntop. Entries with no address, another address family
 * or a failed conversion are skipped.
 */
#include "common/interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

namespace quellis {

std::vector<std::string> local_interface_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return out;
  }
  // Frees the list on every return, including when emplace_back throws.
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) {
      continue;
    }
    char text[INET6_ADDRSTRLEN] = {};
    const int family = it->ifa_addr->sa_family;
    const void* bytes = nullptr;
    if (family == AF_INET) {
      bytes = &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
    } else if (family == AF_INET6) {
      // inet_ntop never writes the scope: fe80::1%eth0 comes out as fe80::1.
      bytes = &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr;
    } else {
      continue;
    }
    if (::inet_ntop(family, bytes, text, sizeof text) != nullptr) {
      out.emplace_back(text);
    }
  }
  return out;
}

}  // namespace quellis
