#pragma once
// The hash-chained audit log: one JSON record per line, each carrying the hash of the one
// before it, plus a metadata file that tells a truncated log from a freshly started one.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "audit/audit_meta.hpp"
#include "audit/chain_verify.hpp"
#include "audit/syslog_emitter.hpp"
#include "common/clock.hpp"
#include "common/root.hpp"

namespace quellis {

/// The appender owned by the daemon. Appending never fails towards the caller.
class AuditLog {
 public:
  /// Creates the log's directory, then resumes the chain (see resume()). `clock` must
  /// outlive the log. Absent syslog settings mean no syslog copy.
  AuditLog(std::filesystem::path log_path, const Root& root, const Clock& clock,
           std::optional<SyslogSettings> syslog = std::nullopt, SyslogSender sender = {});

  /// Takes the chain state from disk again: from the log's last complete record (a torn
  /// final line is passed over), or from "/var/lib/quellis/audit_meta.json" under the root
  /// when there is none; genesis for a missing or empty log. Called after the log was
  /// changed underneath the appender, such as a torn tail moved aside at start-up.
  void resume();

  /// Adds `timestamp`, `host`, `seq`, `prev_hash` and `hash` (replacing any the caller set),
  /// writes and fsyncs the line, rewrites the metadata, then hands the record to syslog.
  /// `record` must be a JSON object with at least a `type`; a non-object is ignored.
  void append(nlohmann::json record);

  /// When the log is no longer the file this appender last wrote (renamed away by a
  /// rotation), writes the continuation record into the new one now, creating it. Called
  /// when the daemon is told of a rotation; append() checks the same by itself.
  void continue_if_rotated();

  /// The sequence number of the last record appended or resumed (0 for a new log).
  std::uint64_t last_seq() const;
  /// The hash of the last record (the genesis hash for a new log).
  std::string last_hash() const;
  const std::filesystem::path& path() const { return m_path; }

 private:
  void report_write_failure(std::uint64_t seq, const std::string& what);
  // Chains `record` (seq, prev_hash, hash) and returns its line; under m_chain_mutex.
  std::string chain_locked(nlohmann::json& record);
  // The continuation line when the open log `fd` is not the file last written; also takes
  // note of a log cut short in place. Under m_chain_mutex.
  std::string continuation_locked(int fd, const nlohmann::json& like);
  // Writes the metadata from the chain state, the log's identity and the rotation.
  void write_meta();

  std::filesystem::path m_path;
  std::filesystem::path m_meta_path;
  const Clock& m_clock;

  mutable std::mutex m_chain_mutex;
  std::string m_last_hash;
  std::uint64_t m_seq = 0;
  // The log ends in a record without its line feed: the next line must not be glued onto it.
  bool m_needs_line_feed = false;
  // The log file this appender last wrote (0: none yet) and its size after that write: a
  // different inode at the path is a rotation, a smaller size a truncation in place.
  std::uint64_t m_file_inode = 0;
  std::uint64_t m_file_end = 0;
  std::optional<AuditRotation> m_rotation;

  std::mutex m_failure_mutex;
  std::optional<TimePoint> m_last_failure_report;
  std::uint64_t m_unreported_failures = 0;

  SyslogEmitter m_syslog;
};

/// Checks the chain of the log at `log_path` and the truncation rule against the metadata
/// under `root`. A log that is ahead of its metadata (a crash between a record and its
/// metadata) passes when the metadata's record is in its chain; a log that is behind or
/// diverges is a truncation. A torn final line fails with its own message and `torn_line`.
/// Only writes the metadata, and only when the verdict is ok: rewritten from the log when the
/// log was ahead or started afresh. Never writes the log.
VerifyResult verify_chain(const std::filesystem::path& log_path, const Root& root,
                          const Clock& clock);

/// Streams the file at `path` through ChainVerifier. A file that cannot be opened gives a
/// scan failing with "Could not open file".
ChainScan scan_chain_file(const std::filesystem::path& path, const ChainLink& link,
                          const std::optional<AuditMeta>& meta);

}  // namespace quellis
