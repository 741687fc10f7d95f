// `verify`: checks the audit chain of the configured log and reports it in one line.
#include "audit/audit_log.hpp"
#include "cli/handlers.hpp"
#include "common/report.hpp"
#include "config/config.hpp"

namespace quellis::cli {

Result<int> cmd_verify(const VerifyArgs& args, CommandContext& ctx) {
  QUELLIS_TRY_ASSIGN(const Config config, load_config(config_path(args.config, ctx.root), ctx.root));
  const VerifyResult result = verify_chain(config.audit.path, ctx.root, ctx.clock);
  ctx.out << fmt::format("{} {} ({} entries)\n", result.ok ? MARK_OK : MARK_FAIL, result.message,
                         result.entries);
  return result.ok ? 0 : 1;
}

}  // namespace quellis::cli
