// Placeholder until the owning subsystem wires this command.
#include "cli/handlers.hpp"

namespace quellis::cli {

Result<int> cmd_escalation(const EscalationArgs&, CommandContext&) { return fail("not available in this build"); }

}  // namespace quellis::cli
