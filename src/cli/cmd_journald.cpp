// The `journald` report: whether the journal can serve as the log source on this host.
#include <sys/stat.h>

#include <fmt/format.h>

#include "cli/handlers.hpp"
#include "common/report.hpp"

namespace quellis::cli {
namespace {

bool metadata_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Result<int> cmd_journald(const JournaldArgs&, CommandContext& ctx) {
  // Only the directory is looked at: the report must not depend on running journalctl.
  const bool systemd = metadata_readable(ctx.root.systemd_dir());
  const std::filesystem::path cursor = ctx.root.state_file("journald_cursor.json");

  std::string out = banner("Journald Collector");
  out += fmt::format("  Available:      {}\n", systemd ? "Yes" : "No (systemd not running)");
  out += "  Services:       sshd, sudo\n";
  if (metadata_readable(cursor)) {
    out += fmt::format("  Cursor file:    {} (exists)\n", cursor.string());
  } else {
    out += "  Cursor file:    Not yet created\n";
  }
  out += fmt::format("{}\n", SEPARATOR);
  if (systemd) {
    out += fmt::format("  {} Journald ready for collection\n", MARK_OK);
  } else {
    out += fmt::format("  {} Journald not available - using file collectors\n", MARK_WARN);
  }
  out += fmt::format("{}\n", SEPARATOR);
  ctx.out << out;
  return 0;
}

}  // namespace quellis::cli
