#pragma once
// The loaded form of a regular detection rule (read from YAML by rule_loader, evaluated
// here). It lives in the engine so that evaluation does not depend on the YAML loader.

#include <cstdint>
#include <string>
#include <vector>

namespace quellis {

/// A regular rule: count `events` per address within `window_seconds`, act at `threshold`.
struct Rule {
  std::string rule_id;
  std::vector<std::string> events;  // event type names, compared exactly
  std::string action = "block";
  std::int32_t priority = 50;
  std::uint32_t threshold = 5;
  std::uint32_t window_seconds = 60;
  std::uint32_t ttl_seconds = 1800;
  bool enabled = true;

  bool operator==(const Rule&) const = default;
};

}  // namespace quellis
