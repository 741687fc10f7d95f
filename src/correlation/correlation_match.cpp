/*
 * Turns a completed correlation match into what the daemon needs from it: a JSON audit record and
 * a Decision to actuate, each tagged with the address the caller passes in.
 */
#include "correlation/correlation_match.hpp"

#include <algorithm>

namespace quellis {

nlohmann::json correlation_audit_record(const CorrelationMatch& match, std::string_view ip) {
  return nlohmann::json{{"type", "correlation_match"},
                        {"rule", match.rule_id},
                        {"ip", ip},
                        {"action", match.action},
                        {"severity", match.severity},
                        {"events_count", match.events.size()},
                        {"duration_seconds", match.duration_seconds},
                        {"explanation", match.explanation}};
}

Decision correlation_decision(const CorrelationMatch& match, std::string_view ip) {
  Decision decision;
  decision.action = match.action;
  decision.ip = std::string(ip);
  decision.rule_id = match.rule_id;
  // A rule ttl above 2147483647, say 4000000000, is lowered to 2147483647, while smaller values
  // such as 1800 pass unchanged.
  decision.ttl_seconds = std::min<std::uint32_t>(match.ttl_seconds, 2147483647U);
  decision.evidence = nlohmann::json{{"correlation", true}, {"events", match.events.size()}};
  return decision;
}

}  // namespace quellis
