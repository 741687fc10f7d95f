// Inputs the positions_state fuzz target found, kept so that the fix stays. A restart reads
// positions.json before any line: a forged or damaged file must give "no positions" (the
// sources start at their ends), never undefined behaviour or a wrapped offset.

#include <gtest/gtest.h>

#include <string_view>

#include "ingest/positions.hpp"

namespace quellis {
namespace {

TEST(PositionsRegression, NumbersNoWriterProducesMakeTheFileUntrusted) {
  struct Case {
    std::string_view name;
    std::string_view file;
  };
  const Case cases[] = {
      // The fuzz input: converting a fingerprint past 64 bits, read as a double, was undefined.
      {"fuzz input",
       R"({"saved_at":1700000000,"files":[{"path":"/var/log/auth.log","dev":2049,"ino":131075,)"
       R"("offset":4095,"fingerprint_length":64,"fingerprint":464611686018427387904}],"journal":{"curso":1699999000}})"},
      {"negative offset",
       R"({"saved_at":1,"files":[{"path":"x","dev":1,"ino":2,"offset":-3,"fingerprint_length":4,"fingerprint":5}]})"},
      {"fingerprint length past 32 bits",
       R"({"saved_at":1,"files":[{"path":"x","dev":1,"ino":2,"offset":3,"fingerprint_length":4294967296,"fingerprint":5}]})"},
      {"fractional offset",
       R"({"saved_at":1,"files":[{"path":"x","dev":1,"ino":2,"offset":3.5,"fingerprint_length":4,"fingerprint":5}]})"},
      {"saved_at out of range", R"({"saved_at":1.5e300,"files":[]})"},
      {"saved_at past 63 bits", R"({"saved_at":9223372036854775808,"files":[]})"},
      {"fractional journal start", R"({"saved_at":1,"files":[],"journal":{"since":2.5}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_positions(c.file).has_value());
  }
  // The same shapes with values a writer produces still load.
  const auto good = parse_positions(
      R"({"saved_at":-1,"files":[{"path":"x","dev":1,"ino":2,"offset":18446744073709551615,)"
      R"("fingerprint_length":4294967295,"fingerprint":18446744073709551615}],"journal":{"since":-5}})");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->files.at(0).offset, 18446744073709551615ULL);
  EXPECT_EQ(good->journal_since, -5);
}

}  // namespace
}  // namespace quellis
