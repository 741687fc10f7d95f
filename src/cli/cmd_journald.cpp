// The `journald` report: whether the journal can serve as the log source on this host.
#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/handlers.hpp"
#include "common/report.hpp"
#include "config/config.hpp"
#include "journald_collector/journal_matches.hpp"
#include "journald_collector/journald_settings.hpp"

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
  // positions.json holds the journal's cursor with the files' positions.
  const std::filesystem::path cursor = ctx.root.state_file("positions.json");

  // The services and the switch are the ones the daemon would use with this configuration.
  // A configuration that does not load is reported, and the defaults are shown meanwhile.
  const Result<Config> config = load_config(config_path(std::nullopt, ctx.root), ctx.root);
  const std::span<const CollectorConfig> collectors =
      config ? std::span<const CollectorConfig>(config->collectors) : std::span<const CollectorConfig>();
  const bool enabled = journald_enabled_in_config(collectors);

  std::string out = banner("Journald Collector");
  out += fmt::format("  Available:      {}\n", systemd ? "Yes" : "No (systemd not running)");
  const std::vector<std::string> services = configured_journald_services(collectors);
  out += fmt::format("  Services:       {}\n", fmt::join(services, ", "));
  // What the reader really asks the journal for: fields the journal records itself, so a
  // local user's `logger -t sshd` is not taken for sshd.
  out += fmt::format("  Matches:        {}\n", render_journal_matches(journal_matches(services)));
  if (metadata_readable(cursor)) {
    out += fmt::format("  Cursor file:    {} (exists)\n", cursor.string());
  } else {
    out += "  Cursor file:    Not yet created\n";
  }
  out += fmt::format("{}\n", SEPARATOR);
  if (!config) {
    out += fmt::format("  {} Configuration not loaded: {}\n", MARK_WARN, config.error().message);
  }
  if (!enabled) {
    out += fmt::format("  {} Journald disabled in config - using file collectors\n", MARK_WARN);
  } else if (systemd) {
    out += fmt::format("  {} Journald ready for collection\n", MARK_OK);
  } else {
    out += fmt::format("  {} Journald not available - using file collectors\n", MARK_WARN);
  }
  out += fmt::format("{}\n", SEPARATOR);
  ctx.out << out;
  return 0;
}

}  // namespace quellis::cli
