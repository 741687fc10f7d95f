// Subcommands whose subsystems are not part of this build yet.
#include "cli/handlers.hpp"

namespace quellis::cli {
namespace {
Result<int> not_available() { return fail("not available in this build"); }
}  // namespace

Result<int> cmd_status(const StatusArgs&, CommandContext&) { return not_available(); }
Result<int> cmd_check(const CheckArgs&, CommandContext&) { return not_available(); }
Result<int> cmd_paths(const PathsArgs&, CommandContext&) { return not_available(); }

}  // namespace quellis::cli
