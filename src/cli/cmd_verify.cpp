// `verify [--all] [--json]`: checks the audit chain of the configured log (with --all, of
// its rotated files too, oldest first) and reports it in one line or one JSON object.
#include <nlohmann/json.hpp>

#include "audit/audit_log.hpp"
#include "audit/audit_rotation.hpp"
#include "cli/handlers.hpp"
#include "common/report.hpp"
#include "config/config.hpp"

namespace quellis::cli {

Result<int> cmd_verify(const VerifyArgs& args, CommandContext& ctx) {
  QUELLIS_TRY_ASSIGN(const Config config, load_config(config_path(args.config, ctx.root), ctx.root));
  const VerifyResult result = args.all ? verify_audit_set(config.audit.path, ctx.root, ctx.clock)
                                       : verify_chain(config.audit.path, ctx.root, ctx.clock);
  if (args.json) {
    const nlohmann::json doc = {{"ok", result.ok},
                                {"message", result.message},
                                {"entries", result.entries},
                                {"path", config.audit.path},
                                {"all", args.all}};
    ctx.out << doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  } else {
    ctx.out << fmt::format("{} {} ({} entries)\n", result.ok ? MARK_OK : MARK_FAIL, result.message,
                           result.entries);
  }
  return result.ok ? 0 : 1;
}

}  // namespace quellis::cli
