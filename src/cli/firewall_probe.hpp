#pragma once
// Whether the firewall objects the daemon blocks through are in place, asked of the
// firewall itself (never assumed).

#include "firewall/firewall.hpp"

namespace quellis::cli {

/// True when the firewall answers that its chain and the jump into it exist. Needs root
/// (the tools refuse to list otherwise, which reads as "not present").
bool firewall_layout_present(const Firewall& firewall);

}  // namespace quellis::cli
