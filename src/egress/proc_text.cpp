/*
 * Text helpers for reading /proc: whole files, single-read records, symbolic link targets,
 * whitespace and line splitting, command names, and the start time in a stat line. The readers
 * return nullopt on any open or read failure instead of an error. Link targets that are not valid
 * UTF-8 are converted lossily, whereas read_text rejects such files. The *_at variants work
 * relative to a directory descriptor the caller has already opened.
 */
#include "egress/proc_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/text.hpp"

namespace quellis::egress_detail {
namespace {

// readlink returns -1 on failure and does not add a terminating NUL, so the text is taken by the
// byte count n.
std::optional<std::string> link_text(const char* buf, ssize_t n) {
  if (n < 0) {
    return std::nullopt;
  }
  const std::string_view raw(buf, static_cast<std::size_t>(n));
  return is_valid_utf8(raw) ? std::string(raw) : utf8_lossy(raw);
}

}  // namespace

std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto text = read_file(path);
  // A file that is not valid UTF-8 counts as unreadable here, unlike link targets.
  if (!text || !is_valid_utf8(*text)) {
    return std::nullopt;
  }
  return std::move(*text);
}

std::optional<std::string> read_link(const std::filesystem::path& path) {
  char buf[4096];
  return link_text(buf, ::readlink(path.c_str(), buf, sizeof buf));
}

std::optional<std::string> read_link_at(int dir_fd, const char* name) {
  char buf[4096];
  return link_text(buf, ::readlinkat(dir_fd, name, buf, sizeof buf));
}

void split_whitespace_prefix(std::string_view text, std::size_t max_fields,
                             std::vector<std::string_view>& out) {
  // Clearing lets a caller reuse one vector for every line. Scanning stops once max_fields fields
  // are found, so the rest of a long line is never examined.
  out.clear();
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size() && out.size() < max_fields) {
    // Socket tables are ASCII: only a byte past it can begin a multi-byte space.
    const auto b = static_cast<unsigned char>(text[i]);
    // The ASCII spaces are tab, LF, VT, FF, CR and space. A byte of 0x80 or above is asked whether
    // it starts a Unicode space, and a length of 0 means no space.
    const std::size_t space =
        b < 0x80 ? ((b >= 0x09 && b <= 0x0D) || b == 0x20 ? 1 : 0) : unicode_space_len(text.substr(i));
    if (space > 0) {
      if (start != std::string_view::npos) {
        out.push_back(text.substr(start, i - start));
        start = std::string_view::npos;
      }
      i += space;
      continue;
    }
    if (start == std::string_view::npos) {
      start = i;
    }
    ++i;
  }
  // Adds the last field when the text does not end in whitespace. Example: "  a b  c" with
  // max_fields 2 gives ["a", "b"].
  if (start != std::string_view::npos && out.size() < max_fields) {
    out.push_back(text.substr(start));
  }
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  split_whitespace_prefix(text, std::numeric_limits<std::size_t>::max(), out);
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // CRLF endings lose their CR. A trailing newline makes no extra empty line: "a\nb\n" gives
    // ["a", "b"], while "a\n\nb" gives ["a", "", "b"].
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    out.push_back(line);
    if (nl == std::string_view::npos) {
      break;
    }
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string process_name(std::string_view comm_text) {
  if (comm_text.ends_with('\n')) {
    comm_text.remove_suffix(1);
  }
  std::string out;
  out.reserve(comm_text.size());
  for (std::size_t i = 0; i < comm_text.size();) {
    const auto byte = static_cast<unsigned char>(comm_text[i]);
    const std::size_t len = utf8_sequence_len(comm_text.substr(i));
    if (len == 0) {
      out += fmt::format("\\x{:02x}", byte);
      ++i;
      continue;
    }
    if (len == 2 && byte == 0xc2 && static_cast<unsigned char>(comm_text[i + 1]) < 0xa0) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(comm_text[i + 1]));
    } else if (len > 1) {
      out.append(comm_text.substr(i, len));
    } else if (byte == '\\') {
      out += "\\\\";
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += static_cast<char>(byte);
    }
    i += len;
  }
  return std::string(trim_unicode(out));
}

// Counts code points, and each invalid byte counts as one. Example: ("héllo", 2) gives "hé", which
// is three bytes.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < count && end < text.size(); ++n) {
    const std::size_t len = utf8_sequence_len(text.substr(end));
    end += len > 0 ? len : 1;
  }
  return text.substr(0, end);
}

bool all_ascii_digits(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

std::optional<std::uint64_t> parse_start_time(std::string_view stat_text) {
  // Fields after the command name start with the state, field 3; the start time is field 22.
  constexpr std::size_t FIELDS_BEFORE_START_TIME = 22 - 3;
  // Searched from the end because the command name in parentheses may itself contain ")" or
  // spaces.
  const std::size_t close = stat_text.rfind(')');
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = stat_text.substr(close + 1);
  // Index 0 is the state (field 3), so index 19 is the start time (field 22). Text that ends
  // before that gives nullopt.
  for (std::size_t field = 0;; ++field) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) {
      return std::nullopt;
    }
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    if (field == FIELDS_BEFORE_START_TIME) {
      std::uint64_t value = 0;
      const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + end, value);
      // The whole field must be digits that fit in 64 bits; a sign, junk or overflow gives
      // nullopt.
      if (ec != std::errc() || ptr != rest.data() + end) {
        return std::nullopt;
      }
      return value;
    }
    rest.remove_prefix(end);
  }
}

std::optional<std::string> read_file_at(int dir_fd, const char* name) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string out;
  // read_all reads to the end of the file, and its failure discards the partial text.
  const bool ok = read_all(fd, out);
  ::close(fd);
  return ok ? std::optional<std::string>(std::move(out)) : std::nullopt;
}

std::optional<std::string> read_record_at(int dir_fd, const char* name) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  char buf[1024];
  ssize_t n;
  do {
    // Retried on EINTR, so an interrupted first read is not mistaken for failure.
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  std::optional<std::string> out;
  if (n >= 0) {
    out.emplace(buf, static_cast<std::size_t>(n));
    // A first read shorter than 1024 bytes is taken as the whole record. Only a full buffer goes
    // on to read the rest, and a failure there discards everything.
    if (static_cast<std::size_t>(n) == sizeof buf && !read_all(fd, *out)) out.reset();
  }
  ::close(fd);
  return out;
}

}  // namespace quellis::egress_detail
