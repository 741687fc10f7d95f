/*
 * Exercises the hash-chained audit log and its verifier under a temporary root with a fake clock.
 * Each test appends records through AuditLog, then reads, edits or rewrites the log and its
 * metadata file on disk. It then checks what verify_chain reports (message, entry count, success)
 * or where a resumed appender picks up. The table-driven tests start every case from the same
 * pristine log and metadata texts and rewrite both files in place, so no case leaks into the next.
 * respell and edit_json produce a different text of the same record, or of an edited one.
 */
#include "audit/audit_log.hpp"

#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "audit/audit_meta.hpp"
#include "audit/canonical.hpp"
#include "common/fs.hpp"
#include "common/host.hpp"
#include "common/log.hpp"
#include "common/time_text.hpp"
#include "support/temp_dir.hpp"

namespace quellis {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The prev_hash of the first record in a chain: 64 zero hex digits.
const std::string ZEROS(64, '0');

// Takes only texts that parse; the result is dereferenced unchecked.
TimePoint at(std::string_view text) { return *parse_rfc3339(text); }

json decision_record(int i) {
  // The padding keeps a dozen records above 4 KiB, so the fresh-log exception (which
  // only applies to small logs) cannot mask a truncation.
  return json{{"type", "decision"},
              {"ip", "203.0.113." + std::to_string(i)},
              {"decision", "block"},
              {"rule", "ssh-brute"},
              {"evidence", {{"count", i}, {"ratio", 0.5 * i}, {"sample", std::string(300, 'x')}}}};
}

// getline drops each line feed but keeps a trailing "\r"; a last line without a line feed is still
// returned.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Rewrites a file in place (same inode), as an editor or `sed -i`-less tamperer would.
void overwrite(const fs::path& path, const std::string& content) {
  // Opened "r+" so the inode is kept, then truncated before writing so no old tail remains. The
  // ASSERTs here return only from this helper, not from the calling test.
  FILE* f = std::fopen(path.c_str(), "r+");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(::ftruncate(fileno(f), 0), 0);
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

// Every line gets a line feed, the last included, as the appender writes them.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l + "\n";
  }
  return out;
}

// The members in reverse order with blanks between tokens: same record, other text.
std::string respell(const std::string& line) {
  const json j = json::parse(line);
  std::vector<std::string> members;
  for (const auto& [k, v] : j.items()) {
    // Keys are dumped as JSON strings so their escapes survive. Reversing the members and adding
    // spaces and a tab gives another text of the same object.
    members.push_back(json(k).dump() + " :  " + v.dump());
  }
  std::string out = "{ ";
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    out += (it == members.rbegin() ? "" : " ,\t") + *it;
  }
  return out + " }";
}

// Written back with canonical_json, so what differs from the original line is the edit rather than
// the formatting.
std::string edit_json(const std::string& line, const std::function<void(json&)>& edit) {
  json j = json::parse(line);
  edit(j);
  return canonical_json(j);
}

// A temporary root holding the log and metadata paths, plus a fake clock at a fixed start that the
// appender and the verifier share.
class AuditLogTest : public ::testing::Test {
 protected:
  // One AuditLog per call, destroyed at the end, so a later call resumes from disk as after a
  // restart. The clock moves one second after each record.
  void append_records(int n) {
    AuditLog log(log_path, root, clock);
    for (int i = 1; i <= n; ++i) {
      log.append(decision_record(i));
      clock.advance(1s);
    }
  }
  std::string log_text() const { return *read_file(log_path); }
  json meta() const { return json::parse(*read_file(meta_path)); }
  // Verification uses the same root and clock as the appender.
  VerifyResult verify() const { return verify_chain(log_path, root, clock); }

  test::TempDir dir;
  Root root{dir.path()};
  FakeClock clock{at("2025-03-01T14:02:07.25Z")};
  fs::path log_path = dir.path() / "var/log/quellis/audit.log";
  fs::path meta_path = dir.path() / "var/lib/quellis/audit_meta.json";
};

void expect_result(const VerifyResult& got, std::string_view message, std::uint64_t entries, bool ok) {
  EXPECT_EQ(got.message, message);
  EXPECT_EQ(got.entries, entries);
  EXPECT_EQ(got.ok, ok);
}

TEST_F(AuditLogTest, FirstRecordOfANewLogStartsTheChain) {
  {
    AuditLog log(log_path, root, clock);
    log.append({{"type", "startup"}, {"version", "3.9.8"}});
  }
  const std::string text = log_text();
  ASSERT_EQ(text.back(), '\n');
  const auto lines = split_lines(text);
  ASSERT_EQ(lines.size(), 1u);
  const json rec = json::parse(lines[0]);
  EXPECT_EQ(rec["seq"], 1);
  EXPECT_EQ(rec["prev_hash"], ZEROS);
  // The fake clock's instant written with milliseconds and an explicit +00:00 offset.
  EXPECT_EQ(rec["timestamp"], "2025-03-01T14:02:07.250+00:00");
  EXPECT_EQ(rec["host"], host_name());
  EXPECT_EQ(rec["type"], "startup");
  EXPECT_EQ(lines[0].find(' '), std::string::npos) << "a line is compact JSON";
  expect_result(verify(), "Chain intact", 1, true);

  const json m = meta();
  EXPECT_EQ(m["last_seq"], 1);
  // The metadata mirrors the last record and records the log file's inode and change time, which
  // later tests use to tell a fresh log from a shortened one.
  EXPECT_EQ(m["last_hash"], rec["hash"]);
  struct stat st {};
  ASSERT_EQ(::stat(log_path.c_str(), &st), 0);
  EXPECT_EQ(m["log_inode"], static_cast<std::uint64_t>(st.st_ino));
  EXPECT_EQ(m["log_ctime"], static_cast<std::int64_t>(st.st_ctim.tv_sec));
}

// The hash must be reproducible by anyone from the line format alone: here from the
// canonical text written out by hand and a SHA-256 taken straight from OpenSSL.
TEST_F(AuditLogTest, StoredHashMatchesAnIndependentComputation) {
  {
    AuditLog log(log_path, root, clock);
    log.append(json::parse(R"({"type":"decision","ip":"203.0.113.7","ratio":2.0,
        "evidence":{"user":"José 日本","score":0.75,"note":"tab\there\u0001bell",
                    "matches":[{"path":"/etc/passwd","count":3}]}})"));
  }
  const std::string host = host_name();
  // The host name is spliced into the expected text without escaping, so it must hold no quote or
  // backslash.
  ASSERT_EQ(host.find_first_of("\"\\"), std::string::npos);
  // Members are sorted by key at every level with no spaces. 2.0 keeps its decimal, tab and
  // character 1 are escaped, and non-ASCII stays raw UTF-8. The record's own hash is not part of
  // the text.
  const std::string canonical =
      "{\"evidence\":{\"matches\":[{\"count\":3,\"path\":\"/etc/passwd\"}],"
      "\"note\":\"tab\\there\\u0001bell\",\"score\":0.75,\"user\":\"Jos\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\"},"
      "\"host\":\"" + host + "\",\"ip\":\"203.0.113.7\","
      "\"prev_hash\":\"" + ZEROS + "\",\"ratio\":2.0,\"seq\":1,"
      "\"timestamp\":\"2025-03-01T14:02:07.250+00:00\",\"type\":\"decision\"}";
  // The hash input is the previous hash, a colon, then the canonical record.
  const std::string input = ZEROS + ":" + canonical;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr), 1);
  std::string expected;
  // Lower-case hex of the digest, two characters per byte.
  for (unsigned i = 0; i < len; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    expected += hex;
  }
  const json stored = json::parse(split_lines(log_text()).at(0));
  EXPECT_EQ(stored["hash"], expected);
}

// seq, hash, prev_hash, timestamp and host supplied by the caller are replaced by the chain's own
// values.
TEST_F(AuditLogTest, ProducerChainMembersAreReplaced) {
  {
    AuditLog log(log_path, root, clock);
    log.append({{"type", "decision"}});
    log.append({{"type", "decision"}, {"seq", 99}, {"hash", "abc"}, {"prev_hash", "zz"},
                {"timestamp", "old"}, {"host", "forged"}});
  }
  const auto lines = split_lines(log_text());
  ASSERT_EQ(lines.size(), 2u);
  const json first = json::parse(lines[0]);
  const json second = json::parse(lines[1]);
  EXPECT_EQ(second["seq"], 2);
  EXPECT_EQ(second["prev_hash"], first["hash"]);
  EXPECT_EQ(second["timestamp"], "2025-03-01T14:02:07.250+00:00");
  EXPECT_EQ(second["host"], host_name());
  expect_result(verify(), "Chain intact", 2, true);
}

// Invalid bytes in values and in keys become U+FFFD (EF BF BD), and the hash is taken over the
// repaired text, so the record verifies.
TEST_F(AuditLogTest, InvalidUtf8InARecordIsRepairedSoItStillVerifies) {
  {
    AuditLog log(log_path, root, clock);
    log.append({{"type", "alert"}, {"user", std::string("ro\xffot")}, {std::string("k\xfe"), 1}});
  }
  const json rec = json::parse(split_lines(log_text()).at(0));
  EXPECT_EQ(rec["user"], "ro\xef\xbf\xbdot");
  EXPECT_TRUE(rec.contains("k\xef\xbf\xbd"));
  expect_result(verify(), "Chain intact", 1, true);
}

// A missing log and an empty one both pass with no entries, under different messages.
TEST_F(AuditLogTest, VerifiesMissingAndEmptyLogs) {
  expect_result(verify(), "No audit log", 0, true);
  test::TempDir other;
  other.write("audit.log", "");
  expect_result(verify_chain(other.path() / "audit.log", root, clock), "Empty log (genesis)", 0, true);
}

TEST_F(AuditLogTest, DetectsTampering) {
  // A broken link on the very first line adds NEW_CHAIN_ADVICE to the message, unlike a break
  // further down.
  const std::string broken_at_first = "Line 1: Chain broken (" + std::string(NEW_CHAIN_ADVICE) + ")";
  struct Case {
    std::string_view name;
    std::function<void(std::vector<std::string>&)> edit_log;
    std::function<void(json&)> edit_meta;
    std::string_view message;
    std::uint64_t entries;
    bool ok;
  };
  // Builds a log edit that rewrites one line, chosen by 0-based index, through edit_json.
  const auto edit_line = [](std::size_t index, std::function<void(json&)> edit) {
    return [index, edit](std::vector<std::string>& lines) { lines[index] = edit_json(lines[index], edit); };
  };
  const Case cases[] = {
      {"untouched", {}, {}, "Chain intact", 12, true},
      {"edited value", edit_line(2, [](json& j) { j["ip"] = "198.51.100.1"; }),
       {}, "Line 3: Hash mismatch (TAMPERED)", 2, false},
      {"edited nested value", edit_line(4, [](json& j) { j["evidence"]["count"] = 50; }),
       {}, "Line 5: Hash mismatch (TAMPERED)", 4, false},
      {"integer turned into float", edit_line(6, [](json& j) { j["evidence"]["count"] = 7.0; }),
       {}, "Line 7: Hash mismatch (TAMPERED)", 6, false},
      {"reordered members and added spaces",
       [](auto& lines) { for (auto& l : lines) l = respell(l); }, {}, "Chain intact", 12, true},
      {"CRLF line ends", [](auto& lines) { for (auto& l : lines) l += "\r"; }, {}, "Chain intact", 12, true},
      {"deleted middle line", [](auto& lines) { lines.erase(lines.begin() + 5); },
       {}, "Line 6: Chain broken", 5, false},
      {"deleted last line, metadata still at 12", [](auto& lines) { lines.pop_back(); },
       {}, "TRUNCATION DETECTED: 1 entries missing (expected seq 12, found 11)", 11, false},
      {"deleted last line of a large log that looks new",
       [](auto& lines) { lines.pop_back(); }, [](json& m) { m["log_ctime"] = 0; },
       "TRUNCATION DETECTED: 1 entries missing (expected seq 12, found 11)", 11, false},
      {"blank lines are skipped",
       [](auto& lines) { lines.insert(lines.begin() + 3, {"", " \t", "\xc2\xa0"}); },
       {}, "Chain intact", 12, true},
      {"blank lines still count in line numbers",
       [](auto& lines) {
         lines.insert(lines.begin() + 3, "");
         lines[7] = edit_json(lines[7], [](json& j) { j["rule"] = "other"; });
       },
       {}, "Line 8: Hash mismatch (TAMPERED)", 6, false},
      {"missing hash", edit_line(1, [](json& j) { j.erase("hash"); }),
       {}, "Line 2: Hash mismatch (TAMPERED)", 1, false},
      {"missing prev_hash", edit_line(3, [](json& j) { j.erase("prev_hash"); }),
       {}, "Line 4: Chain broken", 3, false},
      {"missing prev_hash on the first line", edit_line(0, [](json& j) { j.erase("prev_hash"); }),
       {}, broken_at_first, 0, false},
      {"swapped lines", [](auto& lines) { std::swap(lines[2], lines[3]); },
       {}, "Line 3: Chain broken", 2, false},
      {"line that is not JSON", [](auto& lines) { lines[8] = "{oops"; }, {}, "Line 9: Invalid JSON", 8, false},
      {"JSON that is not an object", [](auto& lines) { lines[1] = "[1,2]"; },
       {}, "Line 2: Invalid JSON", 1, false},
      {"invalid UTF-8", [](auto& lines) { lines[9].insert(lines[9].size() - 2, "\xff"); },
       {}, "Line 10: Read error", 9, false},
      {"metadata remembers another last hash", {}, [](json& m) { m["last_hash"] = std::string(64, 'a'); },
       "TRUNCATION DETECTED: hash mismatch (log was truncated or modified)", 12, false},
      {"metadata without updated_at counts as absent", {}, [](json& m) { m.erase("updated_at"); },
       "Chain intact", 12, true},
  };

  append_records(12);
  const std::string pristine_log = log_text();
  const std::string pristine_meta = *read_file(meta_path);
  // Each case starts again from the pristine texts, so edits never add up; without edit_meta the
  // pristine metadata is written back unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = split_lines(pristine_log);
    if (c.edit_log) {
      c.edit_log(lines);
    }
    // Rewritten in place, so the file keeps the inode the metadata records.
    overwrite(log_path, join_lines(lines));
    json m = json::parse(pristine_meta);
    if (c.edit_meta) {
      c.edit_meta(m);
    }
    overwrite(meta_path, m.dump());
    expect_result(verify(), c.message, c.entries, c.ok);
  }
}

TEST_F(AuditLogTest, AcceptsALogStartedAfreshAndResetsTheMetadata) {
  struct Case {
    std::string_view name;
    json old_meta;
    std::string_view message;
  };
  // The old metadata describes another file (the log that was removed), as its inode or
  // an older change time shows.
  const Case cases[] = {
      {"old log was longer",
       {{"last_seq", 12}, {"last_hash", std::string(64, 'c')}, {"log_inode", 1}, {"log_ctime", 0},
        {"updated_at", "2025-02-01T00:00:00+00:00"}},
       "Chain intact (fresh log detected; meta reset from seq 12)"},
      {"old log was shorter",
       {{"last_seq", 1}, {"last_hash", std::string(64, 'c')}, {"log_inode", 1}, {"log_ctime", 0},
        {"updated_at", "2025-02-01T00:00:00+00:00"}},
       "Chain intact (fresh log detected; meta reset)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file whose two records start again at seq 1, while the stale metadata written next
    // claims inode 1 and change time 0.
    fs::remove(log_path);
    append_records(2);
    overwrite(meta_path, c.old_meta.dump());
    // Both variants pass; the message names the old seq only when the old log was longer than the
    // new one (12 against 2).
    expect_result(verify(), c.message, 2, true);

    // A passing fresh-log verification rewrites the metadata for the new file, so the second
    // verification is plain.
    const json m = meta();
    const json last = json::parse(split_lines(log_text()).back());
    EXPECT_EQ(m["last_seq"], 2);
    EXPECT_EQ(m["last_hash"], last["hash"]);
    EXPECT_EQ(m["log_inode"], file_identity(log_path).inode);
    expect_result(verify(), "Chain intact", 2, true);
  }
}

// A chain written by hand, so that the first record's timestamp can be chosen (or left out).
std::string hand_chain(int records, std::optional<std::string> first_timestamp) {
  // Records hold only type, seq, prev_hash and an optional timestamp; record i above 1 gets
  // seconds "0i", a valid time only while i stays below 10.
  std::string prev = ZEROS;
  std::string out;
  for (int i = 1; i <= records; ++i) {
    json rec = {{"type", "decision"}, {"seq", i}, {"prev_hash", prev}};
    if (i == 1 && first_timestamp) {
      rec["timestamp"] = *first_timestamp;
    } else if (i > 1) {
      rec["timestamp"] = "2025-03-01T14:00:0" + std::to_string(i) + "+00:00";
    }
    // Each hash is taken over the record before its hash member is added, chaining from ZEROS.
    prev = audit_record_hash(prev, rec);
    rec["hash"] = prev;
    out += canonical_json(rec) + "\n";
  }
  return out;
}

// A small log whose file looks new is only taken as started afresh when its first record is
// not older than the metadata: a log that lost its tail keeps its old first record.
TEST_F(AuditLogTest, FreshLogNeedsAFirstRecordNotOlderThanTheMetadata) {
  struct Case {
    std::string_view name;
    std::optional<std::string> first_timestamp;
    std::string updated_at;
    std::uint64_t meta_seq;
    std::string_view message;
    bool ok;
  };
  // missing applies when the metadata's seq 5 lies past the log's 4 records. modified applies when
  // the metadata's seq 2 lies inside the log but its hash of 'c' digits belongs to no record
  // there.
  const std::string missing = "TRUNCATION DETECTED: 1 entries missing (expected seq 5, found 4)";
  const std::string modified = "TRUNCATION DETECTED: hash mismatch (log was truncated or modified)";
  const Case cases[] = {
      {"first record after the metadata", "2025-03-01T14:00:01+00:00", "2025-03-01T13:00:00+00:00", 5,
       "Chain intact (fresh log detected; meta reset from seq 5)", true},
      {"first record at the metadata's time", "2025-03-01T13:00:00.5+00:00", "2025-03-01T13:00:00.500+00:00", 5,
       "Chain intact (fresh log detected; meta reset from seq 5)", true},
      {"other offsets compare as instants", "2025-03-01T15:00:00+02:00", "2025-03-01T13:00:00+00:00", 5,
       "Chain intact (fresh log detected; meta reset from seq 5)", true},
      {"first record a millisecond older", "2025-03-01T12:59:59.999+00:00", "2025-03-01T13:00:00+00:00", 5,
       missing, false},
      {"first record older, old log was shorter", "2025-03-01T12:00:00+00:00", "2025-03-01T13:00:00+00:00", 2,
       modified, false},
      {"first record newer, old log was shorter", "2025-03-01T14:00:01+00:00", "2025-03-01T13:00:00+00:00", 2,
       "Chain intact (fresh log detected; meta reset)", true},
      {"first record without a timestamp", std::nullopt, "2025-03-01T13:00:00+00:00", 5,
       "Chain intact (fresh log detected; meta reset from seq 5)", true},
      {"unreadable first timestamp", "yesterday", "2025-03-01T13:00:00+00:00", 5,
       "Chain intact (fresh log detected; meta reset from seq 5)", true},
      {"unreadable updated_at", "2025-03-01T12:00:00+00:00", "soon", 5,
       "Chain intact (fresh log detected; meta reset from seq 5)", true},
  };
  // Each case writes a new file and metadata claiming inode 1 and change time 0, so the log always
  // looks new and the first record's age decides. A missing or unreadable timestamp on either side
  // does not stand in the way of the fresh-log reading.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("var/log/quellis/audit.log", hand_chain(4, c.first_timestamp));
    const json old_meta = {{"last_seq", c.meta_seq}, {"last_hash", std::string(64, 'c')}, {"log_inode", 1},
                           {"log_ctime", 0}, {"updated_at", c.updated_at}};
    dir.write("var/lib/quellis/audit_meta.json", old_meta.dump());
    expect_result(verify(), c.message, 4, c.ok);
    // A failed verification keeps the old metadata's seq; a passing one resets it to the log's 4.
    EXPECT_EQ(meta()["last_seq"], c.ok ? 4 : c.meta_seq);
  }
}

TEST_F(AuditLogTest, DeletingTheLastRecordOfAYoungLogIsATruncation) {
  // Five records keep the log small, so unlike the twelve-record cases it is open to the fresh-log
  // reading. Its first record predates the metadata, which keeps the deletion a truncation.
  append_records(5);
  auto lines = split_lines(log_text());
  lines.pop_back();
  overwrite(log_path, join_lines(lines));
  // The rewrite may land in the same second as the last append; an older change time in the
  // metadata makes the file look new, as it does a second later.
  json m = meta();
  m["log_ctime"] = 0;
  overwrite(meta_path, m.dump());
  expect_result(verify(), "TRUNCATION DETECTED: 1 entries missing (expected seq 5, found 4)", 4, false);
}

// A crash between a record's fsync and the metadata write leaves the log ahead; only a
// metadata record that is really in the chain makes that a sound state.
TEST_F(AuditLogTest, LogAheadOfItsMetadataIsAcceptedOnlyWhenTheMetadataRecordIsInIt) {
  struct Case {
    std::string_view name;
    std::function<void(json& meta, const std::vector<std::string>& lines)> edit_meta;
    std::function<void(std::vector<std::string>&)> edit_log;
    std::string_view message;
    std::uint64_t entries;
    bool ok;
  };
  // Points the metadata at record seq (1-based) with that record's real hash, as a crash after
  // appending up to seq would leave it.
  const auto at_record = [](std::size_t seq) {
    return [seq](json& m, const std::vector<std::string>& lines) {
      m["last_seq"] = seq;
      m["last_hash"] = json::parse(lines[seq - 1])["hash"];
    };
  };
  // "several records ahead" reports 9, i.e. 12 - 3. In "metadata hash of another record", seq 10
  // is paired with the hash at index 10, which is record 11.
  const Case cases[] = {
      {"one record ahead", at_record(11), {}, "Chain intact (log ahead of meta by 1 entries; meta updated)", 12,
       true},
      {"several records ahead", at_record(3), {}, "Chain intact (log ahead of meta by 9 entries; meta updated)",
       12, true},
      {"metadata hash from another chain",
       [](json& m, const auto&) {
         m["last_seq"] = 11;
         m["last_hash"] = std::string(64, 'd');
       },
       {}, "TRUNCATION DETECTED: hash mismatch (log was truncated or modified)", 12, false},
      {"metadata hash of another record",
       [](json& m, const auto& lines) {
         m["last_seq"] = 10;
         m["last_hash"] = json::parse(lines[10])["hash"];
       },
       {}, "TRUNCATION DETECTED: hash mismatch (log was truncated or modified)", 12, false},
      {"metadata's record deleted",
       at_record(11),
       [](auto& lines) { lines.erase(lines.begin() + 10); },
       "Line 11: Chain broken", 10, false},
      {"log behind its metadata", at_record(12), [](auto& lines) { lines.resize(9); },
       "TRUNCATION DETECTED: 3 entries missing (expected seq 12, found 9)", 9, false},
      {"record after the metadata's tampered", at_record(10),
       [](auto& lines) { lines[11] = edit_json(lines[11], [](json& j) { j["ip"] = "198.51.100.3"; }); },
       "Line 12: Hash mismatch (TAMPERED)", 11, false},
  };

  append_records(12);
  const std::string pristine_log = log_text();
  const json pristine_meta = meta();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = split_lines(pristine_log);
    json m = pristine_meta;
    c.edit_meta(m, lines);
    if (c.edit_log) {
      c.edit_log(lines);
    }
    overwrite(log_path, join_lines(lines));
    overwrite(meta_path, m.dump());
    expect_result(verify(), c.message, c.entries, c.ok);
    if (c.ok) {
      // Rewritten from the log: the next verification finds them level.
      EXPECT_EQ(meta()["last_seq"], 12);
      EXPECT_EQ(meta()["last_hash"], json::parse(lines.back())["hash"]);
      EXPECT_EQ(meta()["log_inode"], file_identity(log_path).inode);
      expect_result(verify(), "Chain intact", 12, true);
    } else {
      EXPECT_EQ(meta(), m) << "a failed verification leaves the metadata alone";
    }
  }
}

TEST_F(AuditLogTest, TornLastLineIsReportedAsSuchAndNothingIsWritten) {
  struct Case {
    std::string_view name;
    std::function<void(std::string& log, json& meta)> damage;
    std::string_view message;
    std::uint64_t entries;
    std::optional<std::uint64_t> torn_line;
  };
  // Appends bytes with no closing line feed, as a write cut short would leave them.
  const auto cut_after = [](std::string text) {
    return [text](std::string& log, json&) { log += text; };
  };
  // A torn line is numbered like any file line: two blank lines before the fragment put it at 15.
  // Bytes ending in a line feed make a whole line and so read as invalid JSON. Trailing blanks
  // without a line feed count as a blank line, and a whole record missing only its final line feed
  // is accepted.
  const Case cases[] = {
      {"half a record", cut_after(R"({"decision":"block","evidence":{"count":13,)"),
       "Line 13: Torn write (incomplete last line)", 12, 13},
      {"cut inside a two-byte character", cut_after("{\"user\":\"Jos\xc3"),
       "Line 13: Torn write (incomplete last line)", 12, 13},
      {"zeros of a block that never got its data", cut_after(std::string(512, '\0')),
       "Line 13: Torn write (incomplete last line)", 12, 13},
      {"torn after blank lines", cut_after("\n\n{\"seq\":13"), "Line 15: Torn write (incomplete last line)", 12,
       15},
      {"metadata one record behind the torn log",
       [](std::string& log, json& m) {
         m["last_seq"] = 11;
         m["last_hash"] = json::parse(split_lines(log)[10])["hash"];
         log += "{\"seq\":13";
       },
       "Line 13: Torn write (incomplete last line)", 12, 13},
      {"torn bytes that end in a line feed are not at the end of a write",
       cut_after("{\"seq\":13,\"ha\n"), "Line 13: Invalid JSON", 12, std::nullopt},
      {"trailing white space without a line feed is blank", cut_after("  \t"), "Chain intact", 12, std::nullopt},
      {"last record without its line feed is whole",
       [](std::string& log, json&) { log.pop_back(); }, "Chain intact", 12, std::nullopt},
      {"a truncation outranks the torn tail",
       [](std::string& log, json&) {
         // Record 12 is lost and a fragment follows: the truncation message wins and torn_line
         // stays empty.
         auto lines = split_lines(log);
         lines.pop_back();
         log = join_lines(lines) + "{\"seq\":12";
       },
       "TRUNCATION DETECTED: 1 entries missing (expected seq 12, found 11)", 11, std::nullopt},
  };

  append_records(12);
  const std::string pristine_log = log_text();
  const json pristine_meta = meta();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = pristine_log;
    json m = pristine_meta;
    c.damage(text, m);
    overwrite(log_path, text);
    overwrite(meta_path, m.dump());
    const VerifyResult got = verify();
    // Only "Chain intact" counts as success in this table.
    expect_result(got, c.message, c.entries, c.message == "Chain intact");
    EXPECT_EQ(got.torn_line, c.torn_line);
    EXPECT_EQ(log_text(), text) << "verification never writes the log";
    EXPECT_EQ(meta(), m);
  }
}

TEST_F(AuditLogTest, ResumesTheChainFromTheLogOrTheMetadata) {
  struct Case {
    std::string_view name;
    std::string trailer;  // appended to the log of 3 records before resuming
    bool empty_log;
    std::uint64_t want_seq;
    bool want_last_line_hash;
  };
  const Case cases[] = {
      {"last line", "", false, 3, true},
      {"trailing blank lines", "\n  \n\n", false, 3, true},
      {"unreadable last line falls back to the metadata", "{not json\n", false, 3, true},
      {"torn last line is passed over", "{\"seq\":4,\"ha", false, 3, true},
      {"empty log starts from genesis despite metadata", "", true, 0, false},
  };
  // Every case but the emptied log resumes at seq 3 with the third record's hash: from the last
  // whole line, or from the metadata when that line cannot be read. The emptied log starts from
  // genesis although the metadata still says 3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_path);
    append_records(3);
    // Taken before the trailer is added: the hash both sources should yield.
    const std::string last_hash = json::parse(split_lines(log_text()).back())["hash"];
    if (c.empty_log) {
      overwrite(log_path, "");
    } else {
      overwrite(log_path, log_text() + c.trailer);
    }
    AuditLog log(log_path, root, clock);
    EXPECT_EQ(log.last_seq(), c.want_seq);
    EXPECT_EQ(log.last_hash(), c.want_last_line_hash ? last_hash : ZEROS);
  }
}

TEST_F(AuditLogTest, RecordAfterOneWithoutItsLineFeedStartsALineOfItsOwn) {
  append_records(3);
  std::string text = log_text();
  // Dropping the final line feed leaves record 3 unterminated; the next append must start a new
  // line for the four records to verify.
  text.pop_back();
  overwrite(log_path, text);
  append_records(1);
  const auto lines = split_lines(log_text());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(json::parse(lines[3])["seq"], 4);
  expect_result(verify(), "Chain intact", 4, true);
}

TEST_F(AuditLogTest, RecordAfterAWriteCutShortStartsALineOfItsOwn) {
  AuditLog log(log_path, root, clock);
  log.append(decision_record(1));
  // A file size limit cuts the next write short, as a full disk does.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Ignoring SIGXFSZ keeps the process alive past the limit, so the write returns short instead.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = old;
  // Room for only 10 more bytes, so record 2 is cut after 10.
  tight.rlim_cur = fs::file_size(log_path) + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  log.append(decision_record(2));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  log.append(decision_record(3));

  const auto lines = split_lines(log_text());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].size(), 10u) << "the cut write's bytes";
  // seq 3 after the cut record shows the chain counted record 2 even though its bytes were lost.
  EXPECT_EQ(json::parse(lines[2])["seq"], 3) << "not glued to the cut bytes";
  // Record 2's line is invalid JSON, so only record 1 verifies.
  expect_result(verify(), "Line 2: Invalid JSON", 1, false);
}

TEST_F(AuditLogTest, ResumeAfterTheLogChangedUnderTheAppender) {
  AuditLog log(log_path, root, clock);
  log.append(decision_record(1));
  log.append(decision_record(2));
  const std::string first_line = split_lines(log_text()).at(0);
  overwrite(log_path, first_line + "\n{\"torn");
  // resume rereads the file: a torn second line leaves record 1 as the last, and an emptied file
  // goes back to seq 0 and ZEROS.
  log.resume();
  EXPECT_EQ(log.last_seq(), 1u);
  EXPECT_EQ(log.last_hash(), json::parse(first_line)["hash"]);
  overwrite(log_path, "");
  log.resume();
  EXPECT_EQ(log.last_seq(), 0u);
  EXPECT_EQ(log.last_hash(), ZEROS);
}

TEST_F(AuditLogTest, LastLineWinsOverTheMetadata) {
  append_records(3);
  json m = meta();
  // The metadata disagrees on both seq and hash; the appender follows the log's last line, so the
  // next record is seq 4 and the chain verifies.
  m["last_seq"] = 40;
  m["last_hash"] = std::string(64, 'e');
  overwrite(meta_path, m.dump());
  AuditLog log(log_path, root, clock);
  EXPECT_EQ(log.last_seq(), 3u);
  log.append({{"type", "startup"}});
  expect_result(verify(), "Chain intact", 4, true);
}

TEST_F(AuditLogTest, ResumedChainContinuesAcrossRestarts) {
  append_records(3);
  // Two appender lifetimes in a row: seq runs on to 5 instead of starting over.
  append_records(2);
  const auto lines = split_lines(log_text());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(json::parse(lines[4])["seq"], 5);
  expect_result(verify(), "Chain intact", 5, true);
}

TEST_F(AuditLogTest, MetadataIsReplacedNotRewrittenInPlace) {
  append_records(1);
  // A hard link keeps the old file reachable: a rewrite in place would change it too,
  // a replacement by rename leaves it as it was.
  const fs::path old_link = dir.path() / "old_meta.json";
  fs::create_hard_link(meta_path, old_link);
  const std::string before = *read_file(old_link);
  append_records(1);
  EXPECT_EQ(*read_file(old_link), before);
  EXPECT_EQ(meta()["last_seq"], 2);
  // The replacement leaves no temporary file behind.
  EXPECT_FALSE(fs::exists(meta_path.string() + ".tmp"));
}

TEST_F(AuditLogTest, FailedAppendsAreLoggedAtMostOnceAMinute) {
  std::ostringstream captured;
  // Log output goes to captured so the error lines can be counted.
  log::init_logging(&captured);
  fs::create_directories(log_path);  // a directory cannot be opened for writing
  {
    AuditLog log(log_path, root, clock);
    // Failures at 0, 10 and 20 s: the first is reported, and the next two fall within the minute
    // and are only counted.
    for (int i = 0; i < 3; ++i) {
      log.append({{"type", "alert"}});
      clock.advance(10s);
    }
    clock.advance(31s);  // 61 s after the first failure
    log.append({{"type", "alert"}});
    // The chain still advances so that the lost records show as a gap.
    EXPECT_EQ(log.last_seq(), 4u);
  }
  // Logging goes back to its default sink before the captured lines are checked.
  log::init_logging(nullptr);
  const auto lines = split_lines(log::strip_ansi(captured.str()));
  // Two lines: the report for seq 1 and one for seq 4 that mentions the 2 held back.
  ASSERT_EQ(lines.size(), 2u) << captured.str();
  EXPECT_NE(lines[0].find("ERROR Audit record seq=1 lost: cannot open " + log_path.string() + ": Is a directory"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("ERROR Audit record seq=4 lost: cannot open"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("(2 more lost since the last report)"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace quellis
