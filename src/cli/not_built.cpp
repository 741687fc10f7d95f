// Subcommands whose subsystems are not part of this build yet.
#include "cli/handlers.hpp"

namespace quellis::cli {
namespace {
Result<int> not_available() { return fail("not available in this build"); }
}  // namespace

Result<int> cmd_baseline(const BaselineArgs&, CommandContext&) { return not_available(); }

}  // namespace quellis::cli
