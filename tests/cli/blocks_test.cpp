/*
 * Tests the `blocks` CLI command in its two modes. Unprivileged callers read a cached JSON record
 * of blocks. Privileged callers list the two nftables sets through the recording runner and ignore
 * the cache. The fixture writes a configuration naming the nftables backend and an audit log, and
 * each `run` builds a new `CommandContext` with the chosen privilege. Exit code 0 means output was
 * produced, 1 a reported failure on stderr, and 2 a usage error. The tests check that malformed
 * cached values degrade to placeholders or zero, while an unreadable cache or a failed firewall
 * query gives no number at all.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cli/handlers.hpp"
#include "common/report.hpp"
#include "common/time_text.hpp"
#include "firewall/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quellis::cli {
namespace {

using R = RecordingCommandRunner;
using ::testing::IsEmpty;

const std::string SEP(SEPARATOR);
// Exact argument vectors the runner must see for the v4 and v6 set listings; `expect` pairs each
// one with a canned reply.
const std::vector<std::string> LIST_V4 = {"/usr/sbin/nft", "-j", "list", "set", "inet", "filter", "QUELLIS_v4"};
const std::vector<std::string> LIST_V6 = {"/usr/sbin/nft", "-j", "list", "set", "inet", "filter", "QUELLIS_v6"};
// Holds one bare address element and one prefix element with a timeout and an expiry, so both
// element shapes are parsed.
const std::string V4_SET =
    R"({"nftables": [{"set": {"name": "QUELLIS_v4", "elem": ["198.51.100.4", )"
    R"({"elem": {"val": {"prefix": {"addr": "198.51.100.0", "len": 24}}, "timeout": 60, "expires": 5}}]}}]})";
const std::string V6_SET = R"({"nftables": [{"set": {"name": "QUELLIS_v6", "elem": ["2001:db8::1"]}}]})";

class BlocksCommandTest : public ::testing::Test {
 protected:
  BlocksCommandTest() {
    // The audit path points into the temporary directory, so rule lookups read the test's audit
    // log.
    dir.write("etc/quellis/config.yaml", "actuator:\n  backend: nftables\n  chain: QUELLIS\naudit:\n  path: " +
                                             (dir.path() / "audit.log").string() + "\n");
  }

  // Returns the exit code. A failed `Result` is reported as a test failure and mapped to -1.
  int run(bool list, bool count, bool is_root) {
    out.str("");
    err.str("");
    CommandContext ctx{root, runner, clock, out, err, is_root};
    const auto status = cmd_blocks(BlocksArgs{std::nullopt, list, count}, ctx);
    EXPECT_TRUE(status.has_value()) << status.error().message;
    return status.value_or(-1);
  }

  void write_cache(std::string_view text) { dir.write("var/lib/quellis/blocks.json", text); }

  test::TempDir dir;
  Root root{dir.path()};
  FakeClock clock{*parse_rfc3339("2025-03-02T13:30:00Z")};
  R runner;
  std::ostringstream out;
  std::ostringstream err;
  test::LogCapture logs;
};

// "count" says 2 while three entries are listed. The middle entry has a non-string ip, which
// exercises the per-field "?" fallback.
const char* const CACHE = R"({
  "blocks": [
    {"expires": "2025-03-02T15:00:00+01:00", "ip": "203.0.113.7"},
    {"ip": 5},
    {"expires": "2025-03-02T16:00:00.5+01:00", "ip": "2001:db8::1"}
  ],
  "count": 2,
  "updated": "2025-03-02T13:30:00+00:00"
})";

TEST_F(BlocksCommandTest, UnprivilegedUsersReadTheCache) {
  write_cache(CACHE);
  // The rule comes from the latest decision in the audit log, the level from the ledger: a
  // second offence within a day is the 6-hour level.
  dir.write("audit.log", R"({"type":"decision","ip":"203.0.113.7","rule":"old_rule"})" "\n"
                         R"({"type":"alert","ip":"203.0.113.7","rule":"not_a_block"})" "\n"
                         R"({"type":"decision","ip":"203.0.113.7","rule":"ssh_bruteforce"})" "\n");
  // Two ledger entries half an hour apart, the later one half an hour before the fake clock, so
  // both fall within one day.
  dir.write("var/lib/quellis/escalation.json", R"({"203.0.113.7":[1740918600,1740920400]})");
  EXPECT_EQ(run(true, false, false), 0);
  // Total comes from the cached "count" member, not from the number of entries. Expiry offsets are
  // applied before subtracting: 15:00 at +01:00 is 14:00 UTC, half an hour after the clock's 13:30
  // UTC, hence "30m 0s". In the longer case the leftover half second is not shown.
  EXPECT_EQ(out.str(), SEP + "\n  Quellis v3.9.8 - Blocked IPs (cached)\n" + SEP +
                           "\n"
                           "  Backend: nftables/QUELLIS\n"
                           "  Total blocked: 2\n"
                           "  Last updated: 2025-03-02T13:30:00+00:00\n"
                           "\n"
                           "    203.0.113.7 (expires: 2025-03-02T15:00:00+01:00; 30m 0s left; rule: ssh_bruteforce; "
                           "level: 6 hours)\n"
                           "    ? (expires: ?; ?; rule: ?; level: ?)\n"
                           "    2001:db8::1 (expires: 2025-03-02T16:00:00.5+01:00; 1h 30m left; rule: ?; level: ?)\n"
                           "\n"
                           "  ℹ️  Run with sudo for live nftables query.\n" +
                           SEP + "\n");
  EXPECT_THAT(err.str(), IsEmpty());
  // The unprivileged path must never call the firewall tool.
  EXPECT_THAT(runner.calls(), IsEmpty());

  // --count wins over --list.
  EXPECT_EQ(run(true, true, false), 0);
  EXPECT_EQ(out.str(), "2\n");
  EXPECT_THAT(runner.calls(), IsEmpty());
}

TEST_F(BlocksCommandTest, CachedValuesOfTheWrongKindFallBack) {
  struct Case {
    std::string_view name;
    std::string_view cache;
    std::string count;
    std::string body;
  };
  // Each case is run with --count and then --list. A negative or wrong-typed value falls back to 0
  // or "unknown". The "No IPs currently blocked." line appears only when "blocks" is an empty
  // array.
  const Case cases[] = {
      {"empty table", R"({"blocks": [], "count": 0, "updated": "x"})", "0\n",
       "  Total blocked: 0\n  Last updated: x\n\n  No IPs currently blocked.\n"},
      {"no members at all", "{}", "0\n", "  Total blocked: 0\n  Last updated: unknown\n\n"},
      {"negative count, blocks not an array", R"({"count": -1, "blocks": 3, "updated": 7})", "0\n",
       "  Total blocked: 0\n  Last updated: unknown\n\n"},
      {"not an object", "[1, 2]", "0\n", "  Total blocked: 0\n  Last updated: unknown\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_cache(c.cache);
    run(false, true, false);
    EXPECT_EQ(out.str(), c.count);
    run(true, false, false);
    EXPECT_EQ(out.str(), SEP + "\n  Quellis v3.9.8 - Blocked IPs (cached)\n" + SEP +
                             "\n  Backend: nftables/QUELLIS\n" + c.body +
                             "\n  ℹ️  Run with sudo for live nftables query.\n" + SEP + "\n");
  }
}

// Without privileges the firewall cannot be listed, so a missing or unreadable record is a
// failure: never an empty list or a count of 0.
TEST_F(BlocksCommandTest, WithoutAUsableCacheUnprivilegedUsersGetAFailure) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> cache;
    bool list;
    bool count;
  };
  const Case cases[] = {
      {"missing cache, count", std::nullopt, false, true},
      {"malformed cache, count", "{\"count\": 2", false, true},
      {"missing cache, list", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case wrote, so a case without a cache really has none.
    std::filesystem::remove(root.state_file("blocks.json"));
    if (c.cache) {
      write_cache(*c.cache);
    }
    // Clears the recorded calls so the emptiness check below covers only this run.
    runner.clear();
    EXPECT_EQ(run(c.list, c.count, false), 1);
    EXPECT_THAT(out.str(), IsEmpty());
    EXPECT_TRUE(err.str().starts_with("[FAIL] Cannot read ")) << err.str();
    EXPECT_THAT(runner.calls(), IsEmpty());
  }
  // Without a flag: a usage error, whatever the cache.
  write_cache(CACHE);
  EXPECT_EQ(run(false, false, false), 2);
  EXPECT_EQ(err.str(), "Usage: quellis blocks --list|--count [--json]\n");
}

TEST_F(BlocksCommandTest, AFailedFirewallQueryIsAFailureWithoutANumber) {
  runner.expect(LIST_V4, R::ok(V4_SET));
  // The v4 listing succeeds but v6 fails, and the whole command fails instead of printing a
  // partial count.
  runner.expect(LIST_V6, R::exit_code(1, "Error: No such file or directory"));
  EXPECT_EQ(run(false, true, true), 1);
  EXPECT_THAT(out.str(), IsEmpty());
  EXPECT_TRUE(err.str().starts_with("[FAIL] Firewall query failed: ")) << err.str();
}

TEST_F(BlocksCommandTest, RootReadsTheFirewallAndIgnoresTheCache) {
  write_cache(CACHE);
  runner.expect(LIST_V4, R::ok(V4_SET));
  runner.expect(LIST_V6, R::ok(V6_SET));
  EXPECT_EQ(run(false, true, true), 0);
  // Two v4 elements plus one v6 element give 3, while the cache's count of 2 is ignored.
  EXPECT_EQ(out.str(), "3\n");

  runner.expect(LIST_V4, R::ok(V4_SET));
  runner.expect(LIST_V6, R::ok(V6_SET));
  EXPECT_EQ(run(true, false, true), 0);
  // The live heading drops "(cached)" and has no "Last updated" line. A prefix element is shown as
  // addr/len with its "expires" seconds as time left, and bare elements have no expiry.
  EXPECT_EQ(out.str(), SEP + "\n  Quellis v3.9.8 - Blocked IPs\n" + SEP +
                           "\n"
                           "  Backend: nftables/QUELLIS\n"
                           "  Total blocked: 3\n"
                           "\n"
                           "    198.51.100.4 (no expiry; rule: ?; level: ?)\n"
                           "    198.51.100.0/24 (0m 5s left; rule: ?; level: ?)\n"
                           "    2001:db8::1 (no expiry; rule: ?; level: ?)\n" +
                           SEP + "\n");

  runner.expect(LIST_V4, R::ok(R"({"nftables": [{"set": {"name": "QUELLIS_v4"}}]})"));
  runner.expect(LIST_V6, R::ok(R"({"nftables": [{"set": {"name": "QUELLIS_v6"}}]})"));
  EXPECT_EQ(run(true, false, true), 0);
  EXPECT_EQ(out.str(), SEP + "\n  Quellis v3.9.8 - Blocked IPs\n" + SEP +
                           "\n  Backend: nftables/QUELLIS\n  Total blocked: 0\n\n"
                           "  No IPs currently blocked.\n" + SEP + "\n");

  // Even as root, omitting both flags is a usage error, and no firewall query is expected.
  EXPECT_EQ(run(false, false, true), 2);
  EXPECT_EQ(err.str(), "Usage: quellis blocks --list|--count [--json]\n");
}

TEST_F(BlocksCommandTest, AnUnloadableConfigurationIsTheCommandsError) {
  dir.write("etc/quellis/config.yaml", "mode: [unclosed\n");
  CommandContext ctx{root, runner, clock, out, err, true};
  // Calls the handler directly because `run` treats a failed `Result` as a test failure. A
  // configuration parse error must come back as an error value, not as an exit code.
  EXPECT_FALSE(cmd_blocks(BlocksArgs{std::nullopt, true, false}, ctx).has_value());
}

}  // namespace
}  // namespace quellis::cli
