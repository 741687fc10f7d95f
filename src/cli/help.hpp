#pragma once
// The top-level help screen: a fixed template grouped by purpose, not the parser's own list.

#include <string>
#include <string_view>

namespace quellis::cli {

/// The screen shown by `quellis`, `quellis -h` and `quellis --help`. `options` is the
/// parser's listing of the top-level options (help and version), one line each, newline
/// terminated. With `colour` false the ANSI sequences are left out.
std::string top_level_help(std::string_view options, bool colour);

}  // namespace quellis::cli
