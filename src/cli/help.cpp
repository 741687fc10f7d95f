/*
 * Renders the fixed top-level help screen: a version banner, the usage line, commands grouped by
 * purpose, examples, and finally the option lines the caller passes in. Colour goes through
 * Painter, which either wraps text in ANSI sequences or returns it unchanged.
 */
#include "cli/help.hpp"

#include <array>

#include <fmt/format.h>

#include "common/report.hpp"

namespace quellis::cli {
namespace {

struct Entry {
  std::string_view name;
  std::string_view description;
};

// entries has room for five; count says how many are filled, and only those are printed.
struct Section {
  std::string_view heading;
  std::array<Entry, 5> entries;
  std::size_t count;
};

// The screen groups commands by what an operator is trying to do, so its descriptions are
// the short operator-facing ones, not the per-command help texts.
constexpr std::array<Section, 4> SECTIONS = {{
    {"CORE COMMANDS:",
     {{{"start", "Start the security daemon"},
       {"status", "Health check and diagnostics (doctor)"},
       {"blocks", "List currently blocked IPs"},
       {"unban", "Unblock an IP address"},
       {"setenforce", "Set mode: 0=observe, 1=enforce"}}},
     5},
    {"CONFIGURATION:",
     {{{"check", "Validate configuration files"},
       {"rules", "Manage detection rules (--list, --reload)"},
       {"paths", "Show all configuration and data paths"}}},
     3},
    {"AUDIT & MONITORING:",
     {{{"verify", "Verify cryptographic audit chain integrity"},
       {"egress", "Outbound connection monitoring"},
       {"simulate", "Simulate detection on historical logs"},
       {"audit", "Audit log rotation (--rotate)"},
       {"stats", "Counters of the running daemon"}}},
     5},
    {"ADVANCED FEATURES:",
     {{{"escalation", "Block escalation management"},
       {"baseline", "Baseline learning and anomaly detection"},
       {"correlation", "Attack chain correlation engine"},
       {"propagation", "Fleet-wide block propagation"},
       {"journald", "Journald collector status"}}},
     5},
}};

constexpr std::array<std::string_view, 4> EXAMPLES = {
    "quellis start --mode enforce",
    "quellis status",
    "quellis blocks --list",
    "quellis rules --reload",
};

// Descriptions start in column 21: four spaces of indent plus the name padded to 16.
constexpr std::size_t NAME_WIDTH = 16;

class Painter {
 public:
  explicit Painter(bool colour) : m_colour(colour) {}
  std::string paint(std::string_view style, std::string_view text) const {
    // style is an SGR parameter list such as "1;33"; the trailing "\x1b[0m" resets the attributes
    // after text.
    return m_colour ? fmt::format("\x1b[{}m{}\x1b[0m", style, text) : std::string(text);
  }

 private:
  bool m_colour;
};

}  // namespace

std::string top_level_help(std::string_view options, bool colour) {
  const Painter p(colour);
  const auto heading = [&](std::string_view text) { return p.paint("1;33", text) + "\n"; };

  std::string out;
  out += p.paint("1;36", "Quellis") + fmt::format(" v{}\n\n", VERSION);
  out += heading("USAGE:");
  out += "    quellis <COMMAND>\n\n";
  for (const Section& section : SECTIONS) {
    out += heading(section.heading);
    for (std::size_t i = 0; i < section.count; ++i) {
      const Entry& e = section.entries[i];
      // Padding is computed from the plain name, not the painted one, so escape sequences never
      // shift the columns; e.g. "status" (6 chars) gets 10 spaces, while a name of 16 or more gets
      // just one.
      const std::size_t pad = e.name.size() < NAME_WIDTH ? NAME_WIDTH - e.name.size() : 1;
      // Formatting the empty string to width pad yields exactly pad spaces.
      out += fmt::format("    {}{:{}}{}\n", p.paint("1;32", e.name), "", pad, e.description);
    }
    out += "\n";
  }
  out += heading("EXAMPLES:");
  for (const std::string_view example : EXAMPLES) {
    out += fmt::format("    {}\n", example);
  }
  out += "\n";
  out += heading("OPTIONS:");
  // options is appended as given, so it must end with its own newline.
  out += options;
  return out;
}

}  // namespace quellis::cli
