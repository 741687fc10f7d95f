#include "ingest/line_splitter.hpp"

#include <cstring>

namespace quellis {

void LineSplitter::feed(std::string_view chunk, const OnLine& on_line) {
  while (!chunk.empty()) {
    const void* hit = std::memchr(chunk.data(), '\n', chunk.size());
    if (hit == nullptr) {
      if (!m_skipping) {
        if (m_pending.size() + chunk.size() > LIMIT) {
          // The rest of this line is dropped as it arrives, never held.
          m_skipping = true;
          m_pending.clear();
          m_pending.shrink_to_fit();
        } else {
          m_pending.append(chunk);
        }
      }
      return;
    }
    const auto end = static_cast<std::size_t>(static_cast<const char*>(hit) - chunk.data());
    const std::string_view piece = chunk.substr(0, end);
    chunk.remove_prefix(end + 1);
    if (m_skipping) {
      m_skipping = false;
      ++m_overlong;
    } else if (!m_pending.empty()) {
      if (m_pending.size() + piece.size() > LIMIT) {
        ++m_overlong;
      } else {
        m_pending.append(piece);
        on_line(m_pending);
      }
      m_pending.clear();
    } else if (piece.size() > LIMIT) {
      ++m_overlong;
    } else {
      // Most lines arrive whole within one chunk and are handed over without a copy.
      on_line(piece);
    }
  }
}

void LineSplitter::finish(const OnLine& on_line) {
  if (m_skipping) {
    ++m_overlong;
  } else if (!m_pending.empty()) {
    on_line(m_pending);
  }
  reset();
}

void LineSplitter::reset() {
  m_pending.clear();
  m_skipping = false;
}

}  // namespace quellis
