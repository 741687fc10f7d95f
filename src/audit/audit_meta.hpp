#pragma once
// "audit_meta.json": the last sequence number and hash and the identity of the log file,
// so that verification can tell a log that lost its tail from one started afresh.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/root.hpp"

namespace quellis {

/// Where the current log's chain came from when it was started by a rotation: the file the
/// previous records went to, and the last of them. The current log's first record is then a
/// "continuation" whose `prev_hash` is `last_hash` and whose `seq` follows `last_seq`.
struct AuditRotation {
  std::string from;
  std::uint64_t last_seq = 0;
  std::string last_hash;
  bool operator==(const AuditRotation&) const = default;
};

struct AuditMeta {
  std::uint64_t last_seq = 0;
  std::string last_hash;
  std::uint64_t log_inode = 0;
  std::int64_t log_ctime = 0;
  std::string updated_at;
  /// Present once the log has been rotated; kept by every later metadata write.
  std::optional<AuditRotation> rotation;
};

/// Inode and status-change time (whole seconds) of a file; 0 and 0 when it cannot be examined.
struct FileIdentity {
  std::uint64_t inode = 0;
  std::int64_t ctime = 0;
};
FileIdentity file_identity(const std::filesystem::path& path);

/// Where the metadata lives: "/var/lib/quellis/audit_meta.json" under the root.
std::filesystem::path audit_meta_path(const Root& root);

/// Parses metadata text; nullopt when it is not an object or lacks `last_seq`, `last_hash`
/// or `updated_at` (such a file counts as no metadata at all).
std::optional<AuditMeta> parse_audit_meta(std::string_view text);

/// Reads and parses the file; nullopt when unreadable or unusable.
std::optional<AuditMeta> read_audit_meta(const std::filesystem::path& path);

/// Compact JSON with the members in the order last_seq, last_hash, log_inode, log_ctime,
/// updated_at, then `rotation` ({"from", "last_seq", "last_hash"}) when there is one.
std::string audit_meta_json(const AuditMeta& meta);

/// Replaces the file atomically (temp file, fsync, rename), creating its directory first,
/// so that a crash mid-write cannot leave a half file to mislead the next verification.
Result<> write_audit_meta(const std::filesystem::path& path, const AuditMeta& meta);

}  // namespace quellis
