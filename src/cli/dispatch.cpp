/*
 * Resolves which configuration file a command reads and routes each parsed command to its handler.
 */
#include "cli/handlers.hpp"

namespace quellis::cli {

// A --config path is used exactly as given, with no root resolution. Only when it is absent does
// the root's own configuration file apply.
std::filesystem::path config_path(const OptPath& given, const Root& root) {
  return given ? *given : root.config_file();
}

Result<int> dispatch_command(const CliCommand& command, CommandContext& ctx) {
  // std::visit calls the lambda with the active alternative, and if constexpr picks the handler
  // matching its type at compile time. The final else takes every type not named in the branches
  // above and hands it to cmd_stats.
  return std::visit(
      [&](const auto& args) -> Result<int> {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, StartArgs>) return cmd_start(args, ctx);
        else if constexpr (std::is_same_v<T, StatusArgs>) return cmd_status(args, ctx);
        else if constexpr (std::is_same_v<T, CheckArgs>) return cmd_check(args, ctx);
        else if constexpr (std::is_same_v<T, VerifyArgs>) return cmd_verify(args, ctx);
        else if constexpr (std::is_same_v<T, SimulateArgs>) return cmd_simulate(args, ctx);
        else if constexpr (std::is_same_v<T, RulesArgs>) return cmd_rules(args, ctx);
        else if constexpr (std::is_same_v<T, EgressArgs>) return cmd_egress(args, ctx);
        else if constexpr (std::is_same_v<T, EscalationArgs>) return cmd_escalation(args, ctx);
        else if constexpr (std::is_same_v<T, BaselineArgs>) return cmd_baseline(args, ctx);
        else if constexpr (std::is_same_v<T, CorrelationArgs>) return cmd_correlation(args, ctx);
        else if constexpr (std::is_same_v<T, PropagationArgs>) return cmd_propagation(args, ctx);
        else if constexpr (std::is_same_v<T, JournaldArgs>) return cmd_journald(args, ctx);
        else if constexpr (std::is_same_v<T, PathsArgs>) return cmd_paths(args, ctx);
        else if constexpr (std::is_same_v<T, BlocksArgs>) return cmd_blocks(args, ctx);
        else if constexpr (std::is_same_v<T, UnbanArgs>) return cmd_unban(args, ctx);
        else if constexpr (std::is_same_v<T, SetenforceArgs>) return cmd_setenforce(args, ctx);
        else if constexpr (std::is_same_v<T, AuditArgs>) return cmd_audit(args, ctx);
        else return cmd_stats(args, ctx);
      },
      command);
}

}  // namespace quellis::cli
