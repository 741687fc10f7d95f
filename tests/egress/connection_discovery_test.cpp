/*
 * Tests how outbound connections are found from the kernel's /proc/net tables. parse_proc_net
 * turns one table's text into Connection records, keeping only lines in a wanted state, with a
 * local port at or above the ephemeral floor and a remote outside the dropped private ranges. The
 * floor and the host network namespace are read through a Root. discover_connections reads tcp,
 * tcp6, udp and udp6 under that root and attaches owners by matching socket inodes in each
 * process's fd links. The owner lookup can use an index, one walk per connection, or a
 * SocketOwnerCache, and the tests require all three to name the same first holder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "egress/connection_discovery.hpp"
#include "egress/fake_proc.hpp"
#include "egress/socket_owner_cache.hpp"

namespace quellis {
namespace {

using test::FakeProc;
using test::FakeProcess;
using test::table_line;

// Because the local port sits exactly at the default floor, only the remote address, state and
// inode decide whether an out_line row is kept.
constexpr std::string_view EPHEMERAL = "8000";  // local port 32768
constexpr std::string_view ONE_ONE = "01010101";

// Builds one table row with the fixed local address and port, an optional state (default "01") and
// an optional inode (default "100").
std::string out_line(std::string_view remote, std::string_view state = "01",
                     std::string_view inode = "100") {
  return table_line(std::string("0200000A:") + std::string(EPHEMERAL), remote, state, inode);
}

TEST(ParseProcNet, KeepsOnlyOutboundConnections) {
  struct Case {
    std::string_view name;
    std::string_view protocol;
    std::string line;
    std::vector<std::string> want;  // "remote:port" per kept connection
  };
  // parse_proc_net skips the first line unconditionally, so a header is prepended to each case's
  // line.
  const std::string hdr(test::TABLE_HEADER);
  // The "too few fields" row has nine whitespace fields. The inode is the tenth field, so that row
  // is dropped rather than read with a missing inode.
  const Case cases[] = {
      {"established TCP", "tcp", out_line("01010101:01BB"), {"1.1.1.1:443"}},
      {"TCP TIME_WAIT", "tcp", out_line("01010101:01BB", "06"), {}},
      {"TCP LISTEN", "tcp", out_line("00000000:0000", "0A"), {}},
      {"TCP state 07 is not UDP's", "tcp", out_line("01010101:01BB", "07"), {}},
      {"state must be written exactly", "tcp", out_line("01010101:01BB", "1"), {}},
      {"connected UDP", "udp", out_line("08080808:0035"), {"8.8.8.8:53"}},
      {"unconnected UDP", "udp", out_line("00000000:0000", "07"), {"0.0.0.0:0"}},
      {"UDP other state", "udp", out_line("08080808:0035", "0A"), {}},
      {"local port just below the floor", "tcp",
       table_line("0200000A:7FFF", "01010101:01BB", "01", "1"), {}},
      {"local port at the floor", "tcp", table_line("0200000A:8000", "01010101:01BB", "01", "1"),
       {"1.1.1.1:443"}},
      {"loopback", "tcp", out_line("0100007F:0050"), {}},
      {"10/8", "tcp", out_line("0100000A:0050"), {}},
      {"169.254/16", "tcp", out_line("0101FEA9:0050"), {}},
      {"172.16/12 low end", "tcp", out_line("010010AC:0050"), {}},
      {"172.16/12 high end", "tcp", out_line("01001FAC:0050"), {}},
      {"172.32 is public", "tcp", out_line("010020AC:0050"), {"172.32.0.1:80"}},
      {"192.168/16", "tcp", out_line("0100A8C0:0050"), {}},
      {"100.64/10 stays", "tcp", out_line("01004064:0050"), {"100.64.0.1:80"}},
      {"multicast stays", "udp", out_line("FB0000E0:14E9"), {"224.0.0.251:5353"}},
      {"IPv6 loopback", "tcp", out_line("00000000000000000000000001000000:0050"), {}},
      {"IPv4-mapped private stays", "tcp", out_line("0000000000000000FFFF00000100000A:0050"),
       {"::ffff:10.0.0.1:80"}},
      {"IPv6 link-local stays", "tcp", out_line("000080FE000000000000000001000000:0050"),
       {"fe80::1:80"}},
      {"undecodable remote reads as 0.0.0.0 and stays", "tcp", out_line("7F:0050"), {"0.0.0.0:80"}},
      {"too few fields", "tcp", "   0: 0200000A:8000 01010101:01BB 01 0 0 0 0 0\n", {}},
  };
  // Default settings put the floor at 32768. That is why local port 0x7FFF is dropped and 0x8000
  // is kept: the bound is inclusive.
  const DiscoverySettings settings;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const Connection& conn : parse_proc_net(hdr + c.line, c.protocol, settings)) {
      got.push_back(conn.remote_ip + ":" + std::to_string(conn.remote_port));
      EXPECT_EQ(conn.protocol, c.protocol);
      // Parsing alone never fills in owners; only discover_connections attaches process and
      // container.
      EXPECT_FALSE(conn.process || conn.container);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(ParseProcNet, LinesAndFields) {
  const DiscoverySettings settings;
  // Only the header: nothing. The first line is skipped whatever it holds.
  EXPECT_TRUE(parse_proc_net(test::TABLE_HEADER, "tcp", settings).empty());
  // A single data row with no header is taken as the header and yields nothing.
  EXPECT_TRUE(parse_proc_net(out_line("01010101:01BB"), "tcp", settings).empty());

  // Carriage returns, tabs and a last line without a line feed; inode kept as written.
  std::string text = "header\r\n" + table_line("0200000A:C000", "01010101:0050", "01", "0042");
  // A carriage return goes in before the final line feed, so this row ends in "\r\n".
  text.insert(text.size() - 1, "\r");
  // This row is separated by tabs and has no final line feed. Its ten fields put "777" in the
  // inode position, which must still parse.
  text += "\t1:\t0200000A:C001\t08080808:0035\t01 a b c d e 777";
  const auto got = parse_proc_net(text, "tcp", settings);
  ASSERT_EQ(got.size(), 2u);
  // The fields are, in order: inode, protocol, remote address, local port, remote port, process
  // and container. 0xC000 is local port 49152.
  EXPECT_EQ(got[0], (Connection{"0042", "tcp", "1.1.1.1", 0xC000, 80, {}, {}}));
  EXPECT_EQ(got[1], (Connection{"777", "tcp", "8.8.8.8", 0xC001, 53, {}, {}}));

  // A raised floor moves the boundary.
  DiscoverySettings high;
  // With the floor raised to 0xC001, the row with local port 0xC000 falls one below it and is
  // dropped, while the 0xC001 row stays.
  high.ephemeral_port_min = 0xC001;
  const auto above = parse_proc_net(text, "tcp", high);
  ASSERT_EQ(above.size(), 1u);
  EXPECT_EQ(above[0].inode, "777");
}

// The first whitespace-separated field is taken, but only when a second field follows it. Anything
// malformed or wider than 16 bits falls back to 32768. Zero is accepted as a real value, not
// treated as a failure.
TEST(EphemeralPortMin, FirstFieldOfTheKernelRange) {
  struct Case {
    std::string_view name, text;
    std::uint16_t want;
  };
  const Case cases[] = {
      {"kernel default", "32768\t60999\n", 32768},
      {"lowered range", "1024 65000", 1024},
      {"leading plus", "+1024 65000", 1024},
      {"surrounding blanks", "  \t40000   50000 \n\n", 40000},
      {"only one number", "40000\n", 32768},
      {"empty", "", 32768},
      {"not a number", "abc 60999", 32768},
      {"past 16 bits", "70000 80000", 32768},
      {"negative", "-5 60999", 32768},
      {"two plus signs", "++5 60999", 32768},
      {"trailing garbage", "1024x 60999", 32768},
      {"zero", "0 60999", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_ephemeral_port_min(c.text), c.want);
  }
}

TEST(KernelSettings, ReadThroughTheRoot) {
  FakeProc fake;
  // With neither file present, the floor falls back to 32768 and no host namespace is reported.
  EXPECT_EQ(read_ephemeral_port_min(fake.root()), 32768);
  EXPECT_EQ(read_host_netns(fake.root()), std::nullopt);
  fake.write("proc/sys/net/ipv4/ip_local_port_range", "50000\t60000\n");
  // The host namespace is the target text of pid 1's ns/net link, returned unchanged.
  fake.link(fake.proc() / "1/ns/net", "net:[4026531840]");
  EXPECT_EQ(read_ephemeral_port_min(fake.root()), 50000);
  EXPECT_EQ(read_host_netns(fake.root()), "net:[4026531840]");
}

class DiscoverTest : public ::testing::Test {
 protected:
  // Reduces each connection to "protocol inode remote owner", with "-" for no owner, so whole
  // discoveries can be compared as lists of strings.
  std::vector<std::string> summary(const DiscoverySettings& s, OwnerLookup lookup = OwnerLookup::Indexed) {
    std::vector<std::string> out;
    for (const Connection& c : discover_connections(fake.root(), s, lookup)) {
      out.push_back(c.protocol + " " + c.inode + " " + c.remote_ip + " " + c.process.value_or("-"));
    }
    return out;
  }
  FakeProc fake;
};

TEST_F(DiscoverTest, TablesInOrderWithOwners) {
  const std::string v6_remote = "B80D0120000000000000000001000000:0050";
  // The local ports 8001 and 8002 in the v6 rows are hex for 32769 and 32770, above the floor.
  fake.table("tcp", {out_line("01010101:01BB", "01", "11"), out_line("02020202:01BB", "01", "12")});
  fake.table("tcp6", {table_line("00000000000000000000000000000000:8001", v6_remote, "01", "13")});
  fake.table("udp", {out_line("08080808:0035", "01", "14")});
  fake.table("udp6", {table_line("00000000000000000000000000000000:8002", v6_remote, "07", "15")});
  // The comm text is trimmed: "curl\n" and "  backupd \n" both come out bare. Non-socket fd links
  // such as /dev/null are ignored.
  fake.process({"100", "curl\n", {"/dev/null", FakeProc::socket("11"), FakeProc::socket("14")}, {}, {}});
  fake.process({"200", "  backupd \n", {FakeProc::socket("13")}, {}, {}});

  DiscoverySettings settings;
  // The output follows table order (tcp, tcp6, udp, udp6) and then row order within each table.
  // Inodes 12 and 15 have no holder and show "-". The udp6 row in state 07 is kept.
  const std::vector<std::string> all = {"tcp 11 1.1.1.1 curl", "tcp 12 2.2.2.2 -",
                                        "tcp 13 2001:db8::1 backupd", "udp 14 8.8.8.8 curl",
                                        "udp 15 2001:db8::1 -"};
  EXPECT_EQ(summary(settings), all);
  EXPECT_EQ(summary(settings, OwnerLookup::PerConnection), all);

  // Turning off UDP monitoring drops both the udp and the udp6 tables.
  settings.udp_monitoring = false;
  EXPECT_THAT(summary(settings), ::testing::ElementsAre(all[0], all[1], all[2]));

  // IPv6 disabled: no tcp6 table, the others unaffected. An unreadable table (a directory
  // here) counts as missing.
  std::filesystem::remove(fake.proc() / "net/tcp6");
  std::filesystem::remove(fake.proc() / "net/udp6");
  // A directory in place of udp6 cannot be read as a table, so it is treated like the missing
  // tcp6: only all[2] and all[4] disappear.
  std::filesystem::create_directory(fake.proc() / "net/udp6");
  settings.udp_monitoring = true;
  EXPECT_EQ(summary(settings), (std::vector<std::string>{all[0], all[1], all[3]}));
}

TEST_F(DiscoverTest, WithoutProcNothingIsFoundAndNothingFails) {
  // With no tables at all, discovery returns an empty list rather than failing.
  EXPECT_TRUE(discover_connections(fake.root(), {}).empty());
  fake.table("tcp", {out_line("01010101:01BB", "01", "11")});
  const auto got = discover_connections(fake.root(), {});
  // With a table present but no process directories, the connection is still reported, only
  // without an owner.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].process, std::nullopt);
}

// The index (and a cache's first discovery) must give the first process in listing order,
// as one walk per socket does, also when several processes share a socket (inherited
// across fork) and one process holds many.
TEST_F(DiscoverTest, IndexedOwnersMatchOneWalkPerSocket) {
  // Forty sockets, inodes 1000 to 1039.
  std::vector<std::string> lines;
  for (int s = 0; s < 40; ++s) {
    lines.push_back(out_line("01010101:01BB", "01", std::to_string(1000 + s)));
  }
  fake.table("tcp", lines);
  for (int p = 0; p < 12; ++p) {
    std::vector<std::string> fds = {"pipe:[5]", "/var/log/x"};
    // Process p holds every (3 + p % 4)th socket starting at p, so many sockets have several
    // holders. For example, socket 3 is held by process 0 (every 3rd from 0) and by process 3
    // (every 6th from 3).
    for (int s = p; s < 40; s += 3 + p % 4) {
      fds.push_back(FakeProc::socket(std::to_string(1000 + s)));
    }
    fake.process({std::to_string(300 + p * 7), "prog" + std::to_string(p), fds, {}, {}});
  }
  // This creates a "self" entry whose name is not a number, which discovery must skip.
  fake.write("proc/self/comm", "not a pid");
  const auto indexed = discover_connections(fake.root(), {}, OwnerLookup::Indexed);
  const auto walked = discover_connections(fake.root(), {}, OwnerLookup::PerConnection);
  EXPECT_EQ(indexed, walked);
  // A cache's first discovery walks in listing order too, so it gives the same first holders.
  SocketOwnerCache cache;
  EXPECT_EQ(discover_connections(fake.root(), {}, cache), walked);
  // More than 30 of the 40 sockets get an owner, so the comparisons above cover a mostly owned
  // table.
  EXPECT_GT(std::count_if(indexed.begin(), indexed.end(), [](const Connection& c) { return c.process; }), 30);

  // The first holder in listing order, by the directory's own order.
  std::vector<std::string> order;
  // The expected holder is taken in directory_iterator order, not in numeric pid order, so the
  // check follows the same order discovery sees.
  for (const auto& e : std::filesystem::directory_iterator(fake.proc())) {
    order.push_back(e.path().filename().string());
  }
  for (const Connection& c : indexed) {
    std::optional<std::string> first;
    for (const std::string& pid : order) {
      std::error_code ec;
      // The error_code form turns entries without an fd directory, such as "self", into an empty
      // loop instead of an exception.
      for (const auto& fd : std::filesystem::directory_iterator(fake.proc() / pid / "fd", ec)) {
        if (std::filesystem::read_symlink(fd.path()) == FakeProc::socket(c.inode)) {
          // Maps a pid back to its program name: pid 321 gives (321 - 300) / 7 = 3, so "prog3".
          first = "prog" + std::to_string((std::stoi(pid) - 300) / 7);
          break;
        }
      }
      if (first) break;
    }
    EXPECT_EQ(c.process, first) << c.inode;
  }
}

}  // namespace
}  // namespace quellis
