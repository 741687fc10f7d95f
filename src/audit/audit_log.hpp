#pragma once
// The hash-chained audit log: one JSON record per line, each carrying the hash of the one
// before it, plus a metadata file that tells a truncated log from a freshly started one.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "audit/syslog_emitter.hpp"
#include "common/clock.hpp"
#include "common/root.hpp"

namespace quellis {

/// The outcome of checking a log; `entries` counts the records verified before the outcome.
struct VerifyResult {
  std::string message;
  std::uint64_t entries = 0;
  bool ok = false;
  /// Set (with `ok` false) when everything before the log's final line verified and that
  /// line is a torn write (see torn_tail.hpp): the number of that line.
  std::optional<std::uint64_t> torn_line;
};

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

  /// The sequence number of the last record appended or resumed (0 for a new log).
  std::uint64_t last_seq() const;
  /// The hash of the last record (the genesis hash for a new log).
  std::string last_hash() const;
  const std::filesystem::path& path() const { return m_path; }

 private:
  void report_write_failure(std::uint64_t seq, const std::string& what);

  std::filesystem::path m_path;
  std::filesystem::path m_meta_path;
  const Clock& m_clock;

  mutable std::mutex m_chain_mutex;
  std::string m_last_hash;
  std::uint64_t m_seq = 0;
  // The log ends in a record without its line feed: the next line must not be glued onto it.
  bool m_needs_line_feed = false;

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

}  // namespace quellis
