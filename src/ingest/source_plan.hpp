#pragma once
// Deciding where lines come from, once, from the configuration and what the host offers:
// the journal or files, which files, and under which label. Pure: the host's facts are
// gathered beforehand, so every case is a row of a table in the tests.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/root.hpp"
#include "config/config.hpp"
#include "ingest/file_identity.hpp"

namespace quellis {

/// What the plan needs to know about the host.
struct HostFacts {
  /// The journal is usable and holds entries for the configured services.
  bool journal_available = false;
  /// The identity of every path the plan may name (configured ones and the well-known
  /// candidates); a path absent from the map, or mapped to nullopt, does not exist.
  std::map<std::string, std::optional<FileId>> files;
};

struct PlannedFile {
  std::string path;
  std::string label;
  bool operator==(const PlannedFile&) const = default;
};

struct SourcePlan {
  /// The journal serves "auth".
  bool journal = false;
  /// One entry per file identity, in order: configured collectors first, then the first
  /// existing authentication log candidate and the nginx access log.
  std::vector<PlannedFile> files;
  bool operator==(const SourcePlan&) const = default;
};

/// The authentication log candidates, in order of preference, then the access log.
inline constexpr const char* AUTH_LOG_CANDIDATES[] = {"/var/log/auth.log", "/var/log/secure", "/var/log/messages"};
inline constexpr const char* ACCESS_LOG = "/var/log/nginx/access.log";

/// The journal when the host offers it and the configuration does not turn it off; then no
/// file labelled "auth" (the journal carries those lines). Files named by a collector with
/// `enabled: false` (by path or by identity) are never read. Two names of one file (a
/// duplicate entry, a symlink) give one reader, the first. A configured file that does not
/// exist yet is planned (it is read when it appears); a candidate must exist.
SourcePlan plan_sources(std::span<const CollectorConfig> collectors, const HostFacts& facts,
                        const Root& root = Root{});

/// The identities of the configured paths and the candidates under `root`.
std::map<std::string, std::optional<FileId>> look_up_files(std::span<const CollectorConfig> collectors,
                                                            const Root& root);

}  // namespace quellis
