// The literal scanner must report exactly the literals a plain search finds, at their
// first offsets, whatever their anchors, case mode or place in the text.

#include "engine/literal_scanner.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace quellis {
namespace {

std::string fold(std::string_view s, LiteralScanner::Case mode) {
  std::string out(s);
  if (mode == LiteralScanner::Case::AsciiInsensitive) {
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

struct Expected {
  std::uint64_t found = 0;
  std::vector<std::size_t> first;
};

Expected plain_search(const std::vector<std::string_view>& literals, std::string_view text,
                      LiteralScanner::Case mode) {
  Expected e;
  const std::string t = fold(text, mode);
  for (std::size_t i = 0; i < literals.size(); ++i) {
    const std::size_t at = t.find(fold(literals[i], mode));
    e.first.push_back(at == std::string::npos ? LiteralScanner::NOT_FOUND : at);
    if (at != std::string::npos) e.found |= std::uint64_t{1} << i;
  }
  return e;
}

void expect_agreement(const LiteralScanner& scanner, const std::vector<std::string_view>& literals,
                      std::string_view text, LiteralScanner::Case mode) {
  const Expected want = plain_search(literals, text, mode);
  std::vector<std::size_t> first(LiteralScanner::MAX_LITERALS, 12345);
  const std::uint64_t found = scanner.scan(text, first.data());
  ASSERT_EQ(found, want.found) << "text: [" << text << "]";
  for (std::size_t i = 0; i < literals.size(); ++i) {
    ASSERT_EQ(first[i], want.first[i]) << "literal " << literals[i] << " in [" << text << "]";
  }
  ASSERT_EQ(scanner.scan(text, nullptr), want.found);
  ASSERT_EQ(scanner.any(text), want.found != 0) << "text: [" << text << "]";
}

TEST(LiteralScanner, FindsWhatAPlainSearchFinds) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> literals;
    LiteralScanner::Case mode;
  };
  const Case cases[] = {
      {"auth-like, exact case",
       {"Failed p", "Invalid user ", "session opened for user ", "message repeated ", "xX"},
       LiteralScanner::Case::Exact},
      {"one-byte literals among longer ones, any case",
       {"<", "'", "union", "../", "select", "%2e", "a"},
       LiteralScanner::Case::AsciiInsensitive},
      {"overlapping literals sharing anchors", {"abab", "bab", "ab", "b"}, LiteralScanner::Case::Exact},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scanner takes an initializer_list, which a vector cannot become.
    const auto make = [&]() {
      const auto& l = c.literals;
      switch (l.size()) {
        case 4: return LiteralScanner({l[0], l[1], l[2], l[3]}, c.mode);
        case 5: return LiteralScanner({l[0], l[1], l[2], l[3], l[4]}, c.mode);
        default: return LiteralScanner({l[0], l[1], l[2], l[3], l[4], l[5], l[6]}, c.mode);
      }
    };
    const LiteralScanner scanner = make();
    // Texts assembled from the literals, their pieces and filler, of every length around
    // the scan's step so that hits fall at each position of a step and at the very end.
    std::vector<std::string> pieces;
    for (const std::string_view l : c.literals) {
      pieces.emplace_back(l);
      pieces.emplace_back(l.substr(0, l.size() / 2 + 1));
      pieces.emplace_back(l.substr(l.size() / 2));
      std::string upper(l);
      for (char& ch : upper) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      }
      pieces.push_back(upper);
    }
    for (const char* filler : {" ", "x", "\xC3\xA9", "\xFF", "Ab", "\n"}) pieces.emplace_back(filler);
    std::mt19937 rng(5);
    for (int n = 0; n < 40'000; ++n) {
      std::string text;
      const unsigned parts = rng() % 6;
      for (unsigned k = 0; k < parts; ++k) text += pieces[rng() % pieces.size()];
      ASSERT_NO_FATAL_FAILURE(expect_agreement(scanner, c.literals, text, c.mode));
    }
    for (const std::string_view l : c.literals) {
      for (std::size_t pad = 0; pad < 9; ++pad) {
        const std::string before(pad, '.');
        ASSERT_NO_FATAL_FAILURE(expect_agreement(scanner, c.literals, before + std::string(l), c.mode));
        ASSERT_NO_FATAL_FAILURE(expect_agreement(scanner, c.literals, std::string(l) + before, c.mode));
      }
    }
  }
}

}  // namespace
}  // namespace quellis
