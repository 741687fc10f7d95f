/*
 * Tests the reading of a fleet directory that holds one JSON file per address, named after it.
 * import_fleet judges every entry in one pass into a FleetRecord or a counted SkipReason.
 * FleetScanner gives the same verdicts over repeated passes while remembering each file's
 * metadata, so a file whose metadata is unchanged is judged again from memory without being
 * opened. Reads per pass are bounded by max_entries and listed entries by max_listed; either limit
 * leaves the result incomplete, and memory is bounded by max_remembered_bytes. The scanner tests
 * change files in place, by rename and by symlink, and check that any change forces a new read.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "circuit_breaker/fleet_import.hpp"
#include "circuit_breaker/fleet_sync.hpp"
#include "common/time_text.hpp"
#include "support/temp_dir.hpp"

namespace quellis {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The fixed present for every verdict; ages and the clock-skew window are measured from it.
const TimePoint NOW = *parse_rfc3339("2025-03-01T12:00:00Z");

// The six members a valid file must have, no more. By default it is stamped just under an hour
// before NOW by another host.
json fleet_doc(std::string_view ip, std::string_view host = "web-2",
               std::string_view timestamp = "2025-03-01T11:00:00.125+00:00") {
  return {{"host", host},       {"ip", ip},           {"permanent", true},
          {"rule", "multi_host"}, {"timestamp", timestamp}, {"ttl", -1}};
}

// Takes the document by value, so each case edits its own copy.
json edited(json doc, auto change) {
  change(doc);
  return doc;
}

enum class Kind { File, Symlink, Directory };

TEST(FleetImport, EveryFileIsCheckedAsHostileInput) {
  struct Case {
    std::string_view name;
    std::string file_name;
    std::string content;
    Kind kind = Kind::File;
    std::optional<SkipReason> skipped;  // none: imported
  };
  // Trailing spaces keep the JSON valid, so the two cases below differ only in length: 4096 bytes
  // are read and 4097 are refused.
  const std::string big = fleet_doc("192.0.2.9").dump() + std::string(4096, ' ');
  // A symlink is refused even when its target is valid. Only the canonical spelling of an address
  // or network is accepted: no host bits, no leading zero, no /0 or full-length prefix, no
  // upper-case hex. A stamp ten minutes ahead is refused while four minutes ahead is within the
  // skew. Exactly the default maximum age of 24 hours is accepted, and one second more is not.
  const Case cases[] = {
      {"valid IPv4", "192.0.2.1.json", fleet_doc("192.0.2.1").dump(2), Kind::File, std::nullopt},
      {"valid IPv6", "2001_db8__1.json", fleet_doc("2001:db8::1").dump(2), Kind::File, std::nullopt},
      {"exactly the size limit", "192.0.2.9.json", big.substr(0, 4096), Kind::File, std::nullopt},
      {"one byte over the limit", "192.0.2.9.json", big.substr(0, 4097), Kind::File, SkipReason::TooLarge},
      {"symlink to a valid file", "192.0.2.1.json", fleet_doc("192.0.2.1").dump(), Kind::Symlink,
       SkipReason::NotRegular},
      {"directory", "192.0.2.1.json", "", Kind::Directory, SkipReason::NotRegular},
      {"not a fleet name", "notes.txt", fleet_doc("192.0.2.1").dump(), Kind::File, SkipReason::BadName},
      {"temporary of a writer", ".192.0.2.1.json.Ab12Cd", fleet_doc("192.0.2.1").dump(), Kind::File,
       SkipReason::BadName},
      {"malformed JSON", "192.0.2.1.json", R"({"host": "web-2", "ip": )", Kind::File,
       SkipReason::MalformedJson},
      {"not an object", "192.0.2.1.json", R"(["192.0.2.1"])", Kind::File, SkipReason::WrongMembers},
      {"extra member", "192.0.2.1.json",
       edited(fleet_doc("192.0.2.1"), [](json& d) { d["note"] = "x"; }).dump(), Kind::File,
       SkipReason::WrongMembers},
      {"missing member", "192.0.2.1.json",
       edited(fleet_doc("192.0.2.1"), [](json& d) { d.erase("rule"); }).dump(), Kind::File,
       SkipReason::WrongMembers},
      {"ttl of the wrong type", "192.0.2.1.json",
       edited(fleet_doc("192.0.2.1"), [](json& d) { d["ttl"] = "-1"; }).dump(), Kind::File,
       SkipReason::WrongMembers},
      {"not permanent", "192.0.2.1.json",
       edited(fleet_doc("192.0.2.1"), [](json& d) { d["permanent"] = false; }).dump(), Kind::File,
       SkipReason::WrongMembers},
      {"host not a string", "192.0.2.1.json",
       edited(fleet_doc("192.0.2.1"), [](json& d) { d["host"] = 7; }).dump(), Kind::File,
       SkipReason::WrongMembers},
      // Networks are read; whether one is narrow enough is the importing host's decision.
      {"IPv4 network", "10.0.0.0_8.json", fleet_doc("10.0.0.0/8").dump(), Kind::File, std::nullopt},
      {"IPv6 network", "2001_db8_1___48.json", fleet_doc("2001:db8:1::/48").dump(), Kind::File,
       std::nullopt},
      {"network with host bits", "2001_db8__1_48.json", fleet_doc("2001:db8::1/48").dump(), Kind::File,
       SkipReason::InvalidIp},
      {"prefix with a leading zero", "2001_db8___048.json", fleet_doc("2001:db8::/048").dump(),
       Kind::File, SkipReason::InvalidIp},
      {"prefix of zero", "____0.json", fleet_doc("::/0").dump(), Kind::File, SkipReason::InvalidIp},
      {"full-length prefix", "192.0.2.1_32.json", fleet_doc("192.0.2.1/32").dump(), Kind::File,
       SkipReason::InvalidIp},
      {"not an address", "1.2.3.json", fleet_doc("1.2.3").dump(), Kind::File, SkipReason::InvalidIp},
      {"second spelling of an address", "2001_DB8__1.json", fleet_doc("2001:DB8::1").dump(), Kind::File,
       SkipReason::InvalidIp},
      {"ip differs from the name", "192.0.2.1.json", fleet_doc("192.0.2.2").dump(), Kind::File,
       SkipReason::IpMismatch},
      {"timestamp not RFC 3339", "192.0.2.1.json",
       fleet_doc("192.0.2.1", "web-2", "yesterday").dump(), Kind::File, SkipReason::BadTimestamp},
      {"timestamp in the future", "192.0.2.1.json",
       fleet_doc("192.0.2.1", "web-2", "2025-03-01T12:10:00+00:00").dump(), Kind::File,
       SkipReason::BadTimestamp},
      {"within the clock skew", "192.0.2.1.json",
       fleet_doc("192.0.2.1", "web-2", "2025-03-01T12:04:00+00:00").dump(), Kind::File, std::nullopt},
      {"exactly the maximum age", "192.0.2.1.json",
       fleet_doc("192.0.2.1", "web-2", "2025-02-28T12:00:00+00:00").dump(), Kind::File, std::nullopt},
      {"older than the maximum age", "192.0.2.1.json",
       fleet_doc("192.0.2.1", "web-2", "2025-02-28T11:59:59+00:00").dump(), Kind::File,
       SkipReason::TooOld},
      {"centuries old", "192.0.2.1.json",
       fleet_doc("192.0.2.1", "web-2", "1700-01-01T00:00:00+00:00").dump(), Kind::File,
       SkipReason::TooOld},
      {"our own host", "192.0.2.1.json", fleet_doc("192.0.2.1", "web-1").dump(), Kind::File,
       SkipReason::OwnHost},
      {"host forging a log line", "192.0.2.1.json",
       fleet_doc("192.0.2.1", "web-2\n2025-03-01 12:00:00 ERROR forged").dump(), Kind::File,
       SkipReason::BadHost},
      {"empty host", "192.0.2.1.json", fleet_doc("192.0.2.1", "").dump(), Kind::File,
       SkipReason::BadHost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path fleet = dir.path() / "fleet";
    fs::create_directories(fleet);
    // Builds the entry under test: a regular file, a symlink to a file outside the directory, or a
    // directory with a fleet name.
    switch (c.kind) {
      case Kind::File: dir.write("fleet/" + c.file_name, c.content); break;
      case Kind::Symlink:
        // dir.write returns the path it wrote, which becomes the link's target outside the fleet
        // directory.
        fs::create_symlink(dir.write("elsewhere.json", c.content), fleet / c.file_name);
        break;
      case Kind::Directory: fs::create_directories(fleet / c.file_name); break;
    }
    // Each case has a fresh directory with one entry; a skipped file still leaves the read
    // error-free and complete.
    const FleetImport got = import_fleet(fleet, NOW, "web-1", ImportSettings{});
    EXPECT_FALSE(got.error);
    EXPECT_TRUE(got.complete);
    if (c.skipped) {
      EXPECT_TRUE(got.records.empty());
      EXPECT_EQ(got.skipped_total(), 1u);
      // The summary is printed on failure to show which reason was counted instead.
      EXPECT_EQ(got.skipped_count(*c.skipped), 1u) << got.skip_summary();
    } else {
      ASSERT_EQ(got.records.size(), 1u) << got.skip_summary();
      const json doc = json::parse(c.content);
      // The record carries ip, host, rule and timestamp exactly as written.
      EXPECT_EQ(got.records[0], (FleetRecord{doc["ip"], doc["host"], doc["rule"], doc["timestamp"]}));
    }
  }
}

TEST(FleetImport, MaximumAgeComesFromTheSettings) {
  test::TempDir dir;
  // Stamped 90 minutes before NOW.
  dir.write("fleet/192.0.2.1.json", fleet_doc("192.0.2.1", "web-2", "2025-03-01T10:30:00Z").dump());
  // One hour refuses and two accept, while zero and negative maxima refuse. The largest int64
  // still accepts, so a huge setting must not wrap into a small window.
  const struct {
    std::int64_t hours;
    std::size_t records;
  } cases[] = {{1, 0}, {2, 1}, {0, 0}, {-1, 0}, {INT64_MAX, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hours);
    ImportSettings settings;
    settings.max_age_hours = c.hours;
    EXPECT_EQ(import_fleet(dir.path() / "fleet", NOW, "web-1", settings).records.size(), c.records);
  }
}

TEST(FleetImport, CountsEveryReasonAndSaysSoOnce) {
  test::TempDir dir;
  dir.write("fleet/192.0.2.1.json", fleet_doc("192.0.2.1").dump());
  dir.write("fleet/192.0.2.2.json", "{");
  // "[" is malformed too, so malformed_json counts two.
  dir.write("fleet/192.0.2.3.json", "[");
  dir.write("fleet/192.0.2.4.json", fleet_doc("192.0.2.4", "web-1").dump());
  dir.write("fleet/README", "x");
  const FleetImport got = import_fleet(dir.path() / "fleet", NOW, "web-1", ImportSettings{});
  EXPECT_EQ(got.records.size(), 1u);
  EXPECT_EQ(got.skipped_total(), 4u);
  // Only reasons that occurred are listed, each once with its count.
  EXPECT_EQ(got.skip_summary(), "bad_name=1, malformed_json=2, own_host=1");
}

TEST(FleetImport, AFloodedDirectoryIsReadOnlyUpToTheLimitAndMarkedIncomplete) {
  test::TempDir dir;
  for (int i = 1; i <= 5; ++i) {
    const std::string ip = "192.0.2." + std::to_string(i);
    dir.write("fleet/" + ip + ".json", fleet_doc(ip).dump());
  }
  ImportSettings settings;
  // Five files and three reads: two are counted OverLimit and the result is incomplete, so a
  // caller must not take the unread files as gone.
  settings.max_entries = 3;
  const FleetImport got = import_fleet(dir.path() / "fleet", NOW, "web-1", settings);
  EXPECT_EQ(got.records.size(), 3u);
  EXPECT_EQ(got.skipped_count(SkipReason::OverLimit), 2u);
  EXPECT_FALSE(got.complete);
}

TEST(FleetImport, AMissingDirectoryIsAnErrorAndIncomplete) {
  test::TempDir dir;
  const FleetImport got = import_fleet(dir.path() / "absent", NOW, "web-1", ImportSettings{});
  ASSERT_TRUE(got.error);
  // The error names the missing path.
  EXPECT_NE(got.error->find("absent"), std::string::npos);
  // A failed read is incomplete too, so nothing may be taken as gone.
  EXPECT_FALSE(got.complete);
}

// --- remembering files between passes -----------------------------------------------

std::vector<std::string> ips_of(const FleetImport& got) {
  std::vector<std::string> out;
  for (const FleetRecord& r : got.records) out.push_back(r.ip);
  return out;
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  // lstat describes a symlink itself, not its target.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Rewrites the file in place (same inode) and puts its mtime back, as a writer hiding a
// change would. Where the kernel keeps coarse timestamps the rewrite may fall in the tick
// of the last change: the mtime is put back until the ctime has moved on.
void rewrite_keeping_mtime(const fs::path& path, const std::string& content) {
  const struct stat before = stat_of(path);
  {
    // Truncating keeps the inode, unlike writing a new file and renaming it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  // Putting the old atime and mtime back also updates the ctime, which is the only sign of the
  // change left.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // On a coarse clock the ctime may not have moved yet; retry for up to five seconds until it
  // does.
  do {
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  } while (stat_of(path).st_ctim.tv_nsec == before.st_ctim.tv_nsec &&
           stat_of(path).st_ctim.tv_sec == before.st_ctim.tv_sec &&
           std::chrono::steady_clock::now() < deadline);
  const struct stat after = stat_of(path);
  // Same inode and same mtime: only the ctime can tell the scanner the file changed.
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST(FleetScanner, UnchangedFilesAreJudgedFromMemoryWithoutBeingOpened) {
  test::TempDir dir;
  const fs::path fleet = dir.path() / "fleet";
  dir.write("fleet/192.0.2.1.json", fleet_doc("192.0.2.1").dump(2));
  dir.write("fleet/192.0.2.2.json", "{ damaged");
  dir.write("fleet/192.0.2.3.json", fleet_doc("192.0.2.3", "web-2", "2025-02-01T00:00:00Z").dump());
  // Ten minutes ahead: beyond the clock skew now, acceptable once our clock catches up.
  dir.write("fleet/192.0.2.4.json", fleet_doc("192.0.2.4", "web-2", "2025-03-01T12:10:00Z").dump());
  dir.write("fleet/README", "x");
  fs::create_symlink(dir.write("elsewhere.json", fleet_doc("192.0.2.5").dump()), fleet / "192.0.2.5.json");
  dir.write("fleet/192.0.2.6.json", fleet_doc("192.0.2.6").dump() + std::string(5000, ' '));

  FleetScanner scanner;
  const FleetImport first = scanner.scan(fleet, NOW, "web-1", ImportSettings{});
  EXPECT_EQ(first.opened, 4u) << "the regular files of fleet names within the size limit";
  EXPECT_EQ(ips_of(first), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(first.skip_summary(),
            "bad_name=1, not_regular=1, too_large=1, malformed_json=1, bad_timestamp=1, too_old=1");
  // Six files are skipped: every one but 192.0.2.1.
  EXPECT_EQ(first.skipped_files.size(), 6u);
  EXPECT_TRUE(first.complete);

  struct Case {
    std::string_view name;
    TimePoint now;
    std::vector<std::string> ips;
    std::string summary;
    std::vector<SkippedFile> named;  // verdicts new since the pass before
  };
  // skipped_files names only verdicts new since the previous pass, while the summary counts every
  // skip each time. Six minutes on, .4 is four minutes ahead and accepted. Twenty-five hours on,
  // .1 and .4 are past the 24-hour maximum and newly named, joining .3.
  const Case cases[] = {
      {"the same directory again: nothing opened, nothing named again", NOW, {"192.0.2.1"},
       "bad_name=1, not_regular=1, too_large=1, malformed_json=1, bad_timestamp=1, too_old=1", {}},
      {"the clock moved on: the future file is now within the skew", NOW + std::chrono::minutes(6),
       {"192.0.2.1", "192.0.2.4"},
       "bad_name=1, not_regular=1, too_large=1, malformed_json=1, too_old=1", {}},
      {"a day later the valid files have grown stale", NOW + std::chrono::hours(25), {},
       "bad_name=1, not_regular=1, too_large=1, malformed_json=1, too_old=3",
       {{"192.0.2.1.json", SkipReason::TooOld}, {"192.0.2.4.json", SkipReason::TooOld}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FleetImport got = scanner.scan(fleet, c.now, "web-1", ImportSettings{});
    // No case opens a file: the remembered timestamps are judged again against the new time.
    EXPECT_EQ(got.opened, 0u);
    EXPECT_EQ(ips_of(got), c.ips);
    EXPECT_EQ(got.skip_summary(), c.summary);
    EXPECT_EQ(got.skipped_files, c.named);
    EXPECT_TRUE(got.complete);
  }
  // What a fresh read of the same directory finds at the same time: memory changes nothing.
  const TimePoint later = NOW + std::chrono::minutes(6);
  FleetScanner warm;
  // Warmed at NOW, when .4 was still refused as too far ahead.
  warm.scan(fleet, NOW, "web-1", ImportSettings{});
  const FleetImport remembered = warm.scan(fleet, later, "web-1", ImportSettings{});
  const FleetImport fresh = import_fleet(fleet, later, "web-1", ImportSettings{});
  EXPECT_EQ(remembered.records, fresh.records);
  EXPECT_EQ(remembered.skipped, fresh.skipped);
}

TEST(FleetScanner, AFileWhoseMetadataChangedInAnyWayIsReadAndValidatedAgain) {
  const std::string valid = fleet_doc("192.0.2.1", "web-2").dump(2);
  const std::string same_size = fleet_doc("192.0.2.1", "web-3").dump(2);
  // Same length, so a size check alone cannot notice the change of host.
  ASSERT_EQ(valid.size(), same_size.size());
  struct Case {
    std::string_view name;
    std::string before;
    std::function<void(const test::TempDir&, const fs::path&)> change;
    std::size_t opened;
    std::optional<std::string> host;  // of the record imported after the change
    std::optional<SkipReason> skipped;
  };
  const auto in_place = [](std::string content) {
    return [content](const test::TempDir&, const fs::path& file) { rewrite_keeping_mtime(file, content); };
  };
  // The first two changes keep the size. The first keeps the inode and mtime, so only the ctime
  // tells, and the second keeps the mtime under a new inode. A file grown past the limit or turned
  // into a symlink is refused from its metadata without being opened.
  const Case cases[] = {
      {"same size and mtime, in place: the ctime tells", valid, in_place(same_size), 1, "web-3", {}},
      {"same size and mtime, renamed into place: the inode tells", valid,
       [&](const test::TempDir& dir, const fs::path& file) {
         const fs::path tmp = dir.write("fleet/.192.0.2.1.json.tmp.x", same_size);
         const struct stat old = stat_of(file);
         const struct timespec times[2] = {old.st_atim, old.st_mtim};
         // Copying the old times onto the temporary file before the rename leaves the inode as the
         // only difference.
         ASSERT_EQ(::utimensat(AT_FDCWD, tmp.c_str(), times, 0), 0);
         fs::rename(tmp, file);
       },
       1, "web-3", {}},
      {"a failed file corrected", "{ damaged", in_place(valid + std::string(0, ' ')), 1, "web-2", {}},
      {"a valid file damaged with its size and mtime kept", valid, in_place(std::string(valid.size(), '{')), 1,
       std::nullopt, SkipReason::MalformedJson},
      {"grown over the size limit: refused without a read", valid,
       [](const test::TempDir&, const fs::path& file) { std::ofstream(file, std::ios::app) << std::string(5000, ' '); },
       0, std::nullopt, SkipReason::TooLarge},
      {"replaced by a symlink", valid,
       [](const test::TempDir& dir, const fs::path& file) {
         fs::remove(file);
         fs::create_symlink(dir.write("elsewhere.json", fleet_doc("192.0.2.1").dump()), file);
       },
       0, std::nullopt, SkipReason::NotRegular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = dir.write("fleet/192.0.2.1.json", c.before);
    FleetScanner scanner;
    // The first pass always opens the one file, whatever its content.
    ASSERT_EQ(scanner.scan(dir.path() / "fleet", NOW, "web-1", ImportSettings{}).opened, 1u);
    c.change(dir, file);
    const FleetImport got = scanner.scan(dir.path() / "fleet", NOW, "web-1", ImportSettings{});
    EXPECT_EQ(got.opened, c.opened);
    if (c.host) {
      ASSERT_EQ(got.records.size(), 1u) << got.skip_summary();
      EXPECT_EQ(got.records[0].host, *c.host);
    } else {
      EXPECT_TRUE(got.records.empty());
      EXPECT_EQ(got.skipped_files, (std::vector<SkippedFile>{{"192.0.2.1.json", *c.skipped}}));
    }
    // And unchanged again: remembered as read.
    EXPECT_EQ(scanner.scan(dir.path() / "fleet", NOW, "web-1", ImportSettings{}).opened, 0u);
  }
}

std::string ip_of(int i) { return "198.51.100." + std::to_string(i); }

void write_fleet_files(const test::TempDir& dir, int from, int to) {
  // Writes files for ip_of(from) up to ip_of(to - 1).
  for (int i = from; i < to; ++i) {
    dir.write("fleet/" + fleet_file_name(ip_of(i)), fleet_doc(ip_of(i)).dump());
  }
}

TEST(FleetScanner, ReadsOverTheBudgetWaitOldestFirstAndEveryFileIsReadWithinTheBound) {
  test::TempDir dir;
  const fs::path fleet = dir.path() / "fleet";
  write_fleet_files(dir, 100, 125);  // 25 files, 10 reads per pass: ceil(25 / 10) = 3 passes
  ImportSettings settings;
  settings.max_entries = 10;
  FleetScanner scanner;

  const FleetImport first = scanner.scan(fleet, NOW, "web-1", settings);
  EXPECT_EQ(first.opened, 10u);
  EXPECT_EQ(first.records.size(), 10u);
  // 25 files and 10 reads: 15 wait as OverLimit.
  EXPECT_EQ(first.skipped_count(SkipReason::OverLimit), 15u);
  EXPECT_FALSE(first.complete);

  // A writer adds files whose names come first; they wait behind the older ones.
  write_fleet_files(dir, 1, 9);
  const std::vector<std::string> first_ips = ips_of(first);
  std::set<std::string> imported(first_ips.begin(), first_ips.end());
  std::vector<std::size_t> opened;
  // The files just written, "198.51.100.1.json" to ".8.json", sort before "198.51.100.100.json"
  // because '.' sorts before '0'. They are still read after the 15 older files that were waiting.
  for (int pass = 2; pass <= 3; ++pass) {
    const FleetImport got = scanner.scan(fleet, NOW, "web-1", settings);
    opened.push_back(got.opened);
    for (const std::string& ip : ips_of(got)) imported.insert(ip);
    EXPECT_TRUE(std::is_sorted(got.records.begin(), got.records.end(),
                               [](const FleetRecord& a, const FleetRecord& b) {
                                 return fleet_file_name(a.ip) < fleet_file_name(b.ip);
                               }));
  }
  // Passes 2 and 3 read ten each: the 15 older files left, then 5 of the new ones.
  EXPECT_EQ(opened, (std::vector<std::size_t>{10, 10}));
  for (int i = 100; i < 125; ++i) {
    EXPECT_TRUE(imported.contains(ip_of(i))) << ip_of(i) << " not read within 3 passes";
  }
  const FleetImport fourth = scanner.scan(fleet, NOW, "web-1", settings);
  EXPECT_EQ(fourth.opened, 3u);
  // 25 + 8 records: the three files still unread are opened now, so the read is complete.
  EXPECT_EQ(fourth.records.size(), 33u);
  EXPECT_TRUE(fourth.complete);
  EXPECT_EQ(scanner.scan(fleet, NOW, "web-1", settings).opened, 0u);
}

TEST(FleetScanner, ADirectoryOverTheListingLimitIsLookedAtAWindowAtATime) {
  test::TempDir dir;
  const fs::path fleet = dir.path() / "fleet";
  write_fleet_files(dir, 100, 110);  // 10 entries, 4 per pass: every one within 3 passes
  ImportSettings settings;
  settings.max_listed = 4;
  FleetScanner scanner;
  std::set<std::string> seen;
  for (int pass = 1; pass <= 3; ++pass) {
    const FleetImport got = scanner.scan(fleet, NOW, "web-1", settings);
    // Each pass lists a window of four of the ten entries, and the other six count as OverLimit.
    EXPECT_EQ(got.records.size(), 4u);
    EXPECT_EQ(got.skipped_count(SkipReason::OverLimit), 6u);
    // Incomplete even though each window is read in full, since the listing stopped short.
    EXPECT_FALSE(got.complete);
    for (const std::string& ip : ips_of(got)) seen.insert(ip);
  }
  // Three windows of four cover all ten entries.
  EXPECT_EQ(seen.size(), 10u);
  // Remembered entries never exceed the directory's ten.
  EXPECT_LE(scanner.remembered(), 10u);
  // Files outside a pass's window are present, not gone: remembered, never opened again.
  for (int pass = 4; pass <= 6; ++pass) {
    const FleetImport got = scanner.scan(fleet, NOW, "web-1", settings);
    EXPECT_EQ(got.records.size(), 4u);
    EXPECT_EQ(got.opened, 0u) << "pass " << pass;
  }
  EXPECT_EQ(scanner.remembered(), 10u);
}

TEST(FleetScanner, MemoryIsBoundedAndFilesGoneAreForgotten) {
  test::TempDir dir;
  const fs::path fleet = dir.path() / "fleet";
  write_fleet_files(dir, 100, 110);
  FleetScanner scanner;
  // Ten valid files, all read and remembered.
  ASSERT_EQ(scanner.scan(fleet, NOW, "web-1", ImportSettings{}).records.size(), 10u);
  EXPECT_EQ(scanner.remembered(), 10u);

  for (int i = 100; i < 104; ++i) fs::remove(fleet / fleet_file_name(ip_of(i)));
  dir.write("fleet/notes", "x");
  const FleetImport got = scanner.scan(fleet, NOW, "web-1", ImportSettings{});
  EXPECT_EQ(got.records.size(), 6u);
  // The six survivors are unchanged and the new bad name needs no read, so nothing is opened.
  EXPECT_EQ(got.opened, 0u);
  EXPECT_TRUE(got.complete);
  // The four removed files are forgotten.
  EXPECT_EQ(scanner.remembered(), 7u) << "six files and the bad name";

  // A budget for about three files: the rest are read at every pass, judged the same.
  ImportSettings tight;
  tight.max_remembered_bytes = 3 * 300;
  FleetScanner small;
  for (int pass = 1; pass <= 2; ++pass) {
    const FleetImport again = small.scan(fleet, NOW, "web-1", tight);
    // A tight memory budget changes only what is opened, never the verdicts.
    EXPECT_EQ(again.records, got.records);
    EXPECT_LE(small.remembered_bytes(), tight.max_remembered_bytes);
    // On the second pass every remembered entry except the bad name's spares one read: with m
    // entries remembered, 6 - (m - 1) files are opened.
    EXPECT_EQ(again.opened, pass == 1 ? 6u : 6u - (small.remembered() - 1));
  }
  EXPECT_GE(small.remembered(), 2u);
}

}  // namespace
}  // namespace quellis
