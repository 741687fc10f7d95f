/*
 * Checks the UTF-8 and white-space helpers. is_valid_utf8 accepts only well-formed text.
 * utf8_lossy replaces each maximal invalid subpart with one replacement character, and its output
 * must always validate. utf8_sequence_len measures one sequence at the start of the text.
 * trim_unicode strips Unicode white space from both ends, and trim_ascii strips ASCII white space
 * only.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quellis {
namespace {

// UTF-8 bytes of the replacement character U+FFFD.
constexpr std::string_view FFFD = "\xEF\xBF\xBD";

// Concatenates n copies of s, to build the expected output when each bad byte becomes its own
// replacement.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpartOnce) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string want;
    bool valid;
  };
  // A truncated but otherwise well-formed prefix is one subpart and gets one replacement, even at
  // the end of the input. Overlong, surrogate and out-of-range forms are refused at their first or
  // second byte, so each byte becomes its own replacement: three bytes give three. NUL is valid
  // and is kept.
  const Case cases[] = {
      {"ascii", "sshd[42]: Failed password", "sshd[42]: Failed password", true},
      {"two three four byte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x92", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x92", true},
      {"empty", "", "", true},
      {"lone continuation", "a\x80z", "a" + std::string(FFFD) + "z", false},
      {"invalid lead byte", "\xFF", std::string(FFFD), false},
      {"truncated three byte is one subpart", "x\xE2\x82", "x" + std::string(FFFD), false},
      {"truncated then ascii", "\xE2\x82y", std::string(FFFD) + "y", false},
      {"overlong slash: C0 is never a lead", "\xC0\xAF", repeat(FFFD, 2), false},
      {"overlong three byte", "\xE0\x80\xAF", repeat(FFFD, 3), false},
      {"surrogate D800", "\xED\xA0\x80", repeat(FFFD, 3), false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", repeat(FFFD, 4), false},
      {"F5 lead", "\xF5\x80", repeat(FFFD, 2), false},
      {"truncated four byte at end", "\xF0\x9F\x94", std::string(FFFD), false},
      {"nul is valid", std::string("a\0b", 3), std::string("a\0b", 3), true},
      // Long ASCII runs around the faults, so that they fall inside, across and after
      // eight-byte steps.
      {"continuation after sixteen ascii", "0123456789abcdef\x80", "0123456789abcdef" + std::string(FFFD), false},
      {"two byte across a step", "0123456\xC3\xA9" "89abcdefgh", "0123456\xC3\xA9" "89abcdefgh", true},
      {"three byte across a step", "012345\xE2\x82\xAC" "0123456789", "012345\xE2\x82\xAC" "0123456789", true},
      {"bad byte inside a later step", "01234567012\xFF" "4567", "01234567012" + std::string(FFFD) + "4567", false},
      {"truncated after two steps", "0123456701234567\xF0\x9F", "0123456701234567" + std::string(FFFD), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.input), c.valid);
    EXPECT_EQ(utf8_lossy(c.input), c.want);
    // Round trip: whatever the input, the lossy output is valid UTF-8.
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.input)));
  }
}

TEST(Utf8, SequenceLengthAtStart) {
  struct Case {
    std::string_view input;
    std::size_t want;
  };
  // Gives the byte length of a complete, valid sequence at the start and ignores what follows, as
  // the trailing x shows; empty, truncated or invalid starts give 0.
  const Case cases[] = {
      {"", 0}, {"a", 1}, {"\xC3\xA9x", 2}, {"\xE2\x82\xAC", 3}, {"\xF0\x9F\x94\x92", 4},
      {"\xE2\x82", 0}, {"\x80", 0}, {"\xC0\xAF", 0}, {"\xED\xA0\x80", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(utf8_sequence_len(c.input), c.want);
  }
}

TEST(Trim, UnicodeStripsEveryWhiteSpaceCharacterButKeepsInnerOnes) {
  struct Case {
    std::string_view name, input, unicode, ascii;
  };
  // trim_ascii also removes vertical tab and form feed but leaves multibyte spaces alone.
  // trim_unicode also removes spaces such as the no-break and ideographic ones. Neither removes
  // zero width space, control 1F or delete, and inner spaces stay.
  const Case cases[] = {
      {"ascii blanks", " \t a b \r\n", "a b", "a b"},
      {"no-break space", "\xC2\xA0x\xC2\xA0", "x", "\xC2\xA0x\xC2\xA0"},
      {"ideographic space and line separator", "\xE3\x80\x80x\xE2\x80\xA8", "x", "\xE3\x80\x80x\xE2\x80\xA8"},
      {"next line and narrow no-break", "\xC2\x85x y\xE2\x80\xAF", "x y", "\xC2\x85x y\xE2\x80\xAF"},
      {"en quad to hair space", "\xE2\x80\x80\xE2\x80\x8Ax", "x", "\xE2\x80\x80\xE2\x80\x8Ax"},
      {"zero width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"only space", " \xC2\xA0 ", "", "\xC2\xA0"},
      {"trailing multibyte letter kept", "caf\xC3\xA9 ", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"empty", "", "", ""},
      {"space on the right only", "x\xC2\xA0", "x", "x\xC2\xA0"},
      {"space on the left only", "\xE2\x80\x80x", "x", "\xE2\x80\x80x"},
      {"vertical tab then text", "\vx\f", "x", "x"},
      {"separators and delete are not white space", "\x1Fx\x7F", "\x1Fx\x7F", "\x1Fx\x7F"},
      {"no space at all", "ab", "ab", "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_unicode(c.input), c.unicode);
    EXPECT_EQ(trim_ascii(c.input), c.ascii);
  }
}

}  // namespace
}  // namespace quellis
