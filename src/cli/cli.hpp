/*
 * Declares one options struct per subcommand and a variant that holds exactly one of them, wrapped
 * by Cli. The structs carry no behaviour. An unset optional means the option was not given,
 * booleans default to false, and a handler tells the subcommand apart by the variant's active
 * alternative.
 */
#pragma once
// The parsed command line: exactly one subcommand with its options.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "cli/replay_options.hpp"

namespace quellis::cli {

using OptPath = std::optional<std::filesystem::path>;
using OptText = std::optional<std::string>;

struct StartArgs { OptPath config; OptText mode; };
struct StatusArgs { OptPath config; bool json = false; };
struct CheckArgs { OptPath config; };
struct VerifyArgs { OptPath config; bool all = false; bool json = false; };
// since falls back to "24h" when the option is not given.
struct SimulateArgs { OptPath config; std::string since = "24h"; ReplayOptions replay; };
struct RulesArgs { OptPath config; bool list = false; bool reload = false; OptPath validate; };
struct EgressArgs { bool status = false; bool alerts = false; bool check = false; std::optional<std::uint32_t> learn; };
struct EscalationArgs { bool status = false; OptText reset; bool reset_all = false; bool json = false; };
struct BaselineArgs { bool status = false; OptPath export_file; OptPath import_file; bool reset = false; bool recompute = false; };
struct CorrelationArgs { OptPath config; };
// reimport's empty initialiser is the same as the default nullopt its neighbours get.
struct PropagationArgs { bool pending = false; OptText approve; OptText cancel; OptText reimport = {}; };
// JournaldArgs and PathsArgs take no options but still need distinct types, so the variant can
// tell these two subcommands apart.
struct JournaldArgs {};
struct PathsArgs {};
struct BlocksArgs { OptPath config; bool list = false; bool count = false; bool json = false; };
struct UnbanArgs { OptPath config; OptText ip; bool reset_escalation = false; };
struct SetenforceArgs { OptPath config; OptText mode; };
struct AuditArgs { OptPath config; bool rotate = false; bool notify = false; };
struct StatsArgs { bool json = false; };

/// The subcommands, in the order the parser lists them.
using CliCommand = std::variant<StartArgs, StatusArgs, CheckArgs, VerifyArgs, SimulateArgs, RulesArgs,
                                EgressArgs, EscalationArgs, BaselineArgs, CorrelationArgs,
                                PropagationArgs, JournaldArgs, PathsArgs, BlocksArgs, UnbanArgs,
                                SetenforceArgs, AuditArgs, StatsArgs>;

struct Cli {
  CliCommand command;
};

}  // namespace quellis::cli
