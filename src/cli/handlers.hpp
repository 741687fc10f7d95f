#pragma once
// One handler per subcommand. A handler prints its report to ctx.out and returns the exit
// status (0, or 1 where it has printed its own "[FAIL]" line), or an Error that the entry
// point prints as "[FAIL] Error: {message}" with status 1.

#include <filesystem>
#include <ostream>

#include "cli/cli.hpp"
#include "common/clock.hpp"
#include "common/command_runner.hpp"
#include "common/error.hpp"
#include "common/root.hpp"

namespace quellis::cli {

struct CommandContext {
  const Root& root;
  CommandRunner& runner;
  const Clock& clock;
  std::ostream& out;
  std::ostream& err;
  /// Whether the process runs as root (the firewall is only listable then).
  bool is_root = false;
};

/// --config when given (used as written), else the system's config.yaml under the root.
std::filesystem::path config_path(const OptPath& given, const Root& root);

Result<int> dispatch_command(const CliCommand& command, CommandContext& ctx);

Result<int> cmd_start(const StartArgs& args, CommandContext& ctx);
Result<int> cmd_status(const StatusArgs& args, CommandContext& ctx);
Result<int> cmd_check(const CheckArgs& args, CommandContext& ctx);
Result<int> cmd_verify(const VerifyArgs& args, CommandContext& ctx);
Result<int> cmd_simulate(const SimulateArgs& args, CommandContext& ctx);
Result<int> cmd_rules(const RulesArgs& args, CommandContext& ctx);
Result<int> cmd_egress(const EgressArgs& args, CommandContext& ctx);
Result<int> cmd_escalation(const EscalationArgs& args, CommandContext& ctx);
Result<int> cmd_baseline(const BaselineArgs& args, CommandContext& ctx);
Result<int> cmd_correlation(const CorrelationArgs& args, CommandContext& ctx);
Result<int> cmd_propagation(const PropagationArgs& args, CommandContext& ctx);
Result<int> cmd_journald(const JournaldArgs& args, CommandContext& ctx);
Result<int> cmd_paths(const PathsArgs& args, CommandContext& ctx);
Result<int> cmd_blocks(const BlocksArgs& args, CommandContext& ctx);
Result<int> cmd_unban(const UnbanArgs& args, CommandContext& ctx);
Result<int> cmd_setenforce(const SetenforceArgs& args, CommandContext& ctx);
Result<int> cmd_audit(const AuditArgs& args, CommandContext& ctx);
Result<int> cmd_stats(const StatsArgs& args, CommandContext& ctx);

}  // namespace quellis::cli
