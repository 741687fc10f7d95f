#pragma once
// Report framing shared by every command that prints a report.

#include <string>
#include <string_view>

namespace quellis {

inline constexpr std::string_view VERSION = "3.9.8";
inline constexpr std::string_view SEPARATOR =
    "============================================================";
inline constexpr std::string_view MARK_OK = "[OK]";
inline constexpr std::string_view MARK_WARN = "[WARN]";
inline constexpr std::string_view MARK_FAIL = "[FAIL]";

/// SEPARATOR, "  Quellis v{VERSION} - {title}", SEPARATOR; each line ends with a newline.
std::string banner(std::string_view title);

}  // namespace quellis
