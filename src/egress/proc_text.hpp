#pragma once
// Reading /proc the way discovery needs it: whole files as UTF-8 text (anything else counts
// as unreadable), link targets with invalid sequences replaced, fields split on white space.

#include <dirent.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellis::egress_detail {

/// The file's content when it can be read and is valid UTF-8; nullopt otherwise.
std::optional<std::string> read_text(const std::filesystem::path& path);

/// The target of a symbolic link, invalid UTF-8 replaced by U+FFFD; nullopt on any error.
std::optional<std::string> read_link(const std::filesystem::path& path);
/// Same, relative to an open directory.
std::optional<std::string> read_link_at(int dir_fd, const char* name);

/// Splits on runs of Unicode white space; no empty fields.
std::vector<std::string_view> split_whitespace(std::string_view text);
/// The first `max_fields` fields split_whitespace gives, into `out` (cleared first); the
/// rest of the text is not looked at.
void split_whitespace_prefix(std::string_view text, std::size_t max_fields,
                             std::vector<std::string_view>& out);

/// Splits at line feeds, dropping one carriage return before each; the text after the last
/// line feed is a line too when it is not empty.
std::vector<std::string_view> split_lines(std::string_view text);

/// The name a process gets from the text of its /proc comm file: the kernel's final line
/// feed dropped, every byte that is not valid UTF-8 written "\xff", control characters
/// "\n", "\t", "\r" or "\x01" (C1 controls "\u0085"), a backslash "\\", then the
/// white space around it trimmed. The name is attacker's choice (any process may rename
/// itself): escaped, it can neither hide from the policy nor forge a log line, and no two
/// comm texts give the same name.
std::string process_name(std::string_view comm_text);

/// The first `count` characters (code points) of valid UTF-8 `text`.
std::string_view first_chars(std::string_view text, std::size_t count);

bool all_ascii_digits(std::string_view text);

/// The process start time (clock ticks after boot, field 22) in the text of a /proc/{pid}/stat
/// file; nullopt when it is not there. The command name (field 2) may hold spaces and ")",
/// so the fields are counted from the last ")".
std::optional<std::uint64_t> parse_start_time(std::string_view stat_text);

/// Reads a whole file relative to an open directory; nullopt on any error.
std::optional<std::string> read_file_at(int dir_fd, const char* name);
/// The same for a one-record /proc file such as "stat" or "comm": a read that does not fill
/// the buffer has reached the end (the kernel produces such a record whole), which saves
/// one read per process on a path taken for every socket owner at every check.
std::optional<std::string> read_record_at(int dir_fd, const char* name);

/// An open directory stream, closed on destruction.
class Dir {
 public:
  explicit Dir(DIR* d) : m_dir(d) {}
  ~Dir() {
    if (m_dir != nullptr) ::closedir(m_dir);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  explicit operator bool() const { return m_dir != nullptr; }
  int fd() const { return ::dirfd(m_dir); }
  /// The next entry other than "." and ".."; nullptr at the end or on an error.
  const dirent* next() {
    while (const dirent* e = ::readdir(m_dir)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") return e;
    }
    return nullptr;
  }

 private:
  DIR* m_dir;
};

}  // namespace quellis::egress_detail
