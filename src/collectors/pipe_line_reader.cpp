#include "collectors/pipe_line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/text.hpp"

namespace quellis {

bool PipeLineReader::read_line(std::string& line) {
  line.clear();
  while (true) {
    if (m_pos == m_len) {
      if (!m_fd) {
        return !line.empty();
      }
      ssize_t n;
      do {
        n = ::read(m_fd.get(), m_buf.data(), m_buf.size());
      } while (n < 0 && errno == EINTR);
      // A pipe only fails to read when the descriptor itself is unusable; retrying would
      // spin forever, so such a failure ends the stream like the writer's exit does.
      if (n <= 0) {
        m_fd.reset();
        return !line.empty();
      }
      m_pos = 0;
      m_len = static_cast<std::size_t>(n);
    }
    const char* start = m_buf.data() + m_pos;
    const std::size_t avail = m_len - m_pos;
    const void* nl = std::memchr(start, '\n', avail);
    if (nl != nullptr) {
      const std::size_t take = static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1;
      line.append(start, take);
      m_pos += take;
      return true;
    }
    line.append(start, avail);
    m_pos = m_len;
  }
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) {
    return text;
  }
  std::size_t cut = max_bytes;
  // Back up over continuation bytes to the start of the character the cut falls in.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return text.substr(0, cut);
}

std::optional<std::string_view> clean_line(std::string_view raw) {
  if (!is_valid_utf8(raw)) {
    return std::nullopt;
  }
  const std::string_view line = trim_unicode(raw);
  if (line.empty()) {
    return std::nullopt;
  }
  return line;
}

}  // namespace quellis
