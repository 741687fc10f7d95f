#pragma once
// One import pass over the fleet directory: read it as hostile input, pick the files not
// yet handled, gate and block them within the pass's budget, and let the breaker record
// the outcome once. Its log lines are summaries, one per kind per pass, and a bad file
// left in the directory is named at most once an hour.

#include <string>

#include "circuit_breaker/fleet_import.hpp"
#include "daemon/actuation.hpp"
#include "daemon/warn_limiter.hpp"

namespace quellis {

class Daemon;

/// "loopback=1 (127.0.0.53), local_interface=2 (192.0.2.1, 2001:db8::1)": the refusals of
/// one pass by reason, with at most three addresses named per reason.
std::string refusal_summary(const FleetImportResult& result);

/// WARN "Fleet import skipped {n} files: {reasons}" for the skipped files of `found` not
/// warned about within the hour (by name and reason); files of this host are never named.
/// Returns how many files the line named (0: no line).
std::size_t warn_skipped_files(const FleetImport& found, WarnLimiter& limiter, MonoTime now);

/// The start-up WARN for a fleet directory that is enabled without `import`: earlier
/// versions imported whenever it was enabled, this one needs `import: true`.
void warn_if_import_unset(const Daemon& daemon);

/// The main loop's half of an import pass over what the worker read (`found`, whose import
/// began at `begin`): warnings about the directory and its files, the records not yet
/// handled gated and blocked within the pass's budget, and the breaker's record of it.
void apply_fleet_read(Daemon& daemon, const FleetImport& found, MonoTime begin);

}  // namespace quellis
