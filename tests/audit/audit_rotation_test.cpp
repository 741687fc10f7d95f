/*
 * Tests audit log rotation: AuditLog appends hash-chained records. When the log is renamed away,
 * the next append or continue_if_rotated opens the new file with a continuation record linked to
 * the rotated file's last record and notes the rotation in the metadata. verify_chain checks the
 * current file and verify_audit_set checks the rotated files plus the current one. The fixture
 * shares a temporary root and a fake clock moved one second per record. It also keeps a counter
 * that gives every record its own IP. The tests cover in-place truncation, deletion, a crash
 * before the metadata write, and checking a bare buffer.
 */
#include "audit/audit_rotation.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "audit/audit_log.hpp"
#include "audit/audit_meta.hpp"
#include "audit/canonical.hpp"
#include "common/fs.hpp"
#include "common/time_text.hpp"
#include "support/temp_dir.hpp"

namespace quellis {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Writes in place (the same inode when the file exists).
bool write_file(const fs::path& path, const std::string& text) {
  // Truncating keeps the existing inode, so AuditLog sees the same file; this is how tests empty
  // the log or restore old metadata without it looking like a new file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::vector<json> records_of(const fs::path& path) {
  std::vector<json> out;
  // A missing file reads as empty and so gives no records; json::parse throws on a bad line, which
  // fails the test.
  std::istringstream in(read_file(path).value_or(""));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) {
      out.push_back(json::parse(line));
    }
  }
  return out;
}

class AuditRotationTest : public ::testing::Test {
 public:
  void append(AuditLog& log, int n) {
    for (int i = 0; i < n; ++i) {
      log.append({{"type", "decision"}, {"ip", "198.51.100." + std::to_string(++m_count)}});
      clock.advance(1s);
    }
  }
  // For n = 1 this gives audit.log.1, the name logrotate and rotate_audit_files use.
  fs::path rotated(int n) const { return fs::path(log_path.string() + "." + std::to_string(n)); }
  // ASSERT here returns only from this helper, so callers go on after a failed rename.
  void rename_to(const fs::path& to) { ASSERT_EQ(::rename(log_path.c_str(), to.c_str()), 0); }
  std::optional<AuditMeta> meta() const { return read_audit_meta(audit_meta_path(root)); }
  VerifyResult verify_current() const { return verify_chain(log_path, root, clock); }
  VerifyResult verify_all() const { return verify_audit_set(log_path, root, clock); }

  test::TempDir dir;
  Root root{dir.path()};
  FakeClock clock{*parse_rfc3339("2025-03-01T10:00:00Z")};
  fs::path log_path = dir.path() / "var/log/quellis/audit.log";
  int m_count = 0;
};

// The continuation that opens a rotated-into log: linked to the old file's last record,
// numbered on, and recorded in the metadata; both checks then pass.
void expect_continuation(const json& first, const json& last_before, std::string_view from) {
  EXPECT_EQ(first["type"], "continuation");
  EXPECT_EQ(first["prev_hash"], last_before["hash"]);
  // With three records before rotation, the continuation is seq 4, one past the old file's last
  // seq 3.
  EXPECT_EQ(first["seq"], last_before["seq"].get<std::uint64_t>() + 1);
  EXPECT_EQ(first["previous_file"], from);
  EXPECT_EQ(first["previous_last_seq"], last_before["seq"]);
}

TEST_F(AuditRotationTest, RenamedLogIsContinuedWhereverTheRotationFell) {
  struct Case {
    std::string_view name;
    // Between the records before and after: what happens to the log and the appender.
    std::function<void(AuditRotationTest&, std::unique_ptr<AuditLog>&)> rotate;
  };
  const Case cases[] = {
      {"renamed while running, noticed by the next append",
       [](AuditRotationTest& t, auto&) { t.rename_to(t.rotated(1)); }},
      {"renamed and recreated empty (logrotate create)",
       [](AuditRotationTest& t, auto&) {
         t.rename_to(t.rotated(1));
         ASSERT_TRUE(write_file(t.log_path, ""));
       }},
      {"renamed, then the daemon told at once",
       [](AuditRotationTest& t, auto& log) {
         t.rename_to(t.rotated(1));
         log->continue_if_rotated();
         // continue_if_rotated writes the continuation at once, so the new file exists before any
         // record is appended.
         ASSERT_TRUE(fs::exists(t.log_path)) << "the continuation is written without waiting for a record";
       }},
      {"renamed while the daemon was stopped",
       [](AuditRotationTest& t, auto& log) {
         // Destroying the appender first means only the freshly constructed AuditLog can notice
         // the rename.
         log.reset();
         t.rename_to(t.rotated(1));
         log = std::make_unique<AuditLog>(t.log_path, t.root, t.clock);
       }},
      {"renamed by the operator's own rotation",
       [](AuditRotationTest& t, auto&) { ASSERT_TRUE(rotate_audit_files(t.log_path, 10)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no log, rotated files or metadata.
    fs::remove_all(dir.path() / "var");
    auto log = std::make_unique<AuditLog>(log_path, root, clock);
    append(*log, 3);
    c.rotate(*this, log);
    // The new file gets the continuation (seq 4) and then records 5 and 6, three lines in all.
    append(*log, 2);

    const auto old_records = records_of(rotated(1));
    const auto new_records = records_of(log_path);
    ASSERT_EQ(old_records.size(), 3u);
    ASSERT_EQ(new_records.size(), 3u);
    expect_continuation(new_records[0], old_records.back(), "audit.log.1");
    EXPECT_EQ(new_records[1]["seq"], 5);
    const auto m = meta();
    ASSERT_TRUE(m && m->rotation);
    // The rotation names the rotated file, its last seq 3 and its last record's hash.
    EXPECT_EQ(*m->rotation, (AuditRotation{"audit.log.1", 3, old_records.back()["hash"]}));
    EXPECT_EQ(m->last_seq, 6u);

    const VerifyResult current = verify_current();
    EXPECT_TRUE(current.ok) << current.message;
    // The current file holds 3 entries counting the continuation; the whole set holds 3 + 3 = 6.
    EXPECT_EQ(current.entries, 3u);
    const VerifyResult all = verify_all();
    EXPECT_TRUE(all.ok) << all.message;
    EXPECT_EQ(all.entries, 6u);

    // The chain survives a restart: the resumed appender goes on in the new file.
    log = std::make_unique<AuditLog>(log_path, root, clock);
    // A restarted appender must link to seq 6 in the current file rather than start a new chain.
    append(*log, 1);
    EXPECT_TRUE(verify_all().ok);
    EXPECT_TRUE(verify_current().ok);
  }
}

TEST_F(AuditRotationTest, OperatorRotationShiftsAndKeepsTheLimit) {
  auto log = std::make_unique<AuditLog>(log_path, root, clock);
  for (int round = 0; round < 4; ++round) {
    append(*log, 2);
    // Limit 2: each round shifts audit.log.1 to audit.log.2 and drops whatever would become
    // audit.log.3.
    const auto outcome = rotate_audit_files(log_path, 2);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_TRUE(outcome->rotated);
  }
  append(*log, 1);
  // Listed oldest first, audit.log.2 before audit.log.1.
  EXPECT_EQ(rotated_audit_files(log_path), (std::vector<fs::path>{rotated(2), rotated(1)}));
  EXPECT_FALSE(fs::exists(rotated(3)));
  // The oldest kept file continues one that was dropped: the set still verifies.
  const VerifyResult all = verify_all();
  EXPECT_TRUE(all.ok) << all.message;

  // Nothing to rotate: no file is touched.
  fs::remove(log_path);
  // With audit.log gone there is nothing to rotate: the call succeeds, reports rotated false, and
  // leaves audit.log.1 in place.
  const auto nothing = rotate_audit_files(log_path, 2);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->rotated);
  EXPECT_TRUE(fs::exists(rotated(1)));
}

TEST_F(AuditRotationTest, SetCheckNamesTheFileAndLineOfABreak) {
  struct Case {
    std::string_view name;
    std::function<void(AuditRotationTest&)> damage;
    std::string_view message;
  };
  const Case cases[] = {
      {"untouched", [](auto&) {}, "Chain intact"},
      {"record edited in a rotated file",
       [](AuditRotationTest& t) {
         std::string text = *read_file(t.rotated(2));
         text.replace(text.find("198.51.100.4"), 12, "198.51.100.9");
         ASSERT_TRUE(write_file(t.rotated(2), text));
       },
       "audit.log.2 line 3: Hash mismatch (TAMPERED)"},
      {"middle file removed",
       [](AuditRotationTest& t) {
         fs::remove(t.rotated(2));
         // Records 1–2 now sit directly before audit.log.1, whose continuation links to the
         // removed file's last record.
         fs::rename(t.rotated(3), t.rotated(2));
       },
       "audit.log.1 line 1: Chain broken"},
      {"continuation removed from the current log",
       [](AuditRotationTest& t) {
         std::string text = *read_file(t.log_path);
         // Drops everything up to the first newline, so the current log starts with a plain record
         // whose link the set check cannot follow.
         ASSERT_TRUE(write_file(t.log_path, text.substr(text.find('\n') + 1)));
       },
       "audit.log line 1: Chain broken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path() / "var");
    // Resetting the counter fixes the layout: audit.log.3 holds IPs .1 and .2; audit.log.2 a
    // continuation then .3 and .4; audit.log.1 a continuation then .5 and .6; audit.log a
    // continuation then .7 and .8.
    m_count = 0;
    {
      // The scope closes the appender before the files are damaged.
      AuditLog log(log_path, root, clock);
      for (int round = 0; round < 3; ++round) {
        append(log, 2);
        ASSERT_TRUE(rotate_audit_files(log_path, 10));
      }
      append(log, 2);
    }
    c.damage(*this);
    const VerifyResult all = verify_all();
    // A break at a log's first line may carry advice after the message.
    EXPECT_EQ(all.message.substr(0, c.message.size()), c.message);
    EXPECT_EQ(all.ok, c.message == "Chain intact");
  }
}

TEST_F(AuditRotationTest, TruncationInPlaceStaysTamperEvidenceWithAdvice) {
  AuditLog log(log_path, root, clock);
  append(log, 3);
  // What copytruncate does: the same file, emptied, then written on.
  ASSERT_EQ(::truncate(log_path.c_str(), 0), 0);
  append(log, 1);
  const VerifyResult got = verify_current();
  EXPECT_FALSE(got.ok);
  // The first-line break carries NEW_CHAIN_ADVICE, which names copytruncate.
  EXPECT_EQ(got.message, "Line 1: Chain broken (" + std::string(NEW_CHAIN_ADVICE) + ")");
  EXPECT_NE(got.message.find("copytruncate"), std::string::npos);
  EXPECT_FALSE(records_of(log_path)[0].contains("previous_file")) << "no continuation for a truncation";
}

TEST_F(AuditRotationTest, ReplacedLogGetsNoContinuation) {
  AuditLog log(log_path, root, clock);
  append(log, 3);
  // Deleted, not rotated: no rotated file holds the old records, so nothing may claim to
  // continue them.
  fs::remove(log_path);
  append(log, 1);
  // The appender starts the new file with the decision itself, not a continuation.
  EXPECT_EQ(records_of(log_path)[0]["type"], "decision");
  EXPECT_FALSE(verify_current().ok);
}

TEST_F(AuditRotationTest, CrashBetweenContinuationAndMetadataStillVerifies) {
  {
    AuditLog log(log_path, root, clock);
    append(log, 3);
  }
  // The saved metadata predates any rotation, so it has no rotation member.
  const std::string meta_before = *read_file(audit_meta_path(root));
  rename_to(rotated(1));
  {
    AuditLog log(log_path, root, clock);
    // Writes the continuation (seq 4) into the new file, then the appender is closed.
    log.continue_if_rotated();
  }
  // The metadata write after the continuation never happened.
  ASSERT_TRUE(write_file(audit_meta_path(root), meta_before));
  const VerifyResult current = verify_current();
  EXPECT_TRUE(current.ok) << current.message;
  const VerifyResult all = verify_all();
  EXPECT_TRUE(all.ok) << all.message;
  // The restored metadata had no rotation, so the rotation and last_seq 4 seen here were written
  // by the verify calls.
  ASSERT_TRUE(meta()->rotation) << "verification records the rotation it found";
  EXPECT_EQ(meta()->last_seq, 4u);
}

TEST(VerifyChainText, ChecksABufferWithoutAFile) {
  // Two chained records built by hand: genesis, then one linked to it.
  json first = {{"type", "startup"}, {"seq", 1}, {"prev_hash", std::string(GENESIS_HASH)}};
  // Each hash covers the record together with the previous hash; the first record starts from
  // GENESIS_HASH.
  first["hash"] = audit_record_hash(std::string(GENESIS_HASH), first);
  json second = {{"type", "decision"}, {"seq", 2}, {"prev_hash", first["hash"]}};
  second["hash"] = audit_record_hash(first["hash"].get<std::string>(), second);
  const std::string good = canonical_json(first) + "\n" + canonical_json(second) + "\n";
  json forged = second;
  forged["type"] = "log_only";
  const std::string tampered = canonical_json(first) + "\n" + canonical_json(forged) + "\n";

  struct Case {
    std::string_view name;
    std::string text;
    std::string message;
    bool ok;
  };
  const Case cases[] = {
      {"empty", "", "Empty log (genesis)", true},
      {"chained", good, "Chain intact", true},
      {"edited", tampered, "Line 2: Hash mismatch (TAMPERED)", false},
      {"not JSON", "{\"a\":\n", "Line 1: Invalid JSON", false},
      {"torn end", good + "{\"seq\":3", "Line 3: Torn write (incomplete last line)", false},
      {"continuation of nothing known", canonical_json(second) + "\n",
       "Line 1: Chain broken (" + std::string(NEW_CHAIN_ADVICE) + ")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No metadata and default file facts: only the text itself is checked.
    const VerifyResult got = verify_chain_text(c.text, std::nullopt, LogFileFacts{});
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(got.ok, c.ok);
  }
}

}  // namespace
}  // namespace quellis

namespace quellis {
namespace {

// A kill after the daemon began a new log but before the metadata named it, then one more
// rotation while it was down: the metadata names the older file, yet the chain ends in the
// newer one, and the next start must continue from there.
TEST_F(AuditRotationTest, RestartAfterTwoRotationsContinuesFromTheNewestRotatedFile) {
  {
    AuditLog log(log_path, root, clock);
    append(log, 3);
  }
  // This metadata describes the first file, ending at seq 3, before any rotation.
  const std::string meta_naming_first = *read_file(audit_meta_path(root));
  rename_to(rotated(1));
  {
    AuditLog log(log_path, root, clock);
    append(log, 2);  // a continuation, then two records, in a new file
  }
  // Restoring it makes the metadata point at the file that is about to become audit.log.2.
  ASSERT_TRUE(write_file(audit_meta_path(root), meta_naming_first));
  // audit.log.1 becomes audit.log.2 and the second file, holding continuation 4 and records 5 and
  // 6, becomes audit.log.1.
  ASSERT_TRUE(rotate_audit_files(log_path, 10));
  ASSERT_FALSE(fs::exists(log_path));
  {
    AuditLog log(log_path, root, clock);
    append(log, 1);
  }
  const auto newest_rotated = records_of(rotated(1));
  const auto current = records_of(log_path);
  ASSERT_FALSE(newest_rotated.empty());
  ASSERT_FALSE(current.empty());
  // The new log must link to seq 6 in audit.log.1, not to the seq 3 the metadata names.
  expect_continuation(current.front(), newest_rotated.back(), "audit.log.1");
  const VerifyResult all = verify_all();
  EXPECT_TRUE(all.ok) << all.message;
}

}  // namespace
}  // namespace quellis
