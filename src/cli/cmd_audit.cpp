// `audit --rotate|--notify`: rotation of the audit log by renaming, for hosts without
// logrotate, and the word to the running daemon that it should continue the chain in the
// new file now (what the shipped logrotate stanza runs after a rotation).
#include <signal.h>

#include <fmt/format.h>

#include "audit/audit_rotation.hpp"
#include "cli/grammar.hpp"
#include "cli/handlers.hpp"
#include "cli/running_daemon.hpp"
#include "common/report.hpp"
#include "config/config.hpp"

namespace quellis::cli {
namespace {

Result<int> notify_daemon(CommandContext& ctx) {
  const auto signalled = signal_daemon(ctx.root, SIGUSR1);
  if (!signalled) {
    ctx.out << fmt::format("{} Daemon not told of the rotation: {}\n", MARK_FAIL, signalled.error().message);
    return 1;
  }
  if (!*signalled) {
    // Nothing is lost: a starting daemon finds the rotated file and continues from it.
    ctx.out << fmt::format("{} Daemon not running; its next start continues the chain\n", MARK_OK);
    return 0;
  }
  ctx.out << fmt::format("{} Told the daemon (PID {}) to continue the chain in the new log\n", MARK_OK,
                         **signalled);
  return 0;
}

}  // namespace

Result<int> cmd_audit(const AuditArgs& args, CommandContext& ctx) {
  if (!args.rotate && !args.notify) {
    ctx.err << "Usage: quellis audit --rotate|--notify\n";
    return EXIT_USAGE;
  }
  if (args.notify && !args.rotate) {
    return notify_daemon(ctx);
  }
  QUELLIS_TRY_ASSIGN(const Config config, load_config(config_path(args.config, ctx.root), ctx.root));
  const std::filesystem::path& log_path = config.audit.path;
  QUELLIS_TRY_ASSIGN(const RotateOutcome outcome, rotate_audit_files(log_path, config.audit.keep));
  if (!outcome.rotated) {
    ctx.out << fmt::format("{} Nothing to rotate: {} is missing or empty\n", MARK_OK, log_path.string());
    return 0;
  }
  for (const auto& removed : outcome.removed) {
    ctx.out << fmt::format("{} Removed {} (keeping {})\n", MARK_OK, removed.string(), config.audit.keep);
  }
  ctx.out << fmt::format("{} Rotated {} -> {}.1\n", MARK_OK, log_path.string(), log_path.string());
  return notify_daemon(ctx);
}

}  // namespace quellis::cli
