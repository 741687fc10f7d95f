/*
 * Checks how the saved journald cursor record is read. parse_journald_cursor accepts either an
 * object with a required cursors map and optional boot_id and saved_at, or an array of exactly
 * three values in that order. Any wrong type or length rejects the whole record.
 * load_journald_cursor reads a fixed path under the given root and returns an empty record when
 * that file is missing or malformed.
 */
#include "journald_collector/journald_cursor.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quellis {
namespace {

using Cursors = std::map<std::string, std::string>;

TEST(JournaldCursorTest, AcceptsTheObjectAndTheThreeValueArray) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::optional<Cursors> cursors;  // nullopt: rejected as a whole
    std::optional<std::string> boot_id;
    std::optional<std::string> saved_at;
  };
  // Unknown members are ignored, and null counts the same as absent. Arrays of two or four values
  // are rejected, not padded or cut.
  const Case cases[] = {
      {"full object", R"({"cursors":{"sshd":"s=1;i=2"},"boot_id":"b1","saved_at":"2024-01-01T00:00:00+00:00"})",
       Cursors{{"sshd", "s=1;i=2"}}, "b1", "2024-01-01T00:00:00+00:00"},
      {"object without saved_at", R"({"cursors":{"a":"1","b":"2"},"boot_id":"b1"})", Cursors{{"a", "1"}, {"b", "2"}},
       "b1", std::nullopt},
      {"nulls and extra members", R"({"cursors":{},"boot_id":null,"saved_at":null,"extra":[1]})", Cursors{},
       std::nullopt, std::nullopt},
      {"object without cursors", R"({"boot_id":"b1","saved_at":"x"})", std::nullopt, std::nullopt, std::nullopt},
      {"cursor value not text", R"({"cursors":{"sshd":5}})", std::nullopt, std::nullopt, std::nullopt},
      {"boot_id not text", R"({"cursors":{},"boot_id":7})", std::nullopt, std::nullopt, std::nullopt},
      {"array of three", R"([{"sshd":"c"},null,"t"])", Cursors{{"sshd", "c"}}, std::nullopt, "t"},
      {"array of two", R"([{"sshd":"c"},null])", std::nullopt, std::nullopt, std::nullopt},
      {"array of four", R"([{},null,null,null])", std::nullopt, std::nullopt, std::nullopt},
      {"array with a bad first value", R"([[],null,null])", std::nullopt, std::nullopt, std::nullopt},
      {"not JSON", "cursors: {}", std::nullopt, std::nullopt, std::nullopt},
      {"a bare string", R"("x")", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_journald_cursor(c.text);
    // Checking presence first means the dereference of c.cursors below only runs for cases that
    // expect acceptance.
    ASSERT_EQ(got.has_value(), c.cursors.has_value());
    if (got) {
      EXPECT_EQ(got->cursors, *c.cursors);
      EXPECT_EQ(got->boot_id, c.boot_id);
      EXPECT_EQ(got->saved_at, c.saved_at);
    }
  }
}

TEST(JournaldCursorTest, LoadingFallsBackToAnEmptyRecord) {
  test::TempDir dir;
  const Root root(dir.path());
  EXPECT_TRUE(load_journald_cursor(root).cursors.empty()) << "missing file";

  // Each step rewrites the same path, so every load sees only the latest content.
  dir.write("var/lib/quellis/journald_cursor.json", "{not json");
  EXPECT_TRUE(load_journald_cursor(root).cursors.empty()) << "malformed file";

  dir.write("var/lib/quellis/journald_cursor.json", R"({"cursors":{"sudo":"c9"},"boot_id":"b"})");
  const JournaldCursor loaded = load_journald_cursor(root);
  EXPECT_EQ(loaded.cursors, (Cursors{{"sudo", "c9"}}));
  EXPECT_EQ(loaded.boot_id, "b");
}

}  // namespace
}  // namespace quellis
