#include "engine/literal_scanner.hpp"

#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quellis {
namespace {

// Printable bytes of log text from most to least frequent. Anything not listed counts as
// rarest: upper-case letters in a case-sensitive scan, control bytes, bytes past ASCII.
// (Measured, ignoring case, on Apache access logs, OpenSSH logs and Linux syslog.)
constexpr std::string_view COMMON =
    " 01esot2.a:inrucl5dmh34/p68f7=b9-g\"[]w()yjxkz;v_+,q&%?!'@>#\\*~$";

std::size_t rarity(unsigned char c) {
  const std::size_t at = COMMON.find(static_cast<char>(c));
  return at == std::string_view::npos ? COMMON.size() : at;
}

}  // namespace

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
    if (literal.empty() || literal.size() > 255) {
      throw std::logic_error("bad literal");
    }
    std::string folded(literal.size(), '\0');
    for (std::size_t i = 0; i < literal.size(); ++i) {
      folded[i] = static_cast<char>(fold(static_cast<unsigned char>(literal[i])));
    }
    const auto index = static_cast<std::uint8_t>(m_literals.size());
    const auto at = [&](std::size_t i) { return fold(static_cast<unsigned char>(literal[i])); };
    if (folded.size() == 1) {
      // Also every pair that starts with the byte, so that the scan loop tests one bitmap
      // only; the last byte of a text, which starts no pair, is checked on its own.
      for (unsigned c = 0; c < 256; ++c) {
        if (fold(static_cast<unsigned char>(c)) != at(0)) continue;
        m_single[c] = index;
        for (unsigned c1 = 0; c1 < 256; ++c1) {
          const unsigned pair = (c << 8) | c1;
          m_pairs[pair >> 6] |= std::uint64_t{1} << (pair & 63);
        }
      }
    } else {
      std::size_t anchor = 0;
      for (std::size_t i = 1; i + 1 < folded.size(); ++i) {
        if (rarity(at(i)) + rarity(at(i + 1)) > rarity(at(anchor)) + rarity(at(anchor + 1))) {
          anchor = i;
        }
      }
      // Every raw spelling of the anchor pair (both cases when case is ignored).
      for (unsigned c0 = 0; c0 < 256; ++c0) {
        if (fold(static_cast<unsigned char>(c0)) != at(anchor)) continue;
        for (unsigned c1 = 0; c1 < 256; ++c1) {
          if (fold(static_cast<unsigned char>(c1)) != at(anchor + 1)) continue;
          const unsigned pair = (c0 << 8) | c1;
          m_pairs[pair >> 6] |= std::uint64_t{1} << (pair & 63);
        }
      }
      m_by_anchor[at(anchor)].push_back({index, static_cast<std::uint8_t>(anchor)});
    }
    m_all |= std::uint64_t{1} << index;
    m_literals.push_back(std::move(folded));
  }
  std::size_t firsts = 0;
  for (unsigned c = 0; c < 256; ++c) {
    if ((m_pairs[c * 4] | m_pairs[c * 4 + 1] | m_pairs[c * 4 + 2] | m_pairs[c * 4 + 3]) == 0) continue;
    if (firsts < MAX_VECTOR_FIRST) m_first[firsts] = static_cast<unsigned char>(c);
    ++firsts;
  }
  m_first_count = firsts <= MAX_VECTOR_FIRST ? firsts : 0;
  // Unused places repeat the first byte, so that the scan compares a fixed number of bytes
  // (a loop the compiler unrolls) without finding anything twice.
  for (std::size_t k = m_first_count; k < MAX_VECTOR_FIRST && m_first_count > 0; ++k) m_first[k] = m_first[0];
}

// Records the literals that occur with their anchor at `i`; true when a new one was found.
bool LiteralScanner::check(const unsigned char* s, std::size_t n, std::size_t i,
                           std::uint64_t& found, std::size_t* first) const {
  bool added = false;
  if (const auto single = m_single[s[i]]; single >= 0) {
    const auto bit = std::uint64_t{1} << single;
    if (!(found & bit)) {
      found |= bit;
      if (first) first[single] = i;
      added = true;
    }
  }
  if (i + 1 >= n) return added;
  for (const Anchored& a : m_by_anchor[fold(s[i])]) {
    const auto bit = std::uint64_t{1} << a.literal;
    if ((found & bit) || i < a.offset) continue;
    const std::size_t start = i - a.offset;
    const std::string& lit = m_literals[a.literal];
    if (lit.size() > n - start) continue;
    std::size_t k = 0;
    while (k < lit.size() && fold(s[start + k]) == static_cast<unsigned char>(lit[k])) ++k;
    if (k != lit.size()) continue;
    found |= bit;
    if (first) first[a.literal] = start;
    added = true;
  }
  return added;
}

template <bool STOP_AT_FIRST>
std::uint64_t LiteralScanner::run(std::string_view text, std::size_t* first) const {
  std::uint64_t found = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (n == 0) return 0;
  const auto anchored = [this](unsigned pair) -> unsigned {
    return static_cast<unsigned>(m_pairs[pair >> 6] >> (pair & 63)) & 1U;
  };
  std::size_t i = 0;
#if defined(__SSE2__)
  // With few anchor first bytes (the authentication literals have seven), sixteen
  // positions are compared with each of them at once; only the positions that hold one
  // go on to the pair test. Lanes stop one short of the end: every lane needs its pair.
  if (m_first_count > 0) {
    __m128i firsts[MAX_VECTOR_FIRST];
    for (std::size_t k = 0; k < MAX_VECTOR_FIRST; ++k) {
      firsts[k] = _mm_set1_epi8(static_cast<char>(m_first[k]));
    }
    for (; i + 16 < n; i += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      __m128i eq = _mm_cmpeq_epi8(block, firsts[0]);
      for (std::size_t k = 1; k < MAX_VECTOR_FIRST; ++k) {
        eq = _mm_or_si128(eq, _mm_cmpeq_epi8(block, firsts[k]));
      }
      for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(eq)); mask != 0; mask &= mask - 1) {
        const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
        if (!anchored((static_cast<unsigned>(s[at]) << 8) | s[at + 1])) continue;
        if (check(s, n, at, found, first)) {
          if (STOP_AT_FIRST || found == m_all) return found;
        }
      }
    }
  }
#endif
  // Four positions per step, one branch for all four: anchors are rare in log text, so
  // the common step is four independent bitmap loads and no jump.
  for (; i + 4 < n; i += 4) {
    const unsigned b0 = s[i], b1 = s[i + 1], b2 = s[i + 2], b3 = s[i + 3], b4 = s[i + 4];
    const unsigned hits = anchored((b0 << 8) | b1) | (anchored((b1 << 8) | b2) << 1) |
                          (anchored((b2 << 8) | b3) << 2) | (anchored((b3 << 8) | b4) << 3);
    if (hits == 0) continue;
    for (unsigned k = 0; k < 4; ++k) {
      if (!((hits >> k) & 1U)) continue;
      if (check(s, n, i + k, found, first)) {
        if (STOP_AT_FIRST || found == m_all) return found;
      }
    }
  }
  for (; i + 1 < n; ++i) {
    if (!anchored((static_cast<unsigned>(s[i]) << 8) | s[i + 1])) continue;
    if (check(s, n, i, found, first)) {
      if (STOP_AT_FIRST || found == m_all) return found;
    }
  }
  check(s, n, n - 1, found, first);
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
