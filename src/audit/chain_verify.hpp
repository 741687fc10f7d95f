#pragma once
// Checking a hash chain without touching a disk: lines go in, a verdict comes out. The file
// reading around it (verify_chain, verify_audit_set) and the fuzzers share this one core.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit/audit_meta.hpp"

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

/// A record's member `key` as a whole number of at least zero; none when absent or of
/// another kind.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& obj, const char* key);

/// The `type` of the record that opens a log started by a rotation.
inline constexpr std::string_view CONTINUATION_TYPE = "continuation";

/// The continuation record that links a new log to `previous`: its producer members
/// (`type`, `previous_file`, `previous_last_seq`); the appender adds the chain members.
nlohmann::json continuation_record(const AuditRotation& previous);

/// What a file's first record may link to.
struct ChainLink {
  /// The genesis hash starts a chain.
  bool genesis = true;
  /// A continuation whose `prev_hash` and `seq` follow one of these records.
  std::vector<AuditRotation> predecessors;
  /// Any continuation at all: the oldest file of a set whose earlier files were dropped.
  bool any_continuation = false;
};

/// What the records of one text showed.
struct ChainScan {
  /// Set when a line broke the chain: "Line {n}: ..." with the records verified before it.
  std::optional<VerifyResult> failure;
  std::uint64_t entries = 0;
  std::optional<std::string> first_prev;
  std::optional<std::string> first_timestamp;
  /// The first record is an accepted continuation: the records it continues.
  std::optional<AuditRotation> continuation;
  std::string last_hash;
  std::uint64_t last_seq = 0;
  /// The metadata's last record, or the record a continuation follows, is in this chain.
  bool meta_record_seen = false;
  std::optional<std::uint64_t> torn_line;
};

/// Feeds a text's physical lines one by one, keeping only the expected hash and counters,
/// so that a file of any size is checked in bounded memory.
class ChainVerifier {
 public:
  ChainVerifier(ChainLink link, std::optional<AuditMeta> meta);

  /// One physical line without its line feed; `terminated` is false only for the text's
  /// unterminated end. Returns false once the chain is decided (stop feeding).
  bool feed(std::string_view raw, bool terminated);
  /// The next physical line could not be read.
  void read_error();
  const ChainScan& scan() const { return m_scan; }

 private:
  bool fail(std::string_view what);

  ChainLink m_link;
  std::optional<AuditMeta> m_meta;
  ChainScan m_scan;
  std::string m_expected_prev;
  std::uint64_t m_line_no = 0;
};

/// The link the metadata allows for a current log: genesis, the rotation it records, and its
/// own last record (a crash between writing a continuation and its metadata).
ChainLink link_from_meta(const std::optional<AuditMeta>& meta);

/// Scans a whole text with ChainVerifier.
ChainScan scan_chain_text(std::string_view text, const ChainLink& link, const std::optional<AuditMeta>& meta);

/// The file facts the truncation rule weighs.
struct LogFileFacts {
  std::uint64_t inode = 0;
  std::int64_t ctime = 0;
  std::uint64_t size = 0;
};

/// A verdict and, when it is ok and the log is ahead of its metadata or started afresh, the
/// metadata to store (its `updated_at` is `now_text`).
struct ChainVerdict {
  VerifyResult result;
  std::optional<AuditMeta> rewrite;
};

/// The chain result of `scan`, then the truncation rule against `meta`.
ChainVerdict judge_chain(const ChainScan& scan, const std::optional<AuditMeta>& meta, const LogFileFacts& facts,
                         std::string_view now_text);

/// verify_chain on a text: no file, no clock, no writes. Never throws.
VerifyResult verify_chain_text(std::string_view text, const std::optional<AuditMeta>& meta,
                               const LogFileFacts& facts);

/// The advice appended to a chain broken at a log's first line: what a copytruncate or an
/// in-place replacement leaves, and how to begin a new chain.
inline constexpr std::string_view NEW_CHAIN_ADVICE =
    "the log was truncated or replaced in place (copytruncate is not supported; rotate by renaming). "
    "Keep it as evidence: stop the daemon, move the log and its rotated files out of its directory, "
    "and start the daemon again to begin a new chain";

}  // namespace quellis
