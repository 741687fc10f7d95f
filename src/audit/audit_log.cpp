#include "audit/audit_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "audit/audit_meta.hpp"
#include "audit/audit_rotation.hpp"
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

namespace {

// The chain state a log's last complete record gives; `found` false when there is none.
struct TailState {
  bool found = false;
  std::string hash;
  std::optional<std::uint64_t> seq;
  bool unterminated = false;
};

TailState chain_from_tail(const std::filesystem::path& path) {
  TailState out;
  const LogTail tail = read_log_tail(path);
  out.unterminated = tail.unterminated;
  if (!tail.last_record) {
    return out;
  }
  const auto j = nlohmann::json::parse(trim_unicode(*tail.last_record), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) {
    return out;
  }
  if (const auto h = j.find("hash"); h != j.end() && h->is_string()) {
    out.found = true;
    out.hash = h->get<std::string>();
  }
  out.seq = non_negative_integer(j, "seq");
  return out;
}

// The rotation a log records in its first line, when that line is a continuation: the log
// itself says where its chain came from, whatever the metadata last managed to store.
std::optional<AuditRotation> rotation_of(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::nullopt;
  }
  std::string head(64 * 1024, '\0');
  ssize_t n;
  do {
    n = ::pread(fd.get(), head.data(), head.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    return std::nullopt;
  }
  head.resize(static_cast<std::size_t>(n));
  const auto nl = head.find('\n');
  if (nl == std::string::npos) {
    return std::nullopt;
  }
  const auto j = nlohmann::json::parse(trim_unicode(std::string_view(head).substr(0, nl)), nullptr, false);
  if (!j.is_object()) {
    return std::nullopt;
  }
  const auto type = j.find("type");
  const auto from = j.find("previous_file");
  if (type == j.end() || !type->is_string() || type->get<std::string>() != CONTINUATION_TYPE) {
    return std::nullopt;
  }
  const auto seq = non_negative_integer(j, "seq");
  const auto prev = j.find("prev_hash");
  if (!seq || *seq == 0 || prev == j.end() || !prev->is_string()) {
    return std::nullopt;
  }
  return AuditRotation{from != j.end() && from->is_string() ? from->get<std::string>() : std::string(), *seq - 1,
                       prev->get<std::string>()};
}

}  // namespace

void AuditLog::resume() {
  std::lock_guard lock(m_chain_mutex);
  m_last_hash = GENESIS_HASH;
  m_seq = 0;
  m_needs_line_feed = false;
  m_file_inode = 0;
  m_file_end = 0;
  m_rotation.reset();
  const std::optional<AuditMeta> meta = read_audit_meta(m_meta_path);
  struct stat st {};
  if (::stat(m_path.c_str(), &st) != 0 || st.st_size == 0) {
    // Rotated while the daemon was stopped: the file the metadata describes now sits among
    // the rotated ones, and the chain goes on from its last record, the next append opening
    // the new log with a continuation. A log removed or emptied otherwise starts afresh.
    if (!meta) {
      return;
    }
    const auto rotated = find_rotated_file(m_path, meta->log_inode);
    if (!rotated) {
      return;
    }
    m_seq = meta->last_seq;
    m_last_hash = meta->last_hash;
    m_file_inode = meta->log_inode;
    // The metadata may lag by a whole file: a kill after a new log was begun (and before
    // the metadata named it), then a rotation of that log too. Files rotated after the one
    // the metadata names are newer, so the newest of them that holds a record ends the chain.
    std::vector<std::filesystem::path> candidates;
    for (const std::filesystem::path& file : rotated_audit_files(m_path)) {
      if (!candidates.empty() || file == *rotated) {
        candidates.push_back(file);
      }
    }
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
      const TailState tail = chain_from_tail(*it);
      if (!tail.found && *it != *rotated) {
        continue;
      }
      if (tail.found) {
        m_last_hash = tail.hash;
      }
      if (tail.seq) {
        m_seq = *tail.seq;
      }
      if (struct stat rst {}; ::stat(it->c_str(), &rst) == 0) {
        m_file_inode = static_cast<std::uint64_t>(rst.st_ino);
      }
      break;
    }
    return;
  }
  m_file_inode = static_cast<std::uint64_t>(st.st_ino);
  m_file_end = static_cast<std::uint64_t>(st.st_size);
  if (meta) {
    m_seq = meta->last_seq;
    m_last_hash = meta->last_hash;
  }
  m_rotation = rotation_of(m_path);
  // The log's own last record wins over the metadata, which lags it by one after a crash
  // between the two writes; the metadata serves when that line is unreadable.
  const TailState tail = chain_from_tail(m_path);
  m_needs_line_feed = tail.unterminated;
  if (tail.found) {
    m_last_hash = tail.hash;
  }
  if (tail.seq) {
    m_seq = *tail.seq;
  }
}

std::string AuditLog::chain_locked(nlohmann::json& record) {
  record["seq"] = ++m_seq;
  record["prev_hash"] = m_last_hash;
  std::string hash = audit_record_hash(m_last_hash, record);
  record["hash"] = hash;
  std::string line = canonical_json(record);
  line.push_back('\n');
  // Advance even when the write fails: the gap then shows up at verification instead
  // of the next record silently taking this one's place.
  m_last_hash = std::move(hash);
  return line;
}

std::string AuditLog::continuation_locked(int fd, const nlohmann::json& like) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return {};
  }
  const auto inode = static_cast<std::uint64_t>(st.st_ino);
  if (m_file_inode == 0 || m_seq == 0) {
    return {};
  }
  if (inode == m_file_inode) {
    if (static_cast<std::uint64_t>(st.st_size) < m_file_end) {
      log::audit()->error("Audit log {} was truncated in place under the daemon; verification will report the "
                          "break: {}",
                          m_path.string(), NEW_CHAIN_ADVICE);
    }
    return {};
  }
  const auto rotated = find_rotated_file(m_path, m_file_inode);
  if (!rotated) {
    log::audit()->error("Audit log {} was replaced or removed under the daemon; verification will report the "
                        "break: {}",
                        m_path.string(), NEW_CHAIN_ADVICE);
    return {};
  }
  AuditRotation rotation{rotated->filename().string(), m_seq, m_last_hash};
  nlohmann::json record = continuation_record(rotation);
  record["timestamp"] = like.value("timestamp", format_rfc3339_utc(m_clock.now()));
  record["host"] = like.value("host", host_name());
  // The new file starts on a line of its own: an unfinished line belonged to the old one.
  m_needs_line_feed = false;
  std::string line = chain_locked(record);
  m_rotation = rotation;
  log::audit()->info("Audit log rotated to {}: continuing the chain at seq {} in {}", rotation.from, m_seq,
                     m_path.string());
  return line;
}

void AuditLog::write_meta() {
  AuditMeta meta;
  {
    std::lock_guard lock(m_chain_mutex);
    meta.last_seq = m_seq;
    meta.last_hash = m_last_hash;
    meta.rotation = m_rotation;
  }
  const FileIdentity id = file_identity(m_path);
  meta.log_inode = id.inode;
  meta.log_ctime = id.ctime;
  meta.updated_at = format_rfc3339_utc(m_clock.now());
  (void)write_audit_meta(m_meta_path, meta);
}

void AuditLog::continue_if_rotated() {
  {
    std::lock_guard lock(m_chain_mutex);
    if (m_file_inode == 0 || m_seq == 0) {
      return;
    }
    struct stat st {};
    if (::stat(m_path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_ino) == m_file_inode) {
      return;
    }
    // Only a rotation is answered here; a replaced log is reported by the next append.
    if (!find_rotated_file(m_path, m_file_inode)) {
      return;
    }
    UniqueFd fd(::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) {
      return;  // the next append tries again
    }
    const std::string line = continuation_locked(fd.get(), nlohmann::json::object());
    if (line.empty()) {
      return;
    }
    const std::uint64_t seq = m_seq;
    if (!write_all(fd.get(), line) || !fsync_retrying(fd.get())) {
      const int e = errno;
      m_file_inode = 0;
      m_needs_line_feed = true;
      report_write_failure(seq, fmt::format("cannot write {}: {}", m_path.string(), os_error_text(e)));
    } else {
      struct stat after {};
      if (::fstat(fd.get(), &after) == 0) {
        m_file_inode = static_cast<std::uint64_t>(after.st_ino);
        m_file_end = static_cast<std::uint64_t>(after.st_size);
      }
    }
  }
  write_meta();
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
    UniqueFd fd(::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    const int open_errno = errno;
    // A log renamed away since the last write gets its continuation first, in the same
    // write as the record: nothing lands between the two, whenever the rotation happened.
    std::string line = fd ? continuation_locked(fd.get(), record) : std::string();
    if (m_needs_line_feed) {
      line.insert(0, "\n");
    }
    line += chain_locked(record);
    seq = m_seq;
    const char* step = nullptr;
    if (!fd) {
      step = "open";
      errno = open_errno;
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
    struct stat after {};
    if (fd && ::fstat(fd.get(), &after) == 0) {
      m_file_inode = static_cast<std::uint64_t>(after.st_ino);
      m_file_end = static_cast<std::uint64_t>(after.st_size);
    }
  }
  if (!failure_text.empty()) {
    report_write_failure(seq, failure_text);
  }
  write_meta();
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

ChainScan scan_chain_file(const std::filesystem::path& path, const ChainLink& link,
                          const std::optional<AuditMeta>& meta) {
  ChainVerifier verifier(link, meta);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    ChainScan scan;
    scan.failure = VerifyResult{"Could not open file", 0, false, std::nullopt};
    return scan;
  }
  LineReader reader(fd.get());
  std::string_view raw;
  bool terminated = true;
  while (true) {
    const auto status = reader.next(raw, terminated);
    if (status == LineReader::Status::end) {
      break;
    }
    if (status == LineReader::Status::error) {
      verifier.read_error();
      break;
    }
    if (!verifier.feed(raw, terminated)) {
      break;
    }
  }
  return verifier.scan();
}

VerifyResult verify_chain(const std::filesystem::path& log_path, const Root& root,
                          const Clock& clock) {
  struct stat st {};
  if (::stat(log_path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return VerifyResult{"No audit log", 0, true, std::nullopt};
    }
    return VerifyResult{"Could not open file", 0, false, std::nullopt};
  }
  if (st.st_size == 0) {
    return VerifyResult{"Empty log (genesis)", 0, true, std::nullopt};
  }
  const LogFileFacts facts{static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_ctim.tv_sec),
                           static_cast<std::uint64_t>(st.st_size)};
  const auto meta_path = audit_meta_path(root);
  const std::optional<AuditMeta> meta = read_audit_meta(meta_path);
  const ChainScan scan = scan_chain_file(log_path, link_from_meta(meta), meta);
  ChainVerdict verdict = judge_chain(scan, meta, facts, format_rfc3339_utc(clock.now()));
  if (verdict.rewrite) {
    (void)write_audit_meta(meta_path, *verdict.rewrite);
  }
  return verdict.result;
}

}  // namespace quellis
