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
};

/// The appender owned by the daemon. Appending never fails towards the caller.
class AuditLog {
 public:
  /// Creates the log's directory, then resumes the chain from the log's last line (or, when
  /// that is unreadable, from "/var/lib/quellis/audit_meta.json" under `root`). `clock`
  /// must outlive the log. Absent syslog settings mean no syslog copy.
  AuditLog(std::filesystem::path log_path, const Root& root, const Clock& clock,
           std::optional<SyslogSettings> syslog = std::nullopt, SyslogSender sender = {});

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

  std::mutex m_failure_mutex;
  std::optional<TimePoint> m_last_failure_report;
  std::uint64_t m_unreported_failures = 0;

  SyslogEmitter m_syslog;
};

/// Checks the chain of the log at `log_path` and the truncation rule against the metadata
/// under `root`. Only writes when it recognises a freshly started log (metadata reset).
VerifyResult verify_chain(const std::filesystem::path& log_path, const Root& root,
                          const Clock& clock);

}  // namespace quellis
