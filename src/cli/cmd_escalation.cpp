// `escalation --status|--reset IP|--reset-all`: shows and clears the repeat-offender ledger.
#include <nlohmann/json.hpp>

#include "cli/address_arg.hpp"
#include "cli/grammar.hpp"
#include "cli/handlers.hpp"
#include "common/report.hpp"
#include "escalation/escalation_ledger.hpp"

namespace quellis::cli {

Result<int> cmd_escalation(const EscalationArgs& args, CommandContext& ctx) {
  // With no action given, the command is a usage error, reported before the ledger is loaded.
  if (!args.status && !args.reset && !args.reset_all) {
    ctx.err << "Usage: quellis escalation --status|--reset IP|--reset-all\n";
    return EXIT_USAGE;
  }
  auto ledger = EscalationLedger::load(ctx.root);
  // --json changes only the status output, to a single object such as {"tracked":3}. The reset
  // paths ignore it.
  if (args.status && args.json) {
    ctx.out << nlohmann::json{{"tracked", ledger.tracked_count()}}.dump() << '\n';
  } else if (args.status) {
    ctx.out << banner("Escalation Status");
    const std::size_t tracked = ledger.tracked_count();
    if (tracked > 0) {
      ctx.out << "  Tracked IPs: " << tracked << '\n';
    } else {
      ctx.out << "  No escalation history.\n";
    }
    ctx.out << SEPARATOR << '\n';
  } else if (args.reset) {
    // The address is checked before the ledger changes, and a rejected argument leaves through the
    // error result.
    QUELLIS_TRY_ASSIGN(const std::string ip, address_argument(*args.reset));
    QUELLIS_TRY_ASSIGN(const bool was_tracked, ledger.reset(ip));
    // An address that is not tracked is a warning with exit code 1, not an error result.
    if (!was_tracked) {
      ctx.out << MARK_WARN << " IP " << ip << " not in escalation history\n";
      return 1;
    }
    ctx.out << MARK_OK << " Reset escalation for " << ip << '\n';
  } else {
    // reset_all reports how many addresses it removed, which is echoed in the message.
    QUELLIS_TRY_ASSIGN(const std::size_t removed, ledger.reset_all());
    ctx.out << MARK_OK << " Reset all escalation history (" << removed << " IPs cleared)\n";
  }
  return 0;
}

}  // namespace quellis::cli
