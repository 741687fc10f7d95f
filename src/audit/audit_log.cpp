#include "audit/audit_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "audit/audit_meta.hpp"
#include "audit/canonical.hpp"
#include "audit/torn_tail.hpp"
#include "common/fd.hpp"
#include "common/fs.hpp"
#include "common/host.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"

namespace quellis {

namespace {

// A record must hash to the same value when it is read back. Bytes that are not UTF-8
// cannot survive a JSON reader, so they are repaired (U+FFFD) before the record is hashed.
void repair_utf8(nlohmann::json& value) {
  if (value.is_string()) {
    auto& s = value.get_ref<std::string&>();
    if (!is_valid_utf8(s)) {
      s = utf8_lossy(s);
    }
  } else if (value.is_array()) {
    for (auto& item : value) {
      repair_utf8(item);
    }
  } else if (value.is_object()) {
    bool bad_key = false;
    for (auto& [key, item] : value.items()) {
      bad_key = bad_key || !is_valid_utf8(key);
      repair_utf8(item);
    }
    if (bad_key) {
      nlohmann::json fixed = nlohmann::json::object();
      for (auto& [key, item] : value.items()) {
        fixed[utf8_lossy(key)] = std::move(item);
      }
      value = std::move(fixed);
    }
  }
}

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

std::string string_or_empty(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct LogTail {
  /// The last line that is neither blank nor a torn write.
  std::optional<std::string> last_record;
  /// The file's last byte is not a line feed.
  bool unterminated = false;
};

// Reads backwards from the end so that resuming a large log does not read all of it.
LogTail read_log_tail(const std::filesystem::path& path) {
  LogTail out;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return out;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return out;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t window = 64 * 1024;
  while (true) {
    const std::uint64_t start = window >= size ? 0 : size - window;
    std::string buf(size - start, '\0');
    std::size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n = ::pread(fd.get(), buf.data() + done, buf.size() - done,
                                static_cast<off_t>(start + done));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    buf.resize(done);
    const std::string_view text(buf);
    out.unterminated = !text.empty() && text.back() != '\n';
    // Walk the lines from the back; the first one may be cut by the window's start.
    std::size_t end = text.size();
    while (true) {
      const std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
      const bool complete = nl != std::string_view::npos || start == 0;
      const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
      if (!complete) {
        break;
      }
      const std::string_view line = text.substr(begin, end - begin);
      const bool final_segment = end == text.size() && out.unterminated;
      if (!trim_unicode(line).empty() && !(final_segment && is_torn_segment(line))) {
        out.last_record = std::string(line);
        return out;
      }
      if (nl == std::string_view::npos) {
        return out;
      }
      end = nl;
    }
    if (start == 0) {
      return out;
    }
    window *= 4;
  }
}


// Streams a file line by line with a large buffer; only the current line is kept.
class LineReader {
 public:
  explicit LineReader(int fd) : m_fd(fd) { m_buf.reserve(CHUNK); }

  enum class Status { line, end, error };

  /// `terminated` tells a line that ended in a line feed from the file's unterminated end.
  Status next(std::string_view& line, bool& terminated) {
    while (true) {
      const auto nl = std::string_view(m_buf).find('\n', m_pos);
      if (nl != std::string_view::npos) {
        line = std::string_view(m_buf).substr(m_pos, nl - m_pos);
        m_pos = nl + 1;
        terminated = true;
        return Status::line;
      }
      if (m_eof) {
        if (m_pos < m_buf.size()) {
          line = std::string_view(m_buf).substr(m_pos);
          m_pos = m_buf.size();
          terminated = false;
          return Status::line;
        }
        return Status::end;
      }
      m_buf.erase(0, m_pos);
      m_pos = 0;
      const std::size_t old = m_buf.size();
      m_buf.resize(old + CHUNK);
      ssize_t n;
      do {
        n = ::read(m_fd, m_buf.data() + old, CHUNK);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        m_buf.resize(old);
        return Status::error;
      }
      m_buf.resize(old + static_cast<std::size_t>(n));
      m_eof = n == 0;
    }
  }

 private:
  static constexpr std::size_t CHUNK = 1 << 20;
  int m_fd;
  std::string m_buf;
  std::size_t m_pos = 0;
  bool m_eof = false;
};

VerifyResult failure(std::string message, std::uint64_t entries) {
  return {std::move(message), entries, false, std::nullopt};
}

VerifyResult passed(std::string message, std::uint64_t entries) {
  return {std::move(message), entries, true, std::nullopt};
}

}  // namespace

AuditLog::AuditLog(std::filesystem::path log_path, const Root& root, const Clock& clock,
                   std::optional<SyslogSettings> syslog, SyslogSender sender)
    : m_path(std::move(log_path)),
      m_meta_path(audit_meta_path(root)),
      m_clock(clock),
      m_last_hash(GENESIS_HASH),
      m_syslog(std::move(syslog), std::move(sender)) {
  std::error_code ec;
  if (m_path.has_parent_path()) {
    std::filesystem::create_directories(m_path.parent_path(), ec);
  }
  resume();
}

void AuditLog::resume() {
  std::lock_guard lock(m_chain_mutex);
  m_last_hash = GENESIS_HASH;
  m_seq = 0;
  m_needs_line_feed = false;
  struct stat st {};
  if (::stat(m_path.c_str(), &st) != 0 || st.st_size == 0) {
    return;
  }
  if (const auto meta = read_audit_meta(m_meta_path)) {
    m_seq = meta->last_seq;
    m_last_hash = meta->last_hash;
  }
  // The log's own last record wins over the metadata, which lags it by one after a crash
  // between the two writes; the metadata serves when that line is unreadable.
  const LogTail tail = read_log_tail(m_path);
  m_needs_line_feed = tail.unterminated;
  if (tail.last_record) {
    const auto j = nlohmann::json::parse(trim_unicode(*tail.last_record), nullptr, /*allow_exceptions=*/false);
    if (j.is_object()) {
      if (const auto h = j.find("hash"); h != j.end() && h->is_string()) {
        m_last_hash = h->get<std::string>();
      }
      if (const auto seq = non_negative_integer(j, "seq")) {
        m_seq = *seq;
      }
    }
  }
}

void AuditLog::append(nlohmann::json record) {
  if (!record.is_object()) {
    return;
  }
  const TimePoint now = m_clock.now();
  repair_utf8(record);
  record.erase("hash");
  record["timestamp"] = format_rfc3339_utc(now);
  record["host"] = host_name();

  std::string failure_text;
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(m_chain_mutex);
    seq = ++m_seq;
    record["seq"] = seq;
    record["prev_hash"] = m_last_hash;
    std::string hash = audit_record_hash(m_last_hash, record);
    record["hash"] = hash;

    std::string line = m_needs_line_feed ? "\n" : "";
    line += canonical_json(record);
    line.push_back('\n');
    UniqueFd fd(::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    const char* step = nullptr;
    if (!fd) {
      step = "open";
    } else if (!write_all(fd.get(), line)) {
      step = "write";
    } else if (!fsync_retrying(fd.get())) {
      step = "sync";
    }
    if (step != nullptr) {
      const int e = errno;
      failure_text = fmt::format("cannot {} {}: {}", step, m_path.string(), os_error_text(e));
    }
    // A write cut short (full disk) may have left part of a line: the next record starts on
    // a line of its own rather than being glued to those bytes. A spare line feed after a
    // write that wrote nothing only makes a blank line, which verification skips. A failed
    // open left the log's end as it was.
    const std::string_view failed_step = step != nullptr ? step : "";
    if (failed_step.empty() || failed_step == "sync") {
      m_needs_line_feed = false;
    } else if (failed_step == "write") {
      m_needs_line_feed = true;
    }
    // Advance even when the write failed: the gap then shows up at verification instead
    // of the next record silently taking this one's place.
    m_last_hash = std::move(hash);
  }
  if (!failure_text.empty()) {
    report_write_failure(seq, failure_text);
  }

  AuditMeta meta;
  {
    std::lock_guard lock(m_chain_mutex);
    meta.last_seq = m_seq;
    meta.last_hash = m_last_hash;
  }
  const FileIdentity id = file_identity(m_path);
  meta.log_inode = id.inode;
  meta.log_ctime = id.ctime;
  meta.updated_at = format_rfc3339_utc(m_clock.now());
  (void)write_audit_meta(m_meta_path, meta);

  m_syslog.emit_to_syslog(record, m_clock.now());
}

void AuditLog::report_write_failure(std::uint64_t seq, const std::string& what) {
  const TimePoint now = m_clock.now();
  std::lock_guard lock(m_failure_mutex);
  // One line a minute is enough to alert an operator without flooding the log when the
  // disk stays full; the next line says how many went unreported in between.
  if (m_last_failure_report && now >= *m_last_failure_report &&
      now - *m_last_failure_report < std::chrono::minutes(1)) {
    ++m_unreported_failures;
    return;
  }
  if (m_unreported_failures == 0) {
    log::audit()->error("Audit record seq={} lost: {}", seq, what);
  } else {
    log::audit()->error("Audit record seq={} lost: {} ({} more lost since the last report)", seq, what,
                        m_unreported_failures);
  }
  m_last_failure_report = now;
  m_unreported_failures = 0;
}

std::uint64_t AuditLog::last_seq() const {
  std::lock_guard lock(m_chain_mutex);
  return m_seq;
}

std::string AuditLog::last_hash() const {
  std::lock_guard lock(m_chain_mutex);
  return m_last_hash;
}

VerifyResult verify_chain(const std::filesystem::path& log_path, const Root& root,
                          const Clock& clock) {
  struct stat st {};
  if (::stat(log_path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return passed("No audit log", 0);
    }
    return failure("Could not open file", 0);
  }
  if (st.st_size == 0) {
    return passed("Empty log (genesis)", 0);
  }
  const auto current_inode = static_cast<std::uint64_t>(st.st_ino);
  const auto current_ctime = static_cast<std::int64_t>(st.st_ctim.tv_sec);
  const auto current_size = static_cast<std::uint64_t>(st.st_size);
  const auto meta_path = audit_meta_path(root);
  const std::optional<AuditMeta> meta = read_audit_meta(meta_path);

  UniqueFd fd(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return failure("Could not open file", 0);
  }

  std::string expected_prev(GENESIS_HASH);
  std::optional<std::string> first_prev;
  std::optional<std::string> first_timestamp;
  std::string last_hash;
  std::uint64_t entries = 0;
  std::uint64_t last_seq = 0;
  std::uint64_t line_no = 0;
  bool meta_record_seen = false;
  std::optional<std::uint64_t> torn_line;
  LineReader reader(fd.get());
  std::string_view raw;
  bool terminated = true;
  while (true) {
    const auto status = reader.next(raw, terminated);
    if (status == LineReader::Status::end) {
      break;
    }
    ++line_no;
    if (status == LineReader::Status::error) {
      return failure(fmt::format("Line {}: Read error", line_no), entries);
    }
    // Only the very end of the file can be a record whose write was cut short.
    if (!terminated && is_torn_segment(raw)) {
      torn_line = line_no;
      break;
    }
    if (!is_valid_utf8(raw)) {
      return failure(fmt::format("Line {}: Read error", line_no), entries);
    }
    const std::string_view line = trim_unicode(raw);
    if (line.empty()) {
      continue;
    }
    auto record = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!record.is_object()) {
      return failure(fmt::format("Line {}: Invalid JSON", line_no), entries);
    }
    const std::string prev = string_or_empty(record, "prev_hash");
    if (!first_prev) {
      first_prev = prev;
      if (const auto ts = record.find("timestamp"); ts != record.end() && ts->is_string()) {
        first_timestamp = ts->get<std::string>();
      }
    }
    if (prev != expected_prev) {
      return failure(fmt::format("Line {}: Chain broken", line_no), entries);
    }
    std::string stored = string_or_empty(record, "hash");
    record.erase("hash");
    if (audit_record_hash(expected_prev, record) != stored) {
      return failure(fmt::format("Line {}: Hash mismatch (TAMPERED)", line_no), entries);
    }
    last_seq = non_negative_integer(record, "seq").value_or(line_no);
    if (meta && last_seq == meta->last_seq && stored == meta->last_hash) {
      meta_record_seen = true;
    }
    last_hash = stored;
    expected_prev = std::move(stored);
    ++entries;
  }

  // Truncation rule: the metadata remembers where the chain ended; a log that ends earlier
  // lost its tail, unless it is a new log started from genesis after the old one was removed.
  const std::uint64_t meta_seq = meta ? meta->last_seq : 0;
  const bool from_genesis = first_prev && *first_prev == GENESIS_HASH;
  const bool new_file = !meta || current_inode != meta->log_inode || meta->log_ctime < current_ctime;
  // A log really started afresh begins after the metadata was last written; one that lost its
  // tail keeps its old first record. Without both times the file identity alone decides.
  bool starts_after_meta = true;
  if (meta && first_timestamp) {
    const auto first_at = parse_rfc3339(*first_timestamp);
    const auto meta_at = parse_rfc3339(meta->updated_at);
    starts_after_meta = !first_at || !meta_at || *first_at >= *meta_at;
  }
  const bool fresh =
      from_genesis && new_file && (last_seq <= 10 || current_size < 4096) && starts_after_meta;

  VerifyResult verdict;
  bool rewrite_meta = false;
  if (meta_seq <= last_seq) {
    if (!meta || last_hash.empty() || last_hash == meta->last_hash) {
      verdict = passed("Chain intact", entries);
    } else if (from_genesis && meta_record_seen) {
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
    verdict = passed(fmt::format("Chain intact (fresh log detected; meta reset from seq {})", meta_seq),
                     entries);
    rewrite_meta = true;
  } else {
    verdict = failure(fmt::format("TRUNCATION DETECTED: {} entries missing (expected seq {}, found {})",
                                  meta_seq - last_seq, meta_seq, last_seq),
                      entries);
  }
  if (!verdict.ok) {
    return verdict;
  }
  if (torn_line) {
    // Nothing is written while the log still ends in torn bytes: the verdict on the records
    // before them stands only once they are moved aside.
    VerifyResult torn = failure(fmt::format("Line {}: Torn write (incomplete last line)", *torn_line), entries);
    torn.torn_line = torn_line;
    return torn;
  }
  if (rewrite_meta) {
    AuditMeta m;
    m.last_seq = last_seq;
    m.last_hash = last_hash;
    m.log_inode = current_inode;
    m.log_ctime = current_ctime;
    m.updated_at = format_rfc3339_utc(clock.now());
    (void)write_audit_meta(meta_path, m);
  }
  return verdict;
}

}  // namespace quellis
