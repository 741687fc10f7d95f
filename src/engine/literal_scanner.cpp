#include "engine/literal_scanner.hpp"

#include <cstring>
#include <stdexcept>

namespace quellis {

LiteralScanner::LiteralScanner(std::initializer_list<std::string_view> literals, Case mode) {
  if (literals.size() > MAX_LITERALS) {
    throw std::logic_error("too many literals");
  }
  for (unsigned c = 0; c < 256; ++c) {
    m_fold[c] = static_cast<unsigned char>(
        mode == Case::AsciiInsensitive && c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  m_single.fill(-1);
  for (const std::string_view literal : literals) {
    if (literal.empty()) {
      throw std::logic_error("empty literal");
    }
    std::string folded;
    for (const char c : literal) folded.push_back(static_cast<char>(fold(static_cast<unsigned char>(c))));
    const auto index = static_cast<std::uint8_t>(m_literals.size());
    const auto b0 = static_cast<unsigned char>(folded[0]);
    if (folded.size() == 1) {
      m_single[b0] = index;
    } else {
      const unsigned pair = (b0 << 8) | static_cast<unsigned char>(folded[1]);
      m_pairs[pair >> 6] |= std::uint64_t{1} << (pair & 63);
      m_by_first[b0].push_back(index);
    }
    m_all |= std::uint64_t{1} << index;
    m_literals.push_back(std::move(folded));
  }
}

template <bool STOP_AT_FIRST>
std::uint64_t LiteralScanner::run(std::string_view text, std::size_t* first) const {
  std::uint64_t found = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = fold(s[i]);
    if (m_single[c] >= 0) {
      const auto bit = std::uint64_t{1} << m_single[c];
      if (!(found & bit)) {
        found |= bit;
        if (first) first[m_single[c]] = i;
        if (STOP_AT_FIRST) return found;
      }
    }
    if (i + 1 >= n) break;
    const unsigned pair = (static_cast<unsigned>(c) << 8) | fold(s[i + 1]);
    if (!(m_pairs[pair >> 6] & (std::uint64_t{1} << (pair & 63)))) continue;
    for (const std::uint8_t index : m_by_first[c]) {
      const auto bit = std::uint64_t{1} << index;
      if (found & bit) continue;
      const std::string& lit = m_literals[index];
      if (lit.size() > n - i) continue;
      bool equal = true;
      for (std::size_t k = 1; k < lit.size(); ++k) {
        if (fold(s[i + k]) != static_cast<unsigned char>(lit[k])) {
          equal = false;
          break;
        }
      }
      if (!equal) continue;
      found |= bit;
      if (first) first[index] = i;
      if (STOP_AT_FIRST) return found;
    }
    if (found == m_all) break;
  }
  return found;
}

std::uint64_t LiteralScanner::scan(std::string_view text, std::size_t* first) const {
  if (first) {
    for (std::size_t i = 0; i < m_literals.size(); ++i) first[i] = NOT_FOUND;
  }
  return run<false>(text, first);
}

bool LiteralScanner::any(std::string_view text) const { return run<true>(text, nullptr) != 0; }

}  // namespace quellis
