#include "ingest/pipe_line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>


namespace quellis {

bool PipeLineReader::read_line(std::string& line) {
  // Room for the line, a "\r" and the "\n": anything longer is no line to keep.
  constexpr std::size_t LIMIT = MAX_LINE_BYTES + 2;
  line.clear();
  bool skipping = false;
  while (true) {
    if (m_pos == m_len) {
      if (!m_fd) {
        if (skipping) {
          ++m_overlong;
        }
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
        if (skipping) {
          ++m_overlong;
        }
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
      m_pos += take;
      if (skipping || line.size() + take > LIMIT) {
        // The end of an overlong line: resume with the next one.
        ++m_overlong;
        skipping = false;
        line.clear();
        continue;
      }
      line.append(start, take);
      return true;
    }
    m_pos = m_len;
    if (!skipping) {
      if (line.size() + avail > LIMIT) {
        skipping = true;
        line.clear();
        line.shrink_to_fit();
      } else {
        line.append(start, avail);
      }
    }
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

}  // namespace quellis
