/*
 * Builds the table of every key a rule file may hold and hands it to the schema checker as a span,
 * with the action words also exposed on their own. Dotted paths name nested keys, and
 * "sequence[]." names a key inside each stage. Each duration key carries duration_problem, which
 * refuses any text that try_parse_duration cannot read.
 */
#include "rule_loader/rule_schema.hpp"

#include <array>
#include <fmt/format.h>

#include "engine/security_event.hpp"
#include "rule_loader/duration.hpp"

namespace quellis {
namespace {

using sv = std::string_view;
using T = YamlType;

// Actuation knows these three; any other word used to be taken as a block.
constexpr std::array<sv, 3> ACTIONS = {"block", "alert", "log"};
constexpr std::array<sv, 2> RULE_TYPES = {"correlation", "regular"};
constexpr std::array<sv, 5> SEVERITIES = {"info", "low", "medium", "high", "critical"};

// Returns nullopt for a readable duration, otherwise a message quoting at most the first 64
// characters of the text, so a long value still gives a short line.
std::optional<std::string> duration_problem(std::string_view text) {
  if (try_parse_duration(text)) return std::nullopt;
  return fmt::format("\"{}\" is not a duration (a whole number of seconds, or with s, m, h or d)",
                     text.substr(0, 64));
}

// Fields in order: key path, YAML type, allowed words ({} for any), a flag set only on rule_id and
// match.threshold.value, then a check on the text. The event keys take EVENT_TYPES and the action
// keys take ACTIONS.
const std::array RULE_KEYS = {
    YamlKey{"rule_id", T::Text, {}, true},
    YamlKey{"priority", T::I32},
    YamlKey{"enabled", T::Bool},
    YamlKey{"explain", T::Text},
    YamlKey{"type", T::Text, RULE_TYPES},
    YamlKey{"when", T::Map},
    YamlKey{"when.events", T::TextList, EVENT_TYPES},
    YamlKey{"when.conditions", T::TextList},
    YamlKey{"match", T::Map},
    YamlKey{"match.threshold", T::U32OrMap},
    YamlKey{"match.threshold.value", T::U32, {}, true},
    YamlKey{"match.threshold.expression", T::Text},
    YamlKey{"match.window", T::Text, {}, false, duration_problem},
    YamlKey{"match.modifiers", T::Any},
    YamlKey{"then", T::Map},
    YamlKey{"then.action", T::Text, ACTIONS},
    YamlKey{"then.ttl", T::Text, {}, false, duration_problem},
    YamlKey{"sequence", T::MapList},
    YamlKey{"sequence[].event", T::Text, EVENT_TYPES},
    YamlKey{"sequence[].count", T::U32},
    YamlKey{"sequence[].within", T::Text, {}, false, duration_problem},
    YamlKey{"sequence[].from", T::Text},
    YamlKey{"sequence[].capture", T::TextMap},
    YamlKey{"severity", T::Text, SEVERITIES},
    YamlKey{"action", T::Text, ACTIONS},
    YamlKey{"ttl", T::Text, {}, false, duration_problem},
};

}  // namespace

std::span<const YamlKey> rule_keys() { return RULE_KEYS; }

std::span<const std::string_view> rule_actions() { return ACTIONS; }

}  // namespace quellis
