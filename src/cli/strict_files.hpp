#pragma once
// The strict files besides config.yaml and the rules: circuit_breaker.yaml and the egress
// policy. `check` reports their faults and `start` refuses to run with any, as for a
// faulty config.yaml: a typo must show before it silently changes what the daemon does.

#include <string>
#include <vector>

#include "common/root.hpp"

namespace quellis::cli {

/// Every fault of circuit_breaker.yaml and the egress policy under `root`, one line each
/// naming the file, line and key; empty when both are absent or sound.
std::vector<std::string> side_file_errors(const Root& root);

}  // namespace quellis::cli
