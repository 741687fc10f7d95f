/*
 * Detects and removes a torn final audit line. `set_aside_torn_tail` finds the end of the last
 * complete line by reading backwards in chunks and reads the bytes after it. It asks
 * `is_torn_segment` whether they are a cut-short write. If they are, it copies them to a new file
 * named by `torn_tail_path`, syncs that file and its directory, and only then truncates the log.
 * This order means the bytes are on disk somewhere before they leave the log.
 */
#include "audit/torn_tail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fd.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"

namespace quellis {

namespace {

// Reads [offset, offset + len) completely; false on a read error or a short file.
bool pread_all(int fd, char* into, std::size_t len, std::uint64_t offset) {
  // An interrupted read is retried. A zero-byte read means the file ended early and counts as
  // failure.
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = ::pread(fd, into + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The offset just past the last line feed of the first `size` bytes (0 when there is
// none), found by reading backwards so that a long log is not read whole.
Result<std::uint64_t> end_of_last_line(int fd, std::uint64_t size, const std::filesystem::path& path) {
  constexpr std::uint64_t CHUNK = 64 * 1024;
  std::string buf;
  std::uint64_t end = size;
  while (end > 0) {
    // Each pass reads up to 64 KiB ending at `end`. For a 153600-byte file, the first pass reads
    // [88064, 153600), and the next pass starts from 88064 only if that chunk had no line feed.
    const std::uint64_t start = end > CHUNK ? end - CHUNK : 0;
    buf.resize(end - start);
    if (!pread_all(fd, buf.data(), buf.size(), start)) {
      return fail("cannot read {}: {}", path.string(), os_error_text(errno));
    }
    if (const auto nl = buf.rfind('\n'); nl != std::string::npos) {
      // This is the offset just past the line feed. If the log's last byte is a line feed, this
      // equals `size` and the tail is empty.
      return start + nl + 1;
    }
    end = start;
  }
  return std::uint64_t{0};
}

}  // namespace

// Blank text after Unicode trimming is not torn. Text that parses to a JSON object is not torn
// either, so a complete record that only lacks its line feed is left alone.
bool is_torn_segment(std::string_view segment) {
  if (!is_valid_utf8(segment)) {
    return true;
  }
  const std::string_view text = trim_unicode(segment);
  if (text.empty()) {
    return false;
  }
  return !nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false).is_object();
}

std::filesystem::path torn_tail_path(const std::filesystem::path& log_path, TimePoint now) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(secs)};
  // The time of day comes from the seconds since the UTC midnight of the same day.
  const std::chrono::hh_mm_ss hms{secs - std::chrono::floor<std::chrono::days>(secs)};
  // Compact and without colons: the name must be usable on any file system and in a shell.
  const std::string stamp =
      fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(day.year()),
                  static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  return log_path.string() + ".torn-" + stamp;
}

Result<TornTailMove> set_aside_torn_tail(const std::filesystem::path& log_path, TimePoint now) {
  UniqueFd log(::open(log_path.c_str(), O_RDWR | O_CLOEXEC));
  if (!log) {
    return fail("cannot open {}: {}", log_path.string(), os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(log.get(), &st) != 0) {
    return fail("cannot examine {}: {}", log_path.string(), os_error_text(errno));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  QUELLIS_TRY_ASSIGN(const std::uint64_t keep, end_of_last_line(log.get(), size, log_path));
  // For example, with `size` 100 and the last line feed at index 79, `keep` is 80 and the tail is
  // 20 bytes.
  std::string tail(size - keep, '\0');
  if (!pread_all(log.get(), tail.data(), tail.size(), keep)) {
    return fail("cannot read {}: {}", log_path.string(), os_error_text(errno));
  }
  if (tail.empty() || !is_torn_segment(tail)) {
    return fail("{} does not end in a torn write", log_path.string());
  }

  // The copy must be on disk before a single byte leaves the log.
  const std::filesystem::path base = torn_tail_path(log_path, now);
  std::filesystem::path aside = base;
  UniqueFd out;
  // The base name is tried first, then "-2", "-3" and so on. O_EXCL makes sure no existing file is
  // ever overwritten. The loop stops at the first success, at any error other than EEXIST, or once
  // `n` passes 1000.
  for (int n = 2;; ++n) {
    out = UniqueFd(::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out || errno != EEXIST || n > 1000) break;
    aside = base.string() + "-" + std::to_string(n);
  }
  if (!out) {
    return fail("cannot create {}: {}", aside.string(), os_error_text(errno));
  }
  // If writing or syncing fails, the partial copy is removed and the log is not touched.
  if (!write_all(out.get(), tail) || !fsync_retrying(out.get())) {
    const int e = errno;
    ::unlink(aside.c_str());
    return fail("cannot write {}: {}", aside.string(), os_error_text(e));
  }
  out.reset();
  const auto dir = log_path.has_parent_path() ? log_path.parent_path() : std::filesystem::path(".");
  // The directory is synced so that the new file's entry survives a crash. A failure to open or
  // sync it is ignored.
  if (UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dfd) {
    (void)fsync_retrying(dfd.get());
  }

  // A failure here leaves the log at its old length while the copy stays in place; the error
  // message names both files.
  if (::ftruncate(log.get(), static_cast<off_t>(keep)) != 0 || !fsync_retrying(log.get())) {
    return fail("cannot cut {} back to {} bytes (the torn bytes are also in {}): {}", log_path.string(),
                keep, aside.string(), os_error_text(errno));
  }
  return TornTailMove{aside, keep, tail.size()};
}

}  // namespace quellis
