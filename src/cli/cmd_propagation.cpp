// `propagation --pending|--approve IP|--cancel IP|--reimport IP`: the operator's view of
// the circuit breaker. It runs on its own copy of the state; the daemon re-reads the file before its
// next write, so an approve or cancel made here is not lost.
#include <fmt/format.h>

#include "circuit_breaker/circuit_breaker.hpp"
#include "cli/handlers.hpp"
#include "common/report.hpp"

namespace quellis::cli {

Result<int> cmd_propagation(const PropagationArgs& args, CommandContext& ctx) {
  if (!args.pending && !args.approve && !args.cancel && !args.reimport) {
    ctx.out << "Usage: quellis propagation --pending|--approve IP|--cancel IP\n";
    return 0;
  }
  CircuitBreaker breaker(ctx.root, ctx.clock);
  if (args.pending) {
    ctx.out << SEPARATOR << "\n  Pending Propagation\n" << SEPARATOR << '\n';
    const std::vector<PendingSummary> pending = breaker.pending_list();
    if (pending.empty()) {
      ctx.out << "  None.\n";
    }
    for (const PendingSummary& entry : pending) {
      // Shortest decimal form: 3.5, or 4 for a whole number.
      ctx.out << fmt::format("  {} - {}m remaining\n", entry.ip, entry.remaining_minutes);
    }
  } else if (args.approve) {
    // Saying "Approved" for an approval that could not be saved would be a lie: the
    // daemon would never see it.
    QUELLIS_TRY(breaker.approve(*args.approve));
    ctx.out << MARK_OK << " Approved\n";
  } else if (args.cancel) {
    QUELLIS_TRY_ASSIGN(const bool was_pending, breaker.cancel(*args.cancel));
    if (was_pending) {
      ctx.out << MARK_OK << " Cancelled\n";
    } else {
      ctx.out << MARK_FAIL << " Not found\n";
    }
  } else {
    // The one way to undo the hold a local unban put on an imported address.
    QUELLIS_TRY_ASSIGN(const bool was_unbanned, breaker.reimport(*args.reimport));
    if (was_unbanned) {
      ctx.out << MARK_OK << " Fleet files may block " << *args.reimport << " again\n";
    } else {
      ctx.out << MARK_FAIL << " Not found\n";
    }
  }
  return 0;
}

}  // namespace quellis::cli
