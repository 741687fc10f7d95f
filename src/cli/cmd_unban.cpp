// `unban IP [--reset-escalation]`: lifts an address's drop rules, refreshes the block
// cache from the firewall, and optionally forgets its offences.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "cli/handlers.hpp"
#include "common/fs.hpp"
#include "common/report.hpp"
#include "common/time_text.hpp"
#include "config/config.hpp"
#include "escalation/escalation_ledger.hpp"
#include "firewall/firewall.hpp"

namespace quellis::cli {
namespace {

// The cache holds what the firewall lists now; expiries are the daemon's and unknown here.
void refresh_cache(const Firewall& firewall, CommandContext& ctx) {
  nlohmann::json blocks = nlohmann::json::array();
  const auto listed = firewall.list_blocked();
  for (const auto& ip : listed) {
    blocks.push_back({{"ip", ip}});
  }
  const nlohmann::json doc = {{"blocks", std::move(blocks)},
                              {"count", listed.size()},
                              {"updated", format_rfc3339_utc(ctx.clock.now())}};
  const std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  auto written = write_file_atomic_steps(ctx.root.state_file("blocks.json"), text, 0666);
  if (written) {
    return;
  }
  const std::string error = os_error_text(written.error().errnum);
  switch (written.error().step) {
    case AtomicWriteStep::Create:
      ctx.err << MARK_WARN << " Cannot update cache (requires root): " << error << '\n';
      break;
    case AtomicWriteStep::Write:
    case AtomicWriteStep::Sync:
      ctx.err << MARK_WARN << " Failed to write blocks cache: " << error << '\n';
      break;
    case AtomicWriteStep::Rename:
      ctx.err << MARK_WARN << " Failed to update blocks cache: " << error << '\n';
      break;
  }
}

}  // namespace

Result<int> cmd_unban(const UnbanArgs& args, CommandContext& ctx) {
  if (!args.ip) {
    ctx.out << "Usage: quellis unban <IP>\n";
    return 0;
  }
  const std::string& ip = *args.ip;
  QUELLIS_TRY_ASSIGN(const Config config, load_config(config_path(args.config, ctx.root), ctx.root));
  const Firewall firewall(ctx.runner, config.actuator.backend, config.actuator.table,
                          config.actuator.chain, DryRun::No);

  const auto listed = firewall.list_blocked();
  if (std::find(listed.begin(), listed.end(), ip) == listed.end()) {
    ctx.out << MARK_WARN << " IP " << ip << " is not currently blocked\n";
    return 0;
  }
  if (!firewall.unblock(ip)) {
    ctx.out << MARK_FAIL << " Failed to unblock " << ip << '\n';
    return 0;
  }
  ctx.out << MARK_OK << " Unblocked " << ip << '\n';
  refresh_cache(firewall, ctx);

  if (args.reset_escalation) {
    auto ledger = EscalationLedger::load(ctx.root);
    QUELLIS_TRY_ASSIGN(const bool was_tracked, ledger.reset(ip));
    if (was_tracked) {
      ctx.out << MARK_OK << " Reset escalation history for " << ip << '\n';
    }
  }
  return 0;
}

}  // namespace quellis::cli
