#include "audit/chain_verify.hpp"

#include <utility>

#include <fmt/format.h>

#include "audit/canonical.hpp"
#include "audit/torn_tail.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"

namespace quellis {
namespace {


std::string string_or_empty(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

VerifyResult failure(std::string message, std::uint64_t entries) {
  return {std::move(message), entries, false, std::nullopt};
}

VerifyResult passed(std::string message, std::uint64_t entries) {
  return {std::move(message), entries, true, std::nullopt};
}

}  // namespace

std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) {
    return std::nullopt;
  }
  if (it->is_number_unsigned()) {
    return it->get<std::uint64_t>();
  }
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

nlohmann::json continuation_record(const AuditRotation& previous) {
  return {{"type", std::string(CONTINUATION_TYPE)},
          {"previous_file", previous.from},
          {"previous_last_seq", previous.last_seq}};
}

ChainLink link_from_meta(const std::optional<AuditMeta>& meta) {
  ChainLink link;
  if (meta) {
    if (meta->rotation) {
      link.predecessors.push_back(*meta->rotation);
    }
    link.predecessors.push_back({"", meta->last_seq, meta->last_hash});
  }
  return link;
}

ChainVerifier::ChainVerifier(ChainLink link, std::optional<AuditMeta> meta)
    : m_link(std::move(link)), m_meta(std::move(meta)), m_expected_prev(GENESIS_HASH) {}

bool ChainVerifier::fail(std::string_view what) {
  m_scan.failure = failure(fmt::format("Line {}: {}", m_line_no, what), m_scan.entries);
  return false;
}

void ChainVerifier::read_error() {
  ++m_line_no;
  if (!m_scan.failure) {
    fail("Read error");
  }
}

bool ChainVerifier::feed(std::string_view raw, bool terminated) {
  if (m_scan.failure || m_scan.torn_line) {
    return false;
  }
  ++m_line_no;
  // Only the very end of the text can be a record whose write was cut short.
  if (!terminated && is_torn_segment(raw)) {
    m_scan.torn_line = m_line_no;
    return false;
  }
  if (!is_valid_utf8(raw)) {
    return fail("Read error");
  }
  const std::string_view line = trim_unicode(raw);
  if (line.empty()) {
    return true;
  }
  auto record = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!record.is_object()) {
    return fail("Invalid JSON");
  }
  const std::string prev = string_or_empty(record, "prev_hash");
  const std::optional<std::uint64_t> seq = non_negative_integer(record, "seq");
  if (!m_scan.first_prev) {
    m_scan.first_prev = prev;
    if (const auto ts = record.find("timestamp"); ts != record.end() && ts->is_string()) {
      m_scan.first_timestamp = ts->get<std::string>();
    }
    // A log begun by a rotation opens with a continuation of records kept elsewhere; it is
    // accepted only when it follows a record this check was told about.
    const bool continuation = string_or_empty(record, "type") == CONTINUATION_TYPE && prev.size() == 64 && seq &&
                              *seq > 0;
    if (prev != GENESIS_HASH && continuation) {
      bool accepted = m_link.any_continuation;
      for (const AuditRotation& p : m_link.predecessors) {
        if (p.last_hash == prev && p.last_seq + 1 == *seq) {
          accepted = true;
          if (m_meta && p.last_hash == m_meta->last_hash && p.last_seq == m_meta->last_seq) {
            m_scan.meta_record_seen = true;
          }
          break;
        }
      }
      if (accepted) {
        m_scan.continuation = AuditRotation{string_or_empty(record, "previous_file"), *seq - 1, prev};
        m_expected_prev = prev;
      }
    } else if (prev == GENESIS_HASH && !m_link.genesis) {
      return fail("Chain broken (a new chain starts here)");
    }
  }
  if (prev != m_expected_prev) {
    return fail("Chain broken");
  }
  std::string stored = string_or_empty(record, "hash");
  record.erase("hash");
  if (audit_record_hash(m_expected_prev, record) != stored) {
    return fail("Hash mismatch (TAMPERED)");
  }
  m_scan.last_seq = seq.value_or(m_line_no);
  if (m_meta && m_scan.last_seq == m_meta->last_seq && stored == m_meta->last_hash) {
    m_scan.meta_record_seen = true;
  }
  m_scan.last_hash = stored;
  m_expected_prev = std::move(stored);
  ++m_scan.entries;
  return true;
}

ChainScan scan_chain_text(std::string_view text, const ChainLink& link, const std::optional<AuditMeta>& meta) {
  ChainVerifier verifier(link, meta);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const bool terminated = nl != std::string_view::npos;
    const std::size_t end = terminated ? nl : text.size();
    if (!verifier.feed(text.substr(pos, end - pos), terminated)) {
      break;
    }
    pos = end + 1;
  }
  return verifier.scan();
}

ChainVerdict judge_chain(const ChainScan& scan, const std::optional<AuditMeta>& meta, const LogFileFacts& facts,
                         std::string_view now_text) {
  if (scan.failure) {
    VerifyResult broken = *scan.failure;
    // A log whose very first record does not link up was cut or replaced in place while the
    // daemon wrote on: tell the operator how to get a verifiable chain again.
    if (broken.message == "Line 1: Chain broken") {
      broken.message += fmt::format(" ({})", NEW_CHAIN_ADVICE);
    }
    return {broken, std::nullopt};
  }
  const std::uint64_t entries = scan.entries;
  const std::uint64_t meta_seq = meta ? meta->last_seq : 0;
  const std::uint64_t last_seq = scan.last_seq;
  const std::string& last_hash = scan.last_hash;
  const bool from_genesis = scan.first_prev && *scan.first_prev == GENESIS_HASH;
  const bool linked_start = from_genesis || scan.continuation.has_value();
  const bool new_file = !meta || facts.inode != meta->log_inode || meta->log_ctime < facts.ctime;
  // A log really started afresh begins after the metadata was last written; one that lost its
  // tail keeps its old first record. Without both times the file identity alone decides.
  bool starts_after_meta = true;
  if (meta && scan.first_timestamp) {
    const auto first_at = parse_rfc3339(*scan.first_timestamp);
    const auto meta_at = parse_rfc3339(meta->updated_at);
    starts_after_meta = !first_at || !meta_at || *first_at >= *meta_at;
  }
  const bool fresh = from_genesis && new_file && (last_seq <= 10 || facts.size < 4096) && starts_after_meta;

  VerifyResult verdict;
  bool rewrite_meta = false;
  if (meta_seq <= last_seq) {
    if (!meta || last_hash.empty() || last_hash == meta->last_hash) {
      verdict = passed("Chain intact", entries);
    } else if (linked_start && scan.meta_record_seen) {
      // A crash between writing a record and writing the metadata leaves the log ahead; the
      // metadata's own record in the verified chain shows nothing was lost.
      verdict = passed(fmt::format("Chain intact (log ahead of meta by {} entries; meta updated)",
                                   last_seq - meta_seq),
                       entries);
      rewrite_meta = true;
    } else if (fresh) {
      verdict = passed("Chain intact (fresh log detected; meta reset)", entries);
      rewrite_meta = true;
    } else {
      verdict = failure("TRUNCATION DETECTED: hash mismatch (log was truncated or modified)", entries);
    }
  } else if (fresh) {
    verdict = passed(fmt::format("Chain intact (fresh log detected; meta reset from seq {})", meta_seq), entries);
    rewrite_meta = true;
  } else {
    verdict = failure(fmt::format("TRUNCATION DETECTED: {} entries missing (expected seq {}, found {})",
                                  meta_seq - last_seq, meta_seq, last_seq),
                      entries);
  }
  if (!verdict.ok) {
    return {verdict, std::nullopt};
  }
  if (scan.torn_line) {
    // Nothing is written while the log still ends in torn bytes: the verdict on the records
    // before them stands only once they are moved aside.
    VerifyResult torn = failure(fmt::format("Line {}: Torn write (incomplete last line)", *scan.torn_line), entries);
    torn.torn_line = scan.torn_line;
    return {torn, std::nullopt};
  }
  if (!rewrite_meta) {
    return {verdict, std::nullopt};
  }
  AuditMeta m;
  m.last_seq = last_seq;
  m.last_hash = last_hash;
  m.log_inode = facts.inode;
  m.log_ctime = facts.ctime;
  m.updated_at = std::string(now_text);
  m.rotation = scan.continuation;
  return {verdict, m};
}

VerifyResult verify_chain_text(std::string_view text, const std::optional<AuditMeta>& meta,
                               const LogFileFacts& facts) {
  if (text.empty()) {
    return passed("Empty log (genesis)", 0);
  }
  return judge_chain(scan_chain_text(text, link_from_meta(meta), meta), meta, facts, "").result;
}

}  // namespace quellis
