#include "engine/pattern_syntax.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <string_view>

#include "engine/catalogue.hpp"

namespace quellis {
namespace {

bool matches(std::string_view perl, std::string_view text) {
  const RE2 re(to_re2_syntax(perl));
  EXPECT_TRUE(re.ok()) << perl << ": " << re.error();
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

TEST(PatternSyntax, UnicodeClasses) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    bool want;
  };
  const Case cases[] = {
      {R"(^\d+$)", "0123456789", true},
      {R"(^\d+$)", "\u0661\u0662\u0663", true},        // Arabic-Indic digits
      {R"(^\d+$)", "\uff11", true},                    // fullwidth one
      {R"(^\d+$)", "\u00b2", false},                   // superscript two is No, not Nd
      {R"(^\d+$)", "x", false},
      {R"(^[\da-f]+$)", "\u0966af", true},             // \d inside a class
      {R"(^\s+$)", " \t\n\v\f\r", true},
      {R"(^\s+$)", "\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000", true},
      {R"(^\s+$)", "\u200b", false},                   // zero width space is not White_Space
      {R"(^\s+$)", "\u180e", false},                   // Mongolian vowel separator is not either
      {R"(^\S+$)", "abc\u00e9", true},
      {R"(^\S+$)", "a\u00a0b", false},
      {R"(^a[\s,]b$)", "a\u3000b", true},
      {R"(^[]a]+$)", "]a]", true},                     // "]" first in a class is a member
      {R"(^[^]a]+$)", "bc", true},
      {R"(\.\./)", "/../", true},
      {R"(^x[^\w]y$)", "x-y", true},
      {R"(^x[^\w]y$)", "x\u00e9y", false},             // letters are word characters
      {R"(^x[^\w]y$)", "x\u0301y", false},             // so are combining marks
      {R"(^x[^\w]y$)", "x\u24b6y", false},             // and circled letters (Alphabetic)
      {R"(^x[^\w]y$)", "x\u200dy", false},             // and join controls
      {R"(^x[^\w]y$)", "x\u2014y", true},              // a dash is not
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + std::string(c.text));
    EXPECT_EQ(matches(c.pattern, c.text), c.want);
  }
}

TEST(PatternSyntax, UnsupportedEscapesAreRefused) {
  for (const std::string_view p : {R"(\bx)", R"(\Bx)", R"(\D)", R"(\W)", R"(\w)", R"([\S])",
                                   R"(x\)", R"([abc)"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(to_re2_syntax(p), "");
  }
}

// The two SQL patterns with `\b` are rewritten into consuming forms. On ASCII text RE2's
// own (ASCII) `\b` is the Unicode one, so the original patterns serve as the oracle.
TEST(PatternSyntax, ConsumingWordBoundariesAgreeWithBackslashB) {
  struct Pair {
    std::string_view original;
    std::string_view rewritten;
  };
  const Pair pairs[] = {
      {R"((?i)\bor\b\s+\d+\s*=\s*\d+)", R"((?i)(?:^|[^\w])or\s+\d+\s*=\s*\d+)"},
      {R"((?i)\bselect\b.*\bfrom\b)",
       R"((?i)(?:^|[^\w])select[^\w\n](?:.*[^\w\n])?from(?:[^\w]|$))"},
  };
  // Both rewritten forms are the ones the catalogue uses.
  for (const auto& pair : pairs) {
    bool found = false;
    for (const auto& fp : FAMILY_PATTERNS) found = found || fp.perl == pair.rewritten;
    EXPECT_TRUE(found) << pair.rewritten;
  }
  // Keyword-sized pieces next to single characters of every class that matters: word
  // characters, spaces, the newline `.` refuses, punctuation.
  const std::string_view pieces[] = {"or",     "OR", "select", "SeLeCt", "from", "FROM",
                                     " or 1=1", "select * from", " ",    "\n",   "\t",  "1",
                                     "=",      "x",  "_",      "-",      "'",    "2"};
  std::mt19937 rng(12345);
  for (const auto& pair : pairs) {
    const RE2 oracle(pair.original);  // ASCII \d, \s, \b: exact on ASCII text
    const RE2 rewritten(to_re2_syntax(pair.rewritten));
    ASSERT_TRUE(oracle.ok());
    ASSERT_TRUE(rewritten.ok());
    int positives = 0;
    for (int n = 0; n < 200000; ++n) {
      std::string text;
      const int len = static_cast<int>(rng() % 7);
      for (int k = 0; k < len; ++k) text += pieces[rng() % std::size(pieces)];
      const bool want = RE2::PartialMatch(text, oracle);
      positives += want;
      ASSERT_EQ(RE2::PartialMatch(text, rewritten), want) << "text: [" << text << "]";
    }
    EXPECT_GT(positives, 100);
  }
}

}  // namespace
}  // namespace quellis
