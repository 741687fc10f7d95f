#pragma once
// The two halves of classify_line; callers pass a trimmed, non-empty, valid UTF-8 line.

#include <optional>
#include <string_view>

#include "engine/security_event.hpp"

namespace quellis {

std::optional<Classification> classify_auth_line(std::string_view line);
std::optional<Classification> classify_web_line(std::string_view line);

}  // namespace quellis
