// `egress --status|--alerts|--check|--learn MINUTES`: the egress monitor's state, a check of
// the current connections, or one learned snapshot of their destinations.
#include <algorithm>
#include <cctype>

#include "cli/handlers.hpp"
#include "common/report.hpp"
#include "egress/egress_monitor.hpp"

namespace quellis::cli {
namespace {

// Upper bound on how many alerts `--alerts` prints. Alerts past this count are left out of the
// listing, and the ones shown are the first ones in the order recent_alerts returns them.
constexpr std::size_t ALERTS_SHOWN = 10;

// Reads a non-negative integer field, giving 0 when the key is missing, is not a number, or is
// negative. So 12 gives 12, while -3 or "12" both give 0. A malformed status record then prints a
// zero instead of throwing.
std::uint64_t count_of(const nlohmann::json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return 0;
}

// Element count of an array field, or 0 when the key is missing or holds anything other than an
// array.
std::uint64_t list_size(const nlohmann::json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_array() ? it->size() : 0;
}

void print_status(const EgressMonitor& monitor, std::ostream& out) {
  const nlohmann::json status = monitor.egress_status();
  out << SEPARATOR << "\n  Egress Monitor Status\n" << SEPARATOR << '\n';
  out << "  Deny: " << list_size(status, "deny_list") << " | Allow: " << list_size(status, "allow_list")
      << '\n';
  out << "  Baseline: " << count_of(status, "baseline_processes") << " processes, "
      << count_of(status, "baseline_destinations") << " IPs\n";
  out << SEPARATOR << '\n';
}

void print_alerts(const EgressMonitor& monitor, std::ostream& out) {
  const std::vector<EgressAlert> alerts = monitor.recent_alerts();
  out << SEPARATOR << "\n  Egress Alerts\n" << SEPARATOR << '\n';
  if (alerts.empty()) {
    out << "  No alerts.\n";
  }
  // With 25 alerts only indices 0 to 9 are printed, and nothing signals that the rest were left
  // out.
  for (std::size_t i = 0; i < std::min(alerts.size(), ALERTS_SHOWN); ++i) {
    const EgressAlert& a = alerts[i];
    // The severity is copied before being uppercased, and the lambda takes unsigned char because
    // std::toupper on a negative char is undefined.
    std::string severity = a.severity;
    std::transform(severity.begin(), severity.end(), severity.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    out << "  [" << severity << "] " << a.process << " -> " << a.remote_ip << ':' << a.remote_port
        << '\n';
  }
  out << SEPARATOR << '\n';
}

void print_check(EgressMonitor& monitor, TimePoint now, std::ostream& out) {
  const std::vector<EgressAlert> alerts = monitor.check_connections(now);
  if (alerts.empty()) {
    out << MARK_OK << " No violations\n";
    return;
  }
  out << MARK_FAIL << ' ' << alerts.size() << " violation(s):\n";
  // Every violation is listed here, unlike the alert view, which stops at ALERTS_SHOWN.
  for (const EgressAlert& a : alerts) {
    out << "  * " << a.process << " -> " << a.remote_ip << '\n';
  }
}

}  // namespace

Result<int> cmd_egress(const EgressArgs& args, CommandContext& ctx) {
  EgressMonitor monitor = load_egress_monitor(ctx.root);
  // The options are tried in a fixed order, so when several are set only the first one runs:
  // learn, then status, alerts, check.
  if (args.learn) {
    // A baseline that was not saved is lost: saying "[OK]" would leave the operator
    // believing the daemon will use it.
    if (auto learned = monitor.learn_snapshot(); !learned) {
      ctx.out << MARK_FAIL << " Could not write " << learned.error().path.string() << ": "
              << learned.error().error << '\n';
      return 1;
    }
    // The minutes value is only echoed here; learn_snapshot is called without it.
    ctx.out << MARK_OK << " Learning baseline for " << *args.learn << " minutes...\n";
  } else if (args.status) {
    print_status(monitor, ctx.out);
  } else if (args.alerts) {
    print_alerts(monitor, ctx.out);
  } else if (args.check) {
    print_check(monitor, ctx.clock.now(), ctx.out);
  } else {
    // Running with no option prints usage yet still exits 0.
    ctx.out << "Usage: quellis egress --status|--alerts|--check|--learn MINUTES\n";
  }
  return 0;
}

}  // namespace quellis::cli
