/*
 * Forwards to the firewall's own layout_intact check and returns its answer unchanged.
 */
#include "cli/firewall_probe.hpp"

namespace quellis::cli {

bool firewall_layout_present(const Firewall& firewall) {
  return firewall.layout_intact();
}

}  // namespace quellis::cli
