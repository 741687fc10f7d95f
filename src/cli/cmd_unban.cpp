// `unban IP [--reset-escalation]`: lifts an address's block, removes it from the block
// cache (which the running daemon watches), and optionally forgets its offences.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "circuit_breaker/circuit_breaker.hpp"
#include "cli/address_arg.hpp"
#include "cli/grammar.hpp"
#include "cli/handlers.hpp"
#include "common/fs.hpp"
#include "common/report.hpp"
#include "common/time_text.hpp"
#include "config/config.hpp"
#include "escalation/escalation_ledger.hpp"
#include "common/state_file.hpp"
#include "firewall/firewall.hpp"

namespace quellis::cli {
namespace {

// The daemon's record minus the unbanned address, so the other entries keep the expiries
// the daemon gave them (its next start re-adopts them with those); the firewall's listing
// (addresses only) when there is no readable record.
nlohmann::json cache_after_unban(const Firewall& firewall, const std::string& ip,
                                 CommandContext& ctx) {
  nlohmann::json blocks = nlohmann::json::array();
  bool from_record = false;
  if (auto text = read_file(ctx.root.state_file("blocks.json"))) {
    try {
      const auto doc = nlohmann::json::parse(*text);
      if (doc.is_object() && doc.contains("blocks") && doc["blocks"].is_array()) {
        from_record = true;
        for (const auto& entry : doc["blocks"]) {
          if (!(entry.is_object() && entry.contains("ip") && entry["ip"] == ip)) {
            blocks.push_back(entry);
          }
        }
      }
    } catch (const nlohmann::json::exception&) {
      from_record = false;
    }
  }
  if (!from_record) {
    for (const auto& listed : firewall.list_blocked()) {
      blocks.push_back({{"ip", listed}});
    }
  }
  const std::size_t count = blocks.size();
  return {{"blocks", std::move(blocks)},
          {"count", count},
          {"updated", format_rfc3339_utc(ctx.clock.now())}};
}

// Written through a temporary file of its own: the daemon may be saving at the same time.
void refresh_cache(const Firewall& firewall, const std::string& ip, CommandContext& ctx) {
  const std::string text = cache_after_unban(firewall, ip, ctx)
                               .dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  auto written = replace_file_unique(ctx.root.state_file("blocks.json"), text, 0644);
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
    ctx.err << "Usage: quellis unban <IP>\n";
    return EXIT_USAGE;
  }
  QUELLIS_TRY_ASSIGN(const std::string ip, address_argument(*args.ip));
  QUELLIS_TRY_ASSIGN(const Config config, load_config(config_path(args.config, ctx.root), ctx.root));
  const Firewall firewall(ctx.runner, config.actuator.backend, config.actuator.table,
                          config.actuator.chain, DryRun::No);

  const auto listed = firewall.query_blocked_entries();
  if (!listed) {
    return fail("firewall query failed: {}", listed.error().message);
  }
  if (std::none_of(listed->begin(), listed->end(), [&](const BlockedEntry& e) { return e.address == ip; })) {
    ctx.out << MARK_WARN << " IP " << ip << " is not currently blocked\n";
    return 1;
  }
  if (!firewall.unblock(ip)) {
    ctx.out << MARK_FAIL << " Failed to unblock " << ip << '\n';
    return 1;
  }
  ctx.out << MARK_OK << " Unblocked " << ip << '\n';
  refresh_cache(firewall, ip, ctx);
  // An address the fleet made us block would come back with the next import; the breaker
  // remembers the operator's decision until `propagation --reimport`.
  CircuitBreaker breaker(ctx.root, ctx.clock);
  QUELLIS_TRY_ASSIGN(const auto held, breaker.record_unban(ip));
  if (held) {
    ctx.out << MARK_OK << " Fleet imports of " << ip << " held (published by "
            << (held->host.empty() ? "unknown" : held->host)
            << "); 'quellis propagation --reimport " << ip << "' lifts the hold\n";
  }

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
