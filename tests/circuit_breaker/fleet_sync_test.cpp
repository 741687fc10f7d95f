/*
 * Tests the fleet-sync layer, which writes one JSON block record per address into a shared
 * directory. The free functions `fleet_file_name` and `fleet_file_content` are checked on their
 * own. `FleetSync::prepare` is checked for resolving and creating the directory once, before any
 * `publish` call. A failed `prepare` leaves the object disabled, and later `publish` calls then do
 * nothing. Log lines from the circuit-breaker logger are captured so each test can assert exactly
 * what was reported.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "circuit_breaker/fleet_sync.hpp"
#include "common/fs.hpp"
#include "common/time_text.hpp"
#include "firewall/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quellis {
namespace {

namespace fs = std::filesystem;

// Dereferences the parse result unchecked, so it must only be given well-formed timestamp
// literals.
TimePoint at(std::string_view text) { return *parse_rfc3339(text); }

// Sorting makes the comparison independent of the order in which the filesystem yields entries.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FleetFile, NameAndContentForEachKindOfAddress) {
  struct Case {
    std::string_view address, file_name, ip_member;
  };
  // Each ':' and '/' becomes '_', so a double colon followed by a prefix length turns into three
  // underscores in a row.
  const Case cases[] = {
      {"203.0.113.9", "203.0.113.9.json", R"("ip": "203.0.113.9")"},
      {"2001:db8::1", "2001_db8__1.json", R"("ip": "2001:db8::1")"},
      {"10.0.0.0/8", "10.0.0.0_8.json", R"("ip": "10.0.0.0/8")"},
      {"2001:db8::/32", "2001_db8___32.json", R"("ip": "2001:db8::/32")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(fleet_file_name(c.address), c.file_name);
    const auto content =
        fleet_file_content(c.address, "web-1", REASON_COOLING_ELAPSED, at("2025-03-01T14:02:07.5Z"));
    ASSERT_TRUE(content);
    // Members appear in sorted key order with two-space indent and no trailing newline. Half a
    // second is written as ".500" with an explicit "+00:00" offset, so the timestamp always
    // carries millisecond precision.
    EXPECT_EQ(*content, "{\n"
                        "  \"host\": \"web-1\",\n"
                        "  " + std::string(c.ip_member) + ",\n"
                        "  \"permanent\": true,\n"
                        "  \"rule\": \"cooling_elapsed\",\n"
                        "  \"timestamp\": \"2025-03-01T14:02:07.500+00:00\",\n"
                        "  \"ttl\": -1\n"
                        "}");
  }
}

TEST(FleetFile, NoAddressTextLeavesTheDirectory) {
  // Only the absence of '/' is checked, which is enough to keep each result a single path
  // component inside the fleet directory.
  for (const std::string_view address : {"../../etc/passwd", "/etc/cron.d/x", "a/../../b"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(fleet_file_name(address).find('/'), std::string::npos);
  }
}

TEST(FleetFile, InvalidUtf8IsAReportedFailureNotAnException) {
  std::string error;
  // The 0xFF byte in the host name cannot be encoded as JSON text, so the function must return an
  // empty result and fill `error` instead of throwing.
  EXPECT_FALSE(fleet_file_content("192.0.2.1", "bad\xff", REASON_MULTI_HOST, TimePoint{}, &error));
  EXPECT_FALSE(error.empty());
}

class FleetSyncTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  Root root{dir.path()};
  // Captures only the circuit-breaker logger, so log lines from other components do not disturb
  // the exact comparisons.
  test::LogCapture logs{{"quellis::circuit_breaker"}};
};

TEST_F(FleetSyncTest, DefaultDirectoryIsCreatedUnderTheRoot) {
  // With no directory given, the path is resolved under the test root instead of the real
  // filesystem, and it is created during `prepare`.
  const FleetSync fleet = FleetSync::prepare(root, std::nullopt, "web-1");
  const fs::path want = dir.path() / "var/lib/quellis/fleet";
  EXPECT_TRUE(fleet.enabled());
  EXPECT_EQ(fleet.directory(), want);
  EXPECT_TRUE(fs::is_directory(want));
  EXPECT_EQ(logs.take(), std::vector<std::string>{"INFO Fleet sync enabled: " + want.string()});
}

TEST_F(FleetSyncTest, PublishReplacesTheFileAtomicallyAndLeavesNoTemporary) {
  const fs::path target = dir.path() / "shared";
  const FleetSync fleet = FleetSync::prepare(root, target.string(), "web-1");
  // Discards the INFO line from `prepare` so that only the publish messages are compared below.
  logs.take();
  fleet.publish("2001:db8::1", REASON_MULTI_HOST, at("2025-03-01T14:00:00Z"));
  fleet.publish("2001:db8::1", REASON_ADMIN_OVERRIDE, at("2025-03-01T15:00:00.25Z"));
  // Exactly one entry after two writes shows the second write replaced the file and no temporary
  // file was left beside it.
  EXPECT_EQ(names_in(target), std::vector<std::string>{"2001_db8__1.json"});
  const auto text = read_file(target / "2001_db8__1.json");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("rule": "admin_override")"), std::string::npos);
  EXPECT_NE(text->find(R"("timestamp": "2025-03-01T15:00:00.250+00:00")"), std::string::npos);
  // The published file must be readable by other users, presumably so other hosts or readers of
  // the shared directory can see it.
  EXPECT_EQ(fs::status(target / "2001_db8__1.json").permissions() & fs::perms::others_read,
            fs::perms::others_read);
  EXPECT_EQ(logs.take(), (std::vector<std::string>{"DEBUG Fleet: published block for 2001:db8::1",
                                                   "DEBUG Fleet: published block for 2001:db8::1"}));
}

TEST_F(FleetSyncTest, ADirectoryThatCannotBeCreatedDisablesPublishingForGood) {
  // A regular file occupies the parent path, so creating the directory below it must fail.
  dir.write("blocker", "a file where the directory should go");
  const fs::path target = dir.path() / "blocker/fleet";
  const FleetSync fleet = FleetSync::prepare(root, target.string(), "web-1");
  EXPECT_FALSE(fleet.enabled());
  EXPECT_EQ(logs.take(), std::vector<std::string>{"WARN Fleet sync directory creation failed"});
  fleet.publish("192.0.2.1", REASON_MULTI_HOST, TimePoint{});
  // Once disabled, `publish` neither logs nor writes, and it does not retry creating the
  // directory.
  EXPECT_EQ(logs.take(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace quellis
