#include "cli/firewall_probe.hpp"

namespace quellis::cli {

bool firewall_layout_present(const Firewall& firewall) {
  return firewall.health_check().has_value();
}

}  // namespace quellis::cli
