#pragma once
// What rule evaluation (and correlation) hands to actuation.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quellis {

/// A rule's verdict for one address.
struct Decision {
  std::string action;             // "log", "alert", anything else blocks
  std::string ip;                 // the event's normalised address
  std::string rule_id;            // regular or correlation rule that fired
  std::uint32_t ttl_seconds = 0;  // block duration; at most 2147483647
  nlohmann::json evidence = nlohmann::json::object();

  bool operator==(const Decision&) const = default;
};

/// What actuation does with an action text.
enum class ActionKind { Log, Alert, Block };

/// Exact, case-sensitive: only "log" and "alert" are recognised; every other text blocks.
ActionKind action_kind(std::string_view action);

}  // namespace quellis
