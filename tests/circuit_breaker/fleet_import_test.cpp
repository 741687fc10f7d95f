#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "circuit_breaker/fleet_import.hpp"
#include "common/time_text.hpp"
#include "support/temp_dir.hpp"

namespace quellis {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const TimePoint NOW = *parse_rfc3339("2025-03-01T12:00:00Z");

json fleet_doc(std::string_view ip, std::string_view host = "web-2",
               std::string_view timestamp = "2025-03-01T11:00:00.125+00:00") {
  return {{"host", host},       {"ip", ip},           {"permanent", true},
          {"rule", "multi_host"}, {"timestamp", timestamp}, {"ttl", -1}};
}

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
  const std::string big = fleet_doc("192.0.2.9").dump() + std::string(4096, ' ');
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
    switch (c.kind) {
      case Kind::File: dir.write("fleet/" + c.file_name, c.content); break;
      case Kind::Symlink:
        fs::create_symlink(dir.write("elsewhere.json", c.content), fleet / c.file_name);
        break;
      case Kind::Directory: fs::create_directories(fleet / c.file_name); break;
    }
    const FleetImport got = import_fleet(fleet, NOW, "web-1", ImportSettings{});
    EXPECT_FALSE(got.error);
    EXPECT_TRUE(got.complete);
    if (c.skipped) {
      EXPECT_TRUE(got.records.empty());
      EXPECT_EQ(got.skipped_total(), 1u);
      EXPECT_EQ(got.skipped_count(*c.skipped), 1u) << got.skip_summary();
    } else {
      ASSERT_EQ(got.records.size(), 1u) << got.skip_summary();
      const json doc = json::parse(c.content);
      EXPECT_EQ(got.records[0], (FleetRecord{doc["ip"], doc["host"], doc["rule"], doc["timestamp"]}));
    }
  }
}

TEST(FleetImport, MaximumAgeComesFromTheSettings) {
  test::TempDir dir;
  dir.write("fleet/192.0.2.1.json", fleet_doc("192.0.2.1", "web-2", "2025-03-01T10:30:00Z").dump());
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
  dir.write("fleet/192.0.2.3.json", "[");
  dir.write("fleet/192.0.2.4.json", fleet_doc("192.0.2.4", "web-1").dump());
  dir.write("fleet/README", "x");
  const FleetImport got = import_fleet(dir.path() / "fleet", NOW, "web-1", ImportSettings{});
  EXPECT_EQ(got.records.size(), 1u);
  EXPECT_EQ(got.skipped_total(), 4u);
  EXPECT_EQ(got.skip_summary(), "bad_name=1, malformed_json=2, own_host=1");
}

TEST(FleetImport, AFloodedDirectoryIsReadOnlyUpToTheLimitAndMarkedIncomplete) {
  test::TempDir dir;
  for (int i = 1; i <= 5; ++i) {
    const std::string ip = "192.0.2." + std::to_string(i);
    dir.write("fleet/" + ip + ".json", fleet_doc(ip).dump());
  }
  ImportSettings settings;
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
  EXPECT_NE(got.error->find("absent"), std::string::npos);
  EXPECT_FALSE(got.complete);
}

}  // namespace
}  // namespace quellis
