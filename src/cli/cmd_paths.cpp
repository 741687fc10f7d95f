// `paths`: the fixed table of where the system keeps its files. These are the standard
// locations, not the configured ones, so the table reads the same on every host.
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "cli/handlers.hpp"
#include "common/report.hpp"

namespace quellis::cli {
namespace {

// One row of the table: a label and the standard location it names.
struct PathEntry {
  std::string_view label;
  std::string_view path;
};

// Each section has room for four rows, and only the first `count` are printed. A section with
// fewer rows leaves the trailing slots empty, and count must never exceed 4.
struct PathSection {
  std::string_view name;
  std::array<PathEntry, 4> entries;
  std::size_t count;
};

// Logs fills two of its four slots and Runtime three. Their counts must match the rows actually
// written, or empty rows get printed.
constexpr std::array<PathSection, 4> SECTIONS = {{
    {"Configuration",
     {{{"Config:", "/etc/quellis/config.yaml"},
       {"Rules:", "/etc/quellis/rules.d/"},
       {"Allowlist:", "/etc/quellis/allowlist"},
       {"Egress:", "/etc/quellis/egress.yaml"}}},
     4},
    {"Data",
     {{{"State:", "/var/lib/quellis/"},
       {"Baseline:", "/var/lib/quellis/baseline_state.json"},
       {"Escalation:", "/var/lib/quellis/escalation.json"},
       {"Journal:", "/var/lib/quellis/journald_cursor.json"}}},
     4},
    {"Logs",
     {{{"Audit:", "/var/log/quellis/audit.log"}, {"Quellis:", "/var/log/quellis/quellis.log"}}},
     2},
    {"Runtime",
     {{{"Binary:", "/opt/quellis/quellis"},
       {"Service:", "/etc/systemd/system/quellis.service"},
       {"PID:", "/run/quellis/quellis.pid"}}},
     3},
}};

// Labels are padded to 14 columns so the paths line up. A label of 14 or more characters would run
// straight into its path.
constexpr std::size_t LABEL_WIDTH = 14;
// Length of the dash rule printed under each section name.
constexpr std::size_t RULE_WIDTH = 40;

}  // namespace

Result<int> cmd_paths(const PathsArgs&, CommandContext& ctx) {
  ctx.out << banner("Paths");
  for (const PathSection& section : SECTIONS) {
    ctx.out << fmt::format("\n  {}\n  {}\n", section.name, std::string(RULE_WIDTH, '-'));
    for (std::size_t i = 0; i < section.count; ++i) {
      // The nested `{:<{}}` takes LABEL_WIDTH as the field width, so "PID:" is followed by ten
      // spaces.
      ctx.out << fmt::format("  {:<{}}{}\n", section.entries[i].label, LABEL_WIDTH, section.entries[i].path);
    }
  }
  ctx.out << '\n' << SEPARATOR << '\n';
  return 0;
}

}  // namespace quellis::cli
