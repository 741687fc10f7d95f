#pragma once
// One stage of a correlation rule's sequence, read once from its JSON form so that the
// per-event path does no JSON work.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/security_event.hpp"

namespace quellis {

/// Variables captured by a chain, in first-capture order. Chains hold a handful at most, so
/// a flat list is smaller and faster than a map.
using Captures = std::vector<std::pair<std::string, std::string>>;

/// The value captured under `name`, or nullptr when it was never captured.
const std::string* find_capture(const Captures& captures, std::string_view name);

/// One `capture` entry: the chain variable and the event field it takes.
struct CaptureSpec {
  std::string variable;
  std::string field;  // a SecurityEvent field name; `$source_ip` is read as `ip`

  bool operator==(const CaptureSpec&) const = default;
};

struct Stage {
  /// A stage that is not a mapping never matches.
  bool is_mapping = false;
  /// Text `event`: the event's type must equal it.
  std::optional<std::string> event;
  /// Matching events needed before the chain advances (`count`, 1 unless a non-negative
  /// integer). 64 bits: a YAML count may exceed 32 bits.
  std::uint64_t need = 1;
  /// Text `within` in seconds; a bare number or anything not text is no limit at all.
  std::optional<std::uint32_t> within_seconds;
  /// Text `from` with its leading "$" removed: the captured variable the `ip` must equal.
  std::optional<std::string> from_variable;
  std::vector<CaptureSpec> captures;

  bool operator==(const Stage&) const = default;
};

/// Reads one element of `sequence`. Never fails: malformed keys take their defaults.
Stage compile_stage(const nlohmann::json& stage);

/// Whether `event` satisfies `stage` given the chain's `captures` (empty for a new chain).
/// A `from` variable holds the source when the event's address equals it or, with
/// `ipv6_prefix` in 1..127, lies in the same IPv6 network of that length (see source_key).
bool stage_matches(const Stage& stage, const SecurityEvent& event, const Captures& captures,
                   unsigned ipv6_prefix = 0);

/// Stores the stage's captures from `event` into `captures`, replacing earlier values. A
/// field the event does not have is captured as the empty text.
void apply_captures(const Stage& stage, const SecurityEvent& event, Captures& captures);

}  // namespace quellis
