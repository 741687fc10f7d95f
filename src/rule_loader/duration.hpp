#pragma once
// Duration texts such as "30m", "6h", "7d" or a bare number of seconds.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quellis {

/// Whole seconds for `text` (trimmed, any case; suffix d/h/m/s or none; unsigned decimal
/// with an optional "+"); 0 for anything unparsable or past the unsigned 32-bit range.
std::uint32_t parse_duration(std::string_view text);

/// The same reading, but nullopt when `text` is not a duration ("10min", "5 minutes", "",
/// overflow) instead of 0.
std::optional<std::uint32_t> try_parse_duration(std::string_view text);

}  // namespace quellis
