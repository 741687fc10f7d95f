#pragma once
// Rotation of the audit log by renaming: the set of rotated files next to the log
// ("audit.log.1" newest ... "audit.log.N" oldest), the operator's own rotation, and the
// check of the whole set as one chain across its files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audit/chain_verify.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/root.hpp"

namespace quellis {

/// Rotated files kept by default, as logrotate's `rotate` in the shipped stanza.
inline constexpr std::uint32_t DEFAULT_AUDIT_KEEP = 10;

/// The file next to `log_path` whose name begins with the log's name and whose inode is
/// `inode`: where a rotation moved the log the appender last wrote. nullopt when there is
/// none (the log was deleted or replaced, not rotated).
std::optional<std::filesystem::path> find_rotated_file(const std::filesystem::path& log_path, std::uint64_t inode);

/// "{log}.N" for every N >= 1 that exists, oldest (highest N) first.
std::vector<std::filesystem::path> rotated_audit_files(const std::filesystem::path& log_path);

struct RotateOutcome {
  /// False when there was nothing to rotate (no log, or an empty one).
  bool rotated = false;
  std::vector<std::filesystem::path> removed;
};

/// Renames the log to "{log}.1" after shifting "{log}.N" to "{log}.N+1"; files that would be
/// numbered past `keep` (at least 1) are removed first. The log itself is not recreated: the
/// appender creates it, opening it with the continuation record. An error names the rename
/// that failed; the files renamed before it stay renamed, and the set still verifies.
Result<RotateOutcome> rotate_audit_files(const std::filesystem::path& log_path, std::uint32_t keep);

/// Checks the rotated files and the log as one chain, oldest first: each file after the first
/// must open with a continuation of the file before it; the log is then judged against the
/// metadata under `root` as verify_chain does (and may have its metadata rewritten as there).
/// A failure names the file and line: "audit.log.2 line 5: Chain broken". `entries` counts
/// the records of all files.
VerifyResult verify_audit_set(const std::filesystem::path& log_path, const Root& root, const Clock& clock);

}  // namespace quellis
