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
  unsigned char fold(unsigned char c) const { return m_fold[c]; }
  template <bool STOP_AT_FIRST>
  std::uint64_t run(std::string_view text, std::size_t* first) const;

  std::vector<std::string> m_literals;  // folded
  std::array<unsigned char, 256> m_fold{};
  // Literals of one byte, by byte; and a bitmap of the first two bytes of the longer ones.
  std::array<std::int16_t, 256> m_single{};
  std::array<std::uint64_t, 1024> m_pairs{};
  // Indices of the longer literals grouped by their first byte.
  std::array<std::vector<std::uint8_t>, 256> m_by_first;
  std::uint64_t m_all = 0;
};

}  // namespace quellis
