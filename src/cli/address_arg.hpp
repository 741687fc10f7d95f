#pragma once
// Addresses typed on the command line: checked and written canonically before they reach
// a state file or the firewall, so that "2001:DB8::1" and "2001:db8::1" name one entry and
// "garbage" names none.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quellis::cli {

/// The canonical text of an IPv4 or IPv6 address, or of a network in CIDR notation (the
/// form IPv6 prefix blocks take); an error naming the argument otherwise.
Result<std::string> address_argument(std::string_view text);

}  // namespace quellis::cli
