/*
 * Turns a handler's result into the exit status, writing a failure's message to err.
 */
#include "cli/entry.hpp"

namespace quellis::cli {

int finish_command(const Result<int>& status, std::ostream& err) {
  if (status) {
    return *status;
  }
  err << "[FAIL] Error: " << status.error().message << '\n';
  return 1;
}

}  // namespace quellis::cli
