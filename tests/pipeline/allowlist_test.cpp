/*
 * Checks the allowlist file and its queries. Each line is trimmed; blank lines and whole-line #
 * comments are skipped, and every other line is parsed as an address or a network. load_allowlist
 * returns the number of addresses and the number of networks. is_allowed answers for an address or
 * for a network text: IPv4-mapped IPv6 counts as IPv4, and a network query matches when it
 * overlaps any entry. reload_if_changed reloads only when the file's modification time moves
 * forward.
 */
#include "pipeline/allowlist.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "firewall/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quellis {
namespace {

using test::TempDir;

// Both access and modification times are set to whole seconds, so the tests control exactly what
// reload_if_changed compares. A failed ASSERT here returns only from this helper.
void set_mtime(const std::filesystem::path& path, long long seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(AllowlistTest, FileFormatAndMatching) {
  TempDir dir;
  const auto file = dir.write("allowlist",
                              "# office\n"
                              "\n"
                              "192.0.2.10\n"
                              "198.51.100.0/24\n"
                              "2001:db8::/32\n");
  Allowlist allow(file);
  EXPECT_EQ(allow.load_allowlist(), (AllowlistCounts{1, 2}));

  struct Case {
    std::string_view address;
    bool want;
  };
  const Case cases[] = {
      {"192.0.2.10", true},   {"192.0.2.11", false},     {"198.51.100.77", true},
      {"198.51.101.1", false}, {"2001:db8:ffff::1", true}, {"2001:db9::1", false},
      {"", false},            {"local", false},
      // Spellings other than the canonical one go the long way and must end the same.
      {" 192.0.2.10 ", true}, {" 198.51.100.7", true},   {"198.51.100.077", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(allow.is_allowed(c.address), c.want);
  }
}

TEST(AllowlistTest, LineByLineRules) {
  struct Case {
    std::string_view name;
    std::string_view content;
    AllowlistCounts counts;
    std::vector<std::pair<std::string_view, bool>> checks;
  };
  const std::vector<Case> cases = {
      {"host bits in a network are ignored", "10.0.0.5/8\n", {0, 1},
       {{"10.200.1.1", true}, {"11.0.0.1", false}}},
      {"no end-of-line comments", "203.0.113.9 # gateway\n", {1, 0},
       {{"203.0.113.9", false}, {"203.0.113.9 # gateway", true}}},
      {"prefix too long is ignored", "192.0.2.0/33\n", {0, 0}, {{"192.0.2.1", false}}},
      {"unparsable network is ignored", "office/24\n10.0.0.0/\n", {0, 0}, {{"10.0.0.1", false}}},
      {"IPv4 catch-all", "0.0.0.0/0\n", {0, 1}, {{"203.0.113.1", true}, {"2001:db8::1", false}}},
      {"IPv6 catch-all", "::/0\n", {0, 1}, {{"2001:db8::1", true}, {"203.0.113.1", false}}},
      {"IPv6 normalised", "2001:0db8::0001\n", {1, 0}, {{"2001:db8::1", true}}},
      {"invalid address kept as text", "1.2.3\n", {1, 0}, {{"1.2.3", true}, {"1.2.3.0", false}}},
      {"surrounding white space and CRLF", "  192.0.2.1 \r\n\t# note\r\n", {1, 0},
       {{"192.0.2.1", true}}},
      {"duplicates count once", "192.0.2.1\n192.0.2.1\n", {1, 0}, {{"192.0.2.1", true}}},
      {"prefix inside a byte", "192.0.2.0/23\n", {0, 1},
       {{"192.0.3.255", true}, {"192.0.4.0", false}, {"192.0.1.255", false}}},
      {"IPv6 odd prefix", "2001:db8::/127\n", {0, 1},
       {{"2001:db8::1", true}, {"2001:db8::2", false}}},
      {"a line that is not UTF-8 is skipped", "\xff\xfe 192.0.2.1\n192.0.2.2\n", {1, 0},
       {{"192.0.2.2", true}}},
      {"no trailing newline", "192.0.2.3", {1, 0}, {{"192.0.2.3", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Allowlist allow(dir.write("allowlist", c.content));
    EXPECT_EQ(allow.load_allowlist(), c.counts);
    for (const auto& [address, want] : c.checks) {
      SCOPED_TRACE(address);
      EXPECT_EQ(allow.is_allowed(address), want);
    }
  }
}

// A dual-stack listener logs IPv4 peers as ::ffff:a.b.c.d; an operator may write either
// form. Both must protect the same host.
TEST(AllowlistTest, MappedAddressesAreTheirIPv4Address) {
  struct Case {
    std::string_view name;
    std::string_view content;
    std::vector<std::pair<std::string_view, bool>> checks;
  };
  const std::vector<Case> cases = {
      {"mapped entry protects the IPv4 address", "::ffff:10.0.0.1\n",
       {{"10.0.0.1", true}, {"::ffff:10.0.0.1", true}, {"::ffff:a00:1", true}, {"10.0.0.2", false}}},
      {"hex-spelled mapped entry", "::FFFF:0a00:0001\n", {{"10.0.0.1", true}}},
      {"IPv4 entry protects the mapped query", "10.0.0.1\n",
       {{"::ffff:10.0.0.1", true}, {"0:0:0:0:0:ffff:a00:1", true}, {"::ffff:10.0.0.2", false}}},
      {"IPv4 network protects mapped queries", "10.0.0.0/8\n",
       {{"::ffff:10.9.9.9", true}, {"::ffff:11.0.0.1", false}}},
      {"mapped network protects IPv4 queries", "::ffff:192.0.2.0/120\n",
       {{"192.0.2.77", true}, {"::ffff:192.0.2.77", true}, {"192.0.3.1", false}}},
      {"an IPv6 address that only looks related is not mapped", "::fffe:10.0.0.1\n",
       {{"10.0.0.1", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Allowlist allow(dir.write("allowlist", c.content));
    allow.load_allowlist();
    for (const auto& [address, want] : c.checks) {
      SCOPED_TRACE(address);
      EXPECT_EQ(allow.is_allowed(address), want);
    }
  }
}

// The daemon may count and block a whole IPv6 prefix; it asks with the network text.
// Blocking that network must never block an allowlisted address or network inside it.
TEST(AllowlistTest, NetworkQueriesOverlapAnyEntry) {
  TempDir dir;
  Allowlist allow(dir.write("allowlist",
                            "2001:db8:1:2::77\n"
                            "2001:db8:5::/48\n"
                            "2001:db8:9:9:8000::/65\n"
                            "192.0.2.10\n"
                            "198.51.100.0/24\n"
                            "not-an-address\n"));
  // The counts are not checked here. The "not-an-address" line stays as plain text and never
  // matches a network query.
  allow.load_allowlist();
  struct Case {
    std::string_view query;
    bool want;
  };
  // The stored /65 starting at 2001:db8:9:9:8000:: is the upper half of 2001:db8:9:9::/64. The /64
  // query therefore overlaps it, while the lower-half /65 query does not.
  const Case cases[] = {
      {"2001:db8:1:2::/64", true},      // holds an allowlisted address
      {"2001:db8:1:3::/64", false},
      {"2001:db8:5:7::/64", true},      // inside an allowlisted network
      {"2001:db8::/32", true},          // holds allowlisted networks
      {"2001:db8:9:9::/64", true},      // overlaps a longer allowlisted network
      {"2001:db8:9:9::/65", false},     // the other half of it
      {"2001:db9::/32", false},
      {"::/0", true},
      {"192.0.2.0/24", true},           // IPv4 networks work the same way
      {"198.51.100.128/25", true},
      {"203.0.113.0/24", false},
      {"0.0.0.0/0", true},
      {"garbage/64", false},
      {"2001:db8:1:2::77", true},       // a plain address is still a plain address
      {"2001:db8:1:2::78", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(allow.is_allowed(c.query), c.want);
  }
}

// A missing file and an empty path both load as empty. The missing file also reports no
// modification time and writes no log line.
TEST(AllowlistTest, MissingFileIsEmptyAndQuiet) {
  TempDir dir;
  test::LogCapture logs;
  Allowlist allow(dir.path() / "allowlist");
  EXPECT_EQ(allow.load_allowlist(), (AllowlistCounts{0, 0}));
  EXPECT_EQ(allow.mtime(), std::nullopt);
  EXPECT_TRUE(logs.take().empty());
  Allowlist unnamed("");
  EXPECT_EQ(unnamed.load_allowlist(), (AllowlistCounts{0, 0}));
}

// A change is counted only when the modification time is strictly later than the last one loaded.
// Going 1000 to 1000 is not a change, 1000 to 1001 is, and 1001 to 500 is not. Content alone is
// never compared.
TEST(AllowlistTest, ReloadsWhenTheModificationTimeAdvances) {
  TempDir dir;
  const auto path = dir.path() / "allowlist";
  Allowlist allow(path);
  allow.load_allowlist();
  // A file that appears later is loaded at the next look.
  EXPECT_FALSE(allow.reload_if_changed());
  dir.write("allowlist", "192.0.2.1\n");
  set_mtime(path, 1000);
  EXPECT_TRUE(allow.reload_if_changed());
  EXPECT_TRUE(allow.is_allowed("192.0.2.1"));
  EXPECT_FALSE(allow.reload_if_changed());

  // New content with the same time is not noticed; a touch is, even without new content.
  dir.write("allowlist", "192.0.2.2\n");
  set_mtime(path, 1000);
  EXPECT_FALSE(allow.reload_if_changed());
  EXPECT_TRUE(allow.is_allowed("192.0.2.1"));
  set_mtime(path, 1001);
  EXPECT_TRUE(allow.reload_if_changed());
  EXPECT_TRUE(allow.is_allowed("192.0.2.2"));
  EXPECT_FALSE(allow.is_allowed("192.0.2.1"));
  // An older time is not a change.
  set_mtime(path, 500);
  EXPECT_FALSE(allow.reload_if_changed());

  // A deleted file keeps the loaded entries in force.
  std::filesystem::remove(path);
  EXPECT_FALSE(allow.reload_if_changed());
  EXPECT_TRUE(allow.is_allowed("192.0.2.2"));
}

TEST(AllowlistTest, ParseNetwork) {
  struct Case {
    std::string_view text;
    bool ok;
    bool v6;
    unsigned prefix;
  };
  // Exactly one slash is required, with a prefix of 0 to 32 for IPv4 or 0 to 128 for IPv6. A
  // mapped network becomes IPv4 with the prefix minus 96, so /104 gives /8 and /96 gives /0. A /95
  // reaches past the mapped block and stays an IPv6 network.
  const Case cases[] = {
      {"10.0.0.0/8", true, false, 8},   {"10.0.0.0/32", true, false, 32},
      {"10.0.0.0/33", false, false, 0}, {"::/128", true, true, 128},
      {"::/129", false, false, 0},      {"10.0.0.0/-1", false, false, 0},
      {"10.0.0.0", false, false, 0},    {"10.0.0.0/8/8", false, false, 0},
      // Mapped networks are IPv4 networks, like mapped addresses.
      {"::ffff:1.2.3.4/96", true, false, 0},  {"::ffff:10.0.0.0/104", true, false, 8},
      {"::ffff:0:0/95", true, true, 95},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto net = parse_network(c.text);
    ASSERT_EQ(net.has_value(), c.ok);
    if (net) {
      EXPECT_EQ(net->v6, c.v6);
      EXPECT_EQ(net->prefix, c.prefix);
    }
  }
}

}  // namespace
}  // namespace quellis
