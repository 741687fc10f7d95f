/*
 * Checks the audit metadata format: audit_meta_json writes compact members in a fixed order and
 * parse_audit_meta reads them back. Files lacking last_seq, last_hash or updated_at, with a
 * negative last_seq, cut short, or not an object parse to nothing. Missing or wrongly typed
 * log_inode and log_ctime read as zero. write_audit_meta creates the state directory under the
 * root, and read_audit_meta returns nothing for a missing file.
 */
#include "audit/audit_meta.hpp"

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "support/temp_dir.hpp"

namespace quellis {
namespace {

TEST(AuditMeta, WritesCompactMembersInFixedOrder) {
  // The rotation member is nullopt and the expected text has no rotation key, so an absent
  // rotation writes no member at all.
  const AuditMeta meta{12, std::string(64, 'a'), 7340033, 1740837727, "2025-03-01T14:02:07.250+00:00", std::nullopt};
  EXPECT_EQ(audit_meta_json(meta),
            "{\"last_seq\":12,\"last_hash\":\"" + std::string(64, 'a') +
                "\",\"log_inode\":7340033,\"log_ctime\":1740837727,"
                "\"updated_at\":\"2025-03-01T14:02:07.250+00:00\"}");
  const auto back = parse_audit_meta(audit_meta_json(meta));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->last_seq, 12u);
  EXPECT_EQ(back->log_inode, 7340033u);
  EXPECT_EQ(back->log_ctime, 1740837727);
}

// The log identity is optional: a missing or string-typed log_inode still parses and reads as 0,
// while log_ctime accepts a negative value such as -5.
TEST(AuditMeta, UnusableFilesCountAsAbsent) {
  struct Case {
    std::string_view name;
    std::string_view text;
    bool usable;
    std::uint64_t inode;
    std::int64_t ctime;
  };
  const Case cases[] = {
      {"complete", R"({"last_seq":3,"last_hash":"h","log_inode":9,"log_ctime":-5,"updated_at":"t"})", true, 9, -5},
      {"identity missing", R"({"last_seq":3,"last_hash":"h","updated_at":"t"})", true, 0, 0},
      {"identity of the wrong type", R"({"last_seq":3,"last_hash":"h","log_inode":"9","updated_at":"t"})", true, 0, 0},
      {"no last_seq", R"({"last_hash":"h","updated_at":"t"})", false, 0, 0},
      {"negative last_seq", R"({"last_seq":-1,"last_hash":"h","updated_at":"t"})", false, 0, 0},
      {"no last_hash", R"({"last_seq":3,"updated_at":"t"})", false, 0, 0},
      {"no updated_at", R"({"last_seq":3,"last_hash":"h"})", false, 0, 0},
      {"half written", R"({"last_seq":3,"last_ha)", false, 0, 0},
      {"not an object", "[3]", false, 0, 0},
      {"empty", "", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto meta = parse_audit_meta(c.text);
    // ASSERT ends the whole test at the first case whose usability differs, with SCOPED_TRACE
    // naming that case.
    ASSERT_EQ(meta.has_value(), c.usable);
    if (meta) {
      EXPECT_EQ(meta->last_seq, 3u);
      EXPECT_EQ(meta->log_inode, c.inode);
      EXPECT_EQ(meta->log_ctime, c.ctime);
    }
  }
}

TEST(AuditMeta, WriteCreatesTheStateDirectory) {
  test::TempDir dir;
  const Root root(dir.path());
  const auto path = audit_meta_path(root);
  // The path is built under the given root, not the real filesystem root.
  EXPECT_EQ(path, dir.path() / "var/lib/quellis/audit_meta.json");
  ASSERT_TRUE(write_audit_meta(path, AuditMeta{1, "h", 0, 0, "t", std::nullopt}).has_value());
  EXPECT_EQ(read_audit_meta(path)->last_hash, "h");
  // A file that does not exist yields an empty optional rather than an error.
  EXPECT_FALSE(read_audit_meta(dir.path() / "missing.json").has_value());
}

}  // namespace
}  // namespace quellis
