// `propagation --pending|--approve IP|--cancel IP|--reimport IP`: the operator's view of
// the circuit breaker. It runs on its own copy of the state; the daemon re-reads the file before its
// next write, so an approve or cancel made here is not lost.
#include <algorithm>

#include <fmt/format.h>

#include "circuit_breaker/circuit_breaker.hpp"
#include "cli/address_arg.hpp"
#include "cli/grammar.hpp"
#include "cli/handlers.hpp"
#include "common/report.hpp"

namespace quellis::cli {

Result<int> cmd_propagation(const PropagationArgs& args, CommandContext& ctx) {
  if (!args.pending && !args.approve && !args.cancel && !args.reimport) {
    ctx.err << "Usage: quellis propagation --pending|--approve IP|--cancel IP\n";
    return EXIT_USAGE;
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
    QUELLIS_TRY_ASSIGN(const std::string ip, address_argument(*args.approve));
    // Only an address waiting behind the breaker can be approved: anything else would be
    // published to the fleet without ever having been blocked here.
    const std::vector<PendingSummary> pending = breaker.pending_list();
    if (std::none_of(pending.begin(), pending.end(), [&](const PendingSummary& p) { return p.ip == ip; })) {
      ctx.out << MARK_FAIL << " Not found\n";
      return 1;
    }
    QUELLIS_TRY(breaker.approve(ip));
    ctx.out << MARK_OK << " Approved\n";
  } else if (args.cancel) {
    QUELLIS_TRY_ASSIGN(const std::string ip, address_argument(*args.cancel));
    QUELLIS_TRY_ASSIGN(const bool was_pending, breaker.cancel(ip));
    if (!was_pending) {
      ctx.out << MARK_FAIL << " Not found\n";
      return 1;
    }
    ctx.out << MARK_OK << " Cancelled\n";
  } else {
    // The one way to undo the hold a local unban put on an imported address.
    QUELLIS_TRY_ASSIGN(const std::string ip, address_argument(*args.reimport));
    QUELLIS_TRY_ASSIGN(const bool was_unbanned, breaker.reimport(ip));
    if (!was_unbanned) {
      ctx.out << MARK_FAIL << " Not found\n";
      return 1;
    }
    ctx.out << MARK_OK << " Fleet files may block " << ip << " again\n";
  }
  return 0;
}

}  // namespace quellis::cli
