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

// The last line of the log that is not blank, found by reading backwards from the end so
// that resuming a large log does not read all of it.
std::optional<std::string> last_nonblank_line(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::nullopt;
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
    std::string_view text(buf);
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
      if (!trim_unicode(line).empty()) {
        return std::string(line);
      }
      if (nl == std::string_view::npos) {
        return std::nullopt;
      }
      end = nl;
    }
    if (start == 0) {
      return std::nullopt;
    }
    window *= 4;
  }
}

bool write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Streams a file line by line with a large buffer; only the current line is kept.
class LineReader {
 public:
  explicit LineReader(int fd) : m_fd(fd) { m_buf.reserve(CHUNK); }

  enum class Status { line, end, error };

  Status next(std::string_view& line) {
    while (true) {
      const auto nl = std::string_view(m_buf).find('\n', m_pos);
      if (nl != std::string_view::npos) {
        line = std::string_view(m_buf).substr(m_pos, nl - m_pos);
        m_pos = nl + 1;
        return Status::line;
      }
      if (m_eof) {
        if (m_pos < m_buf.size()) {
          line = std::string_view(m_buf).substr(m_pos);
          m_pos = m_buf.size();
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
  return {std::move(message), entries, false};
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
  struct stat st {};
  if (::stat(m_path.c_str(), &st) != 0 || st.st_size == 0) {
    return;
  }
  if (const auto meta = read_audit_meta(m_meta_path)) {
    m_seq = meta->last_seq;
    m_last_hash = meta->last_hash;
  }
  // The log's own last line wins over the metadata; the metadata serves when that line
  // is unreadable.
  if (const auto line = last_nonblank_line(m_path)) {
    const auto j = nlohmann::json::parse(trim_unicode(*line), nullptr, /*allow_exceptions=*/false);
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

    std::string line = canonical_json(record);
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
      return {"No audit log", 0, true};
    }
    return failure("Could not open file", 0);
  }
  if (st.st_size == 0) {
    return {"Empty log (genesis)", 0, true};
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
  std::string last_hash;
  std::uint64_t entries = 0;
  std::uint64_t last_seq = 0;
  std::uint64_t line_no = 0;
  LineReader reader(fd.get());
  std::string_view raw;
  while (true) {
    const auto status = reader.next(raw);
    if (status == LineReader::Status::end) {
      break;
    }
    ++line_no;
    if (status == LineReader::Status::error || !is_valid_utf8(raw)) {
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
    last_hash = stored;
    expected_prev = std::move(stored);
    ++entries;
  }

  // Truncation rule: the metadata remembers where the chain ended; a log that ends earlier
  // lost its tail, unless it is a new log started from genesis after the old one was removed.
  const std::uint64_t meta_seq = meta ? meta->last_seq : 0;
  const bool new_file = !meta || current_inode != meta->log_inode || meta->log_ctime < current_ctime;
  const bool fresh = first_prev && *first_prev == GENESIS_HASH && new_file &&
                     (last_seq <= 10 || current_size < 4096);
  const auto reset_meta = [&] {
    AuditMeta m;
    m.last_seq = last_seq;
    m.last_hash = last_hash;
    m.log_inode = current_inode;
    m.log_ctime = current_ctime;
    m.updated_at = format_rfc3339_utc(clock.now());
    (void)write_audit_meta(meta_path, m);
  };
  if (meta_seq <= last_seq) {
    if (!meta || last_hash.empty() || last_hash == meta->last_hash) {
      return {"Chain intact", entries, true};
    }
    if (fresh) {
      reset_meta();
      return {"Chain intact (fresh log detected; meta reset)", entries, true};
    }
    return failure("TRUNCATION DETECTED: hash mismatch (log was truncated or modified)", entries);
  }
  if (fresh) {
    reset_meta();
    return {fmt::format("Chain intact (fresh log detected; meta reset from seq {})", meta_seq), entries,
            true};
  }
  return failure(fmt::format("TRUNCATION DETECTED: {} entries missing (expected seq {}, found {})",
                             meta_seq - last_seq, meta_seq, last_seq),
                 entries);
}

}  // namespace quellis
