#pragma once
// One pass over a line that reports which of a fixed set of literals it contains. Every
// catalogue pattern needs one of its literals, so most lines never reach a regex.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quellis {

class LiteralScanner {
 public:
  enum class Case { Exact, AsciiInsensitive };
  static constexpr std::size_t MAX_LITERALS = 64;
  static constexpr std::size_t NOT_FOUND = static_cast<std::size_t>(-1);

  LiteralScanner(std::initializer_list<std::string_view> literals, Case mode);

  /// Bit i is set when literal i occurs in `text`; `first` (when given, MAX_LITERALS
  /// entries) receives the offset of each literal's first occurrence or NOT_FOUND.
  std::uint64_t scan(std::string_view text, std::size_t* first) const;

  /// True when any literal occurs in `text`.
  bool any(std::string_view text) const;

 private:
  // Each literal is looked for at its rarest pair of adjacent bytes (its anchor; a
  // one-byte literal at its byte) and then compared whole. The scan loop tests every
  // position against a bitmap of the anchor pairs (a one-byte literal's byte followed by
  // any byte counts as a pair), without a branch that depends on the (often common) first
  // byte.
  struct Anchored {
    std::uint8_t literal;
    std::uint8_t offset;
  };
  unsigned char fold(unsigned char c) const { return m_fold[c]; }
  bool check(const unsigned char* s, std::size_t n, std::size_t i, std::uint64_t& found,
             std::size_t* first) const;
  template <bool STOP_AT_FIRST>
  std::uint64_t run(std::string_view text, std::size_t* first) const;

  std::vector<std::string> m_literals;  // folded
  std::array<unsigned char, 256> m_fold{};
  std::array<std::int16_t, 256> m_single{};  // one-byte literal by raw byte, or -1
  std::array<std::uint64_t, 1024> m_pairs{};  // anchor pairs by raw bytes, as a bitmap (see above)
  std::array<std::vector<Anchored>, 256> m_by_anchor;  // pair anchors by folded first byte
  std::uint64_t m_all = 0;
  // The raw bytes that start an anchor pair, when they are few enough to be compared
  // sixteen positions at a time; m_first_count = 0 otherwise.
  static constexpr std::size_t MAX_VECTOR_FIRST = 8;
  std::array<unsigned char, MAX_VECTOR_FIRST> m_first{};
  std::size_t m_first_count = 0;
};

}  // namespace quellis
