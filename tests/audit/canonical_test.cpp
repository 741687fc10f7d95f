/*
 * Checks the canonical JSON writer and the audit record hash against exact expected bytes, mostly
 * through table-driven cases. Numbers must take the shortest form that parses back to the same
 * double. Strings escape only what JSON requires. Object members are sorted by their UTF-8 bytes
 * at every depth. The record hash covers the previous hash, a colon and the canonical text of the
 * record without its hash member.
 */
#include "audit/canonical.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace quellis {
namespace {

using nlohmann::json;

TEST(CanonicalJson, WritesNumbersInShortestRoundTripForm) {
  struct Case {
    std::string_view name;
    json value;
    std::string_view want;
  };
  // Positional form is used up to 1e15 and down to 0.00001. From 1e16 upward and from 1e-7
  // downward the exponent form takes over, with no plus sign or leading zeros in the exponent.
  // Integral floats keep ".0" so they read back as floats. NaN and infinity, which JSON cannot
  // hold, become null.
  const Case cases[] = {
      {"integral float keeps .0", 1.0, "1.0"},
      {"zero float", 0.0, "0.0"},
      {"negative zero", -0.0, "-0.0"},
      {"short fraction", 0.1, "0.1"},
      {"needs 17 digits", 0.30000000000000004, "0.30000000000000004"},
      {"mixed", -123.456, "-123.456"},
      {"large integral stays positional", 1e15, "1000000000000000.0"},
      {"larger integral switches to exponent", 1e16, "1e16"},
      {"exponent with fraction digits", 1.5e300, "1.5e300"},
      {"largest double", std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {"small stays positional", 0.00001, "0.00001"},
      {"smaller switches to exponent", 1e-7, "1e-7"},
      {"smallest subnormal", 5e-324, "5e-324"},
      {"not a number", std::nan(""), "null"},
      {"infinity", std::numeric_limits<double>::infinity(), "null"},
      {"signed integer", -5, "-5"},
      {"unsigned integer", 42u, "42"},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonical_json(c.value), c.want);
  }
}

TEST(CanonicalJson, FloatsReadBackToTheSameDouble) {
  // Each value is written, parsed again and must come back as a float exactly equal to the
  // original.
  const double values[] = {0.1,     2.0 / 3.0, 1e21,      123456789.125, 9007199254740993.0,
                           1e-300,  2.5e-5,    6.02214076e23, -7.0e-10,    4.35,
                           1e22,    0.000123};
  for (const double v : values) {
    SCOPED_TRACE(v);
    const std::string text = canonical_json(v);
    const json back = json::parse(text);
    // This guards against an integral double written without its ".0", which would parse back as
    // an integer.
    ASSERT_TRUE(back.is_number_float()) << text;
    EXPECT_EQ(back.get<double>(), v) << text;
  }
}

TEST(CanonicalJson, EscapesStringsMinimally) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string_view want;
  };
  const Case cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls lower-case hex", std::string("\x01\x1f\x0b", 3), R"("\u0001\u001f\u000b")"},
      {"nul", std::string("a\0b", 3), R"("a\u0000b")"},
      {"delete is not a control here", "\x7f", "\"\x7f\""},
      {"solidus unchanged", "/etc/passwd", R"("/etc/passwd")"},
      {"non-ASCII unchanged", "José 日本 😀", "\"José 日本 😀\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonical_json(json(c.input)), c.want);
  }
}

TEST(CanonicalJson, SortsMembersByteWiseAtEveryDepth) {
  const json value = json::parse(R"({"b":1,"a":{"z":[{"y":1,"x":2}],"Y":null},"é":true,"Z":false,"aa":"v"})");
  // "Z" (0x5a) < "a" (0x61) < "aa" < "b" < "é" (0xc3 0xa9); arrays keep their order.
  EXPECT_EQ(canonical_json(value),
            R"({"Z":false,"a":{"Y":null,"z":[{"x":2,"y":1}]},"aa":"v","b":1,"é":true})");
}

TEST(RecordHash, IsSha256OfPrevHashColonAndCanonicalTextWithoutHash) {
  // Pins sha256_hex to a fixed lower-case hex digest of a short input, so the next comparison
  // rests on a checked hash function.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const json record = json::parse(R"({"type":"x","seq":1,"hash":"ignored","prev_hash":"p"})");
  // The hashed text is the previous hash, a colon, then the canonical record with hash removed.
  // The remaining members are sorted, and prev_hash is kept.
  EXPECT_EQ(audit_record_hash("p", record), sha256_hex(R"(p:{"prev_hash":"p","seq":1,"type":"x"})"));
  // The hash member is left out whatever it holds.
  json other = record;
  // Changing only the hash member must leave the result unchanged, which proves it is excluded
  // rather than merely overwritten.
  other["hash"] = "something else";
  EXPECT_EQ(audit_record_hash("p", other), audit_record_hash("p", record));
}

}  // namespace
}  // namespace quellis
