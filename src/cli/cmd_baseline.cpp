// `baseline --status|--export FILE|--import-file FILE|--reset|--recompute`: works on an engine
// of its own built from the saved state file; nothing it changes is written back, and the
// running daemon is not told.
#include <system_error>

#include <fmt/format.h>

#include "baseline/baseline_engine.hpp"
#include "cli/handlers.hpp"
#include "common/report.hpp"

namespace quellis::cli {
namespace {

void print_status(const BaselineEngine& engine, std::ostream& out) {
  out << banner("Baseline Status");
  const BaselineStatsMap stats = engine.snapshot();
  if (stats.empty()) {
    out << "  Status: No baselines computed yet\n"
        << "  Quellis collects data automatically during operation.\n";
  } else {
    out << "  Metrics: " << stats.size() << '\n';
    for (const auto& [name, s] : stats) {
      out << "\n  " << name << ":\n"
          << fmt::format("    Mean: {:.2f} | StdDev: {:.2f}\n", s.mean, s.stddev)
          << fmt::format("    Range: {:.0f} - {:.0f}\n", s.min, s.max)
          << fmt::format("    P90: {:.2f} | P99: {:.2f}\n", s.p90, s.p99)
          << "    Samples: " << s.count << '\n';
    }
  }
  out << SEPARATOR << '\n';
}

}  // namespace

Result<int> cmd_baseline(const BaselineArgs& args, CommandContext& ctx) {
  // A command process has no observations, so the limits never come into play here.
  BaselineEngine engine(ctx.root, BaselineLimits{}, ctx.clock.now());
  if (args.status) {
    print_status(engine, ctx.out);
  } else if (args.export_file) {
    // The path is used and echoed byte for byte: a name that is not UTF-8 is still the
    // operator's file, never a substitute in the current directory.
    const std::filesystem::path& file = *args.export_file;
    if (const Result<> exported = engine.export_baselines(file, ctx.clock.now()); !exported) {
      ctx.out << MARK_FAIL << " Export failed: " << exported.error().message << '\n';
    } else {
      ctx.out << MARK_OK << " Baselines exported to " << file.native() << '\n';
    }
  } else if (args.import_file) {
    const std::filesystem::path& file = *args.import_file;
    std::error_code ec;
    // When existence cannot be told (a directory on the way is unreadable), the import
    // itself reports the system's reason.
    if (!std::filesystem::exists(file, ec) && !ec) {
      ctx.out << MARK_FAIL << " File not found: " << file.native() << '\n';
    } else if (const Result<std::size_t> imported = engine.import_baselines(file, ctx.clock.now());
               !imported) {
      ctx.out << MARK_FAIL << " Import failed: " << imported.error().message << '\n';
    } else {
      ctx.out << MARK_OK << " Imported " << *imported << " baselines from " << file.native()
              << '\n';
    }
  } else if (args.reset) {
    engine.reset();
    ctx.out << MARK_OK << " All baselines reset\n";
  } else if (args.recompute) {
    engine.recompute(ctx.clock.now());
    ctx.out << MARK_OK << " Baselines recomputed: " << engine.snapshot().size() << " metrics\n";
  } else {
    ctx.out << "Usage: quellis baseline --status|--export FILE|--import FILE|--reset|--recompute\n";
  }
  return 0;
}

}  // namespace quellis::cli
