// `correlation`: the correlation rules the daemon would run, with their stages and action.
#include <fmt/format.h>

#include "cli/handlers.hpp"
#include "common/report.hpp"
#include "config/config.hpp"
#include "correlation/correlation_rules.hpp"
#include "rule_loader/rule_set.hpp"

namespace quellis::cli {

Result<int> cmd_correlation(const CorrelationArgs& args, CommandContext& ctx) {
  QUELLIS_TRY_ASSIGN(const Config config, load_config(config_path(args.config, ctx.root), ctx.root));
  RuleSet rules(config.paths.rules);
  rules.load();
  // The engine the daemon would build, so that the listing and the daemon agree on which
  // rules count.
  const CorrelationEngine engine(build_correlation_rules(rules), ctx.clock.now());
  ctx.out << banner("Correlation Engine");
  ctx.out << fmt::format("  Rules loaded: {}\n", engine.rule_count());
  for (const CompiledCorrelationRule& rule : engine.rules()) {
    ctx.out << fmt::format("  [{}]\n", rule.rule_id);
    ctx.out << fmt::format("    Stages: {}\n", rule.stages.size());
    ctx.out << fmt::format("    Action: {}\n", rule.action);
  }
  if (engine.rule_count() == 0) {
    ctx.out << "  No correlation rules found.\n";
    ctx.out << "  To add correlation rules, create YAML files with type: correlation\n";
  }
  return 0;
}

}  // namespace quellis::cli
