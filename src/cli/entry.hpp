#pragma once
// The last step of the entry point: a handler's result becomes the process exit status.

#include <ostream>

#include "common/error.hpp"

namespace quellis::cli {

/// The handler's own status (0, or 1 after its own "[FAIL]" line), or 1 after writing
/// "[FAIL] Error: {message}" and a newline to `err`.
int finish_command(const Result<int>& status, std::ostream& err);

}  // namespace quellis::cli
