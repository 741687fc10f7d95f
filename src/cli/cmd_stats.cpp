// `stats [--json]`: the running daemon's counters, from its runtime state file.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/handlers.hpp"
#include "cli/running_daemon.hpp"
#include "common/report.hpp"

namespace quellis::cli {
namespace {

// Prints the heading and then either " none" on the same line, or one indented "name: n" line per
// entry in the container's iteration order. Lines read and events share this layout.
void print_counts(std::ostream& out, std::string_view heading, const NamedCounts& counts) {
  out << "  " << heading << ":";
  if (counts.empty()) {
    out << " none\n";
    return;
  }
  out << '\n';
  for (const auto& [name, n] : counts) {
    out << fmt::format("    {}: {}\n", name, n);
  }
}

}  // namespace

Result<int> cmd_stats(const StatsArgs& args, CommandContext& ctx) {
  const auto found = find_daemon(ctx.root);
  // An error here means the state could not be read at all. It is reported on the error stream
  // with exit 1, kept apart from the case below where no state file exists.
  if (!found) {
    ctx.err << fmt::format("{} Cannot read the daemon's state: {}\n", MARK_FAIL, found.error().message);
    return 1;
  }
  if (!found->state) {
    // No number is printed where nothing was counted.
    ctx.err << fmt::format("{} No runtime state: the daemon has not run since boot ({})\n", MARK_FAIL,
                           runtime_state_path(ctx.root).string());
    return 1;
  }
  const RuntimeState& s = *found->state;
  if (args.json) {
    // JSON always carries "running", even for a finished run, so a reader can tell live counters
    // from stale ones. The replace handler substitutes invalid UTF-8 instead of letting dump
    // throw.
    nlohmann::json doc = {{"running", found->alive}, {"pid", s.pid},         {"started_at", s.started_at},
                          {"updated_at", s.updated_at}, {"counters", runtime_counters_json(s.counters)}};
    ctx.out << doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    return 0;
  }
  ctx.out << banner("Statistics");
  // A state left by a daemon that is no longer alive is still shown, labelled as the counters of
  // that earlier run.
  if (found->alive) {
    ctx.out << fmt::format("  Daemon: running (PID {}, since {})\n", s.pid, s.started_at);
  } else {
    ctx.out << fmt::format("  Daemon: not running; counters of the run that started {} (PID {})\n", s.started_at,
                           s.pid);
  }
  ctx.out << fmt::format("  Updated: {}\n", s.updated_at);
  const RuntimeCounters& c = s.counters;
  print_counts(ctx.out, "Lines read", c.lines_read);
  print_counts(ctx.out, "Events", c.events);
  ctx.out << "  Decisions:";
  if (c.decisions.empty()) {
    ctx.out << " none";
  }
  ctx.out << '\n';
  // Each rule's action counts go on one line, with ", " only between items, e.g. block 3 and log 1
  // give "sshd: block=3, log=1".
  for (const auto& [rule, actions] : c.decisions) {
    std::string parts;
    for (const auto& [action, n] : actions) {
      parts += fmt::format("{}{}={}", parts.empty() ? "" : ", ", action, n);
    }
    ctx.out << fmt::format("    {}: {}\n", rule, parts);
  }
  ctx.out << fmt::format("  Blocks: {} applied, {} failed, {} rate-limited\n", c.blocks_applied, c.blocks_failed,
                         c.blocks_rate_limited);
  ctx.out << fmt::format("  Lines dropped: {}\n", c.lines_dropped);
  ctx.out << SEPARATOR << '\n';
  return 0;
}

}  // namespace quellis::cli
