#pragma once
// The manual page's sections that the help screens cannot give: where the files are, what
// the exit statuses and signals mean, and examples. Written as help2man include text, built
// from the same constants the program uses, so the page cannot name a path or a status the
// program does not.

#include <string>
#include <vector>

namespace quellis::cli {

/// The command lines shown under EXAMPLES, each without the program name.
std::vector<std::vector<std::string>> manual_example_commands();

/// help2man include text with the sections [FILES], [EXIT STATUS], [SIGNALS], [EXAMPLES].
std::string manual_reference_sections();

}  // namespace quellis::cli
