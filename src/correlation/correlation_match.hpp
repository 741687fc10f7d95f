#pragma once
// What a completed attack chain reports, and how the daemon records and acts on it.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/decision.hpp"
#include "engine/security_event.hpp"

namespace quellis {

inline constexpr std::string_view CORRELATION_SEVERITY = "high";
/// The ttl of a rule mapping without `ttl`.
inline constexpr std::uint32_t DEFAULT_CORRELATION_TTL = 1800;

struct CorrelationMatch {
  std::string rule_id;
  std::string severity{CORRELATION_SEVERITY};
  std::vector<SecurityEvent> events;  // every event the chain matched, the last one included
  std::string action;
  std::string explanation;  // "Correlation matched ({n} events)"
  std::map<std::string, std::string> captures;
  std::int64_t duration_seconds = 0;  // last event minus first, truncated
  std::uint32_t ttl_seconds = DEFAULT_CORRELATION_TTL;

  bool operator==(const CorrelationMatch&) const = default;
};

/// The "correlation_match" audit record for a match on `ip`: exactly its eight members.
nlohmann::json correlation_audit_record(const CorrelationMatch& match, std::string_view ip);

/// The decision actuated for a match on `ip`; evidence {"correlation": true, "events": n}.
/// The ttl is capped at 2147483647 because actuation reads it as signed 32-bit.
Decision correlation_decision(const CorrelationMatch& match, std::string_view ip);

}  // namespace quellis
