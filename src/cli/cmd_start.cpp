// `start`: load the configuration, apply --mode, build the daemon and run it.
#include <array>
#include <system_error>

#include "cli/handlers.hpp"
#include "cli/strict_files.hpp"
#include "common/log.hpp"
#include "common/report.hpp"
#include "common/yaml_schema.hpp"
#include "daemon/daemon.hpp"
#include "daemon/signals.hpp"

namespace quellis::cli {

Result<int> cmd_start(const StartArgs& args, CommandContext& ctx) {
  const std::filesystem::path path = config_path(args.config, ctx.root);
  std::error_code ec;
  // The daemon never runs on built-in defaults: a missing file is a refusal, not a default.
  if (!std::filesystem::exists(path, ec)) {
    ctx.out << fmt::format("{} Config not found: {}", MARK_FAIL, path.string()) << std::endl;
    return 1;
  }
  QUELLIS_TRY_ASSIGN(Config config, load_config(path, ctx.root));
  // The other strict files are refused as config.yaml is: the daemon never runs on a
  // guess of what a faulty file meant.
  if (const std::vector<std::string> errors = side_file_errors(ctx.root); !errors.empty()) {
    for (const std::string& error : errors) {
      ctx.out << fmt::format("{} {}", MARK_FAIL, error) << '\n';
    }
    ctx.out.flush();
    return 1;
  }

  std::string mode_source(MODE_SOURCE_CONFIG);
  if (args.mode && *args.mode != "observe" && *args.mode != "enforce") {
    // As in the file: a mistyped mode is refused, never run as observe.
    static constexpr std::array<std::string_view, 2> MODES = {"observe", "enforce"};
    const auto near = nearest_word(*args.mode, MODES);
    return fail("--mode: \"{}\" is not one of observe, enforce{}", *args.mode,
                near ? fmt::format("; did you mean {}?", *near) : std::string());
  }
  if (args.mode) {
    config.mode = *args.mode;
    mode_source = MODE_SOURCE_CLI;
  }
  ctx.out << fmt::format("Starting Quellis in {} mode...", config.mode) << std::endl;

  const SteadyClock monotonic;
  DaemonEnv env{ctx.root, ctx.clock, monotonic, ctx.runner, {}, {}};
  env.notifier = service_notifier_from_environment();
  auto daemon = std::make_unique<Daemon>(std::move(config), std::move(mode_source), path, std::move(env));
  install_signal_handlers(daemon->sink.running, daemon->reload_requested);
  install_audit_rotation_handler(daemon->audit_rotated);
  log::cli()->info("Signal handlers registered: SIGHUP=reload, SIGTERM/SIGINT=shutdown");

  const int status = run_daemon(*daemon);
  // Discarding the daemon stops the journal collector and kills and reaps the tail children.
  daemon.reset();
  return status;
}

}  // namespace quellis::cli
