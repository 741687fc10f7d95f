#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "egress/fake_proc.hpp"
#include "egress/proc_text.hpp"
#include "egress/socket_owner_cache.hpp"

namespace quellis {
namespace {

using test::FakeProc;
using test::FakeProcess;
using test::table_line;

TEST(ParseStartTime, FieldTwentyTwoAfterTheCommandName) {
  struct Case {
    std::string_view name;
    std::string text;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"kernel layout", test::stat_text("42", "curl", 123456), 123456},
      // A process names itself: spaces and ")" in the name must not shift the fields.
      {"hostile name", test::stat_text("42", "a) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 99 (", 77), 77},
      {"name with a line feed", test::stat_text("42", "x\ny", 5), 5},
      {"too few fields", "42 (curl) S 1 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0", std::nullopt},
      {"start time not a number", "42 (curl) S 1 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 12x 0", std::nullopt},
      {"no command name", "42 curl S 1", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(egress_detail::parse_start_time(c.text), c.want);
  }
}

constexpr std::string_view NUL = "/dev/null";

std::string sock(std::string_view inode) { return FakeProc::socket(inode); }

// A process holding `targets` at descriptors 0, 1, ...
FakeProcess proc(std::string pid, std::string comm, std::vector<std::string> targets,
                 std::uint64_t start_time = 1000) {
  return FakeProcess{std::move(pid), std::move(comm), std::move(targets), {}, {}, start_time};
}

// A fake /proc with a cache discovering over it.
struct World {
  void sockets(const std::vector<std::string>& inodes) {
    std::vector<std::string> lines;
    for (const std::string& inode : inodes) lines.push_back(table_line("0200000A:8000", "01010101:01BB", "01", inode));
    fake.table("tcp", lines);
  }
  // inode -> command name of its owner, "-" for none.
  std::map<std::string, std::string> discover() {
    std::map<std::string, std::string> out;
    for (const Connection& c : discover_connections(fake.root(), settings, cache)) {
      out[c.inode] = c.process.value_or("-");
    }
    return out;
  }

  FakeProc fake;
  DiscoverySettings settings;
  SocketOwnerCache cache;
};

class OwnerCacheTest : public ::testing::Test, protected World {};

// Each case starts from curl (pid 100) holding socket 11 at descriptor 3 and socket 12 at
// descriptor 4, and nginx (pid 200) holding socket 21; a first discovery fills the cache,
// the change is made, and the next discovery must give the owners a full walk would.
TEST_F(OwnerCacheTest, RemembersOwnersAndNoticesChanges) {
  using Owners = std::map<std::string, std::string>;
  struct Case {
    std::string_view name;
    std::function<void(World&)> change;
    Owners want;
    bool walked;  // whether the discovery after the change had to walk /proc
  };
  const Case cases[] = {
      {"nothing changed: confirmed without a walk", [](World&) {},
       {{"11", "curl"}, {"12", "curl"}, {"21", "nginx"}}, false},
      {"cached owner exited, socket passed on",
       [](World& t) {
         t.fake.remove_process("100");
         t.fake.process(proc("300", "wget", {"pipe:[1]", sock("11"), sock("12")}));
       },
       {{"11", "wget"}, {"12", "wget"}, {"21", "nginx"}}, true},
      {"cached owner exited, nobody holds the socket",
       [](World& t) { t.fake.remove_process("100"); },
       {{"11", "-"}, {"12", "-"}, {"21", "nginx"}}, true},
      // The new process at the old pid even links the same socket texts at the same
      // descriptors: only its start time tells it apart, and it must be looked up afresh.
      {"pid reused by another program",
       [](World& t) {
         t.fake.remove_process("100");
         t.fake.process(
             proc("100", "evil", {std::string(NUL), std::string(NUL), std::string(NUL), sock("11"), sock("12")}, 2000));
       },
       {{"11", "evil"}, {"12", "evil"}, {"21", "nginx"}}, true},
      {"pid reused, socket now elsewhere",
       [](World& t) {
         t.fake.remove_process("100");
         t.fake.process(proc("100", "evil", {std::string(NUL)}, 2000));
         t.fake.process(proc("300", "wget", {sock("12"), sock("11")}));
       },
       {{"11", "wget"}, {"12", "wget"}, {"21", "nginx"}}, true},
      {"descriptor moved to another number",
       [](World& t) {
         t.fake.close_descriptor("100", 3);
         t.fake.set_descriptor("100", 9, sock("11"));
       },
       {{"11", "curl"}, {"12", "curl"}, {"21", "nginx"}}, true},
      {"descriptor reused for a file", [](World& t) { t.fake.set_descriptor("100", 3, "/var/log/x"); },
       {{"11", "-"}, {"12", "curl"}, {"21", "nginx"}}, true},
      {"program renamed itself: the name is read afresh",
       [](World& t) { t.fake.write("proc/100/comm", "sshd\n"); },
       {{"11", "sshd"}, {"12", "sshd"}, {"21", "nginx"}}, false},
      {"socket left the table", [](World& t) { t.sockets({"12", "21"}); },
       {{"12", "curl"}, {"21", "nginx"}}, false},
      {"new socket in the descriptor a departed one left",
       [](World& t) {
         t.sockets({"12", "21", "13"});
         t.fake.set_descriptor("100", 3, sock("13"));
       },
       {{"12", "curl"}, {"13", "curl"}, {"21", "nginx"}}, false},
      {"new socket of a new process",
       [](World& t) {
         t.sockets({"11", "12", "21", "31"});
         t.fake.process(proc("50", "backupd", {sock("31")}));
       },
       {{"11", "curl"}, {"12", "curl"}, {"21", "nginx"}, {"31", "backupd"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.sockets({"11", "12", "21"});
    w.fake.process(proc("100", "curl", {std::string(NUL), std::string(NUL), std::string(NUL), sock("11"), sock("12")}));
    w.fake.process(proc("200", "nginx", {"pipe:[9]", sock("21")}));
    ASSERT_EQ(w.discover(), (Owners{{"11", "curl"}, {"12", "curl"}, {"21", "nginx"}}));
    EXPECT_TRUE(w.cache.last_stats().walked);

    c.change(w);
    EXPECT_EQ(w.discover(), c.want);
    EXPECT_EQ(w.cache.last_stats().walked, c.walked);
    EXPECT_EQ(w.cache.size(), c.want.size());

    // Whatever was found is now remembered: nothing changed, nothing is walked again
    // (ownerless sockets included).
    EXPECT_EQ(w.discover(), c.want);
    EXPECT_FALSE(w.cache.last_stats().walked);
  }
}

TEST_F(OwnerCacheTest, NewSocketsOfANewProcessAreLookedForThereFirst) {
  std::vector<std::string> inodes;
  for (int p = 0; p < 20; ++p) {
    const std::string inode = std::to_string(1000 + p);
    inodes.push_back(inode);
    fake.process(proc(std::to_string(100 + p), "old" + std::to_string(p), {std::string(NUL), sock(inode)}));
  }
  sockets(inodes);
  discover();
  EXPECT_EQ(cache.last_stats().processes_walked, 20u);

  inodes.push_back("5000");
  sockets(inodes);
  fake.process(proc("999", "new", {sock("5000")}));
  EXPECT_EQ(discover()["5000"], "new");
  EXPECT_EQ(cache.last_stats().confirmed, 20u);
  EXPECT_EQ(cache.last_stats().processes_walked, 1u);
}

// Parent and child share a socket after fork. Either is a true owner; once one is
// remembered it stays the owner while it holds the socket, and the other takes over when
// it lets go.
TEST_F(OwnerCacheTest, SocketSharedByParentAndChild) {
  sockets({"11"});
  fake.process(proc("100", "parent", {std::string(NUL), sock("11")}));
  fake.process(proc("101", "child", {sock("11")}, 1001));
  const std::string first = discover()["11"];
  ASSERT_TRUE(first == "parent" || first == "child") << first;
  EXPECT_EQ(discover()["11"], first);
  EXPECT_FALSE(cache.last_stats().walked);

  if (first == "parent") {
    fake.close_descriptor("100", 1);
  } else {
    fake.remove_process("101");
  }
  const std::string other = first == "parent" ? "child" : "parent";
  EXPECT_EQ(discover()["11"], other);
  EXPECT_EQ(discover()["11"], other);
  EXPECT_FALSE(cache.last_stats().walked);
}

TEST_F(OwnerCacheTest, OwnerlessSocketIsNotWalkedForAtEveryCheck) {
  sockets({"11", "12"});
  fake.process(proc("100", "curl", {sock("12")}));
  EXPECT_EQ(discover()["11"], "-");
  EXPECT_TRUE(cache.last_stats().walked);

  // It lands in a process (it was in flight): found no later than the recheck, and
  // never walked for in between.
  fake.process(proc("300", "sshd", {sock("11")}));
  for (std::uint64_t i = 1; i < OWNERLESS_RECHECK_DISCOVERIES; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(discover()["11"], "-");
    EXPECT_FALSE(cache.last_stats().walked);
    EXPECT_EQ(cache.last_stats().ownerless, 1u);
  }
  EXPECT_EQ(discover()["11"], "sshd");
  EXPECT_TRUE(cache.last_stats().walked);
  EXPECT_EQ(discover()["11"], "sshd");
  EXPECT_FALSE(cache.last_stats().walked);

  // Gone from the table: forgotten.
  sockets({"12"});
  discover();
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(OwnerCacheTest, BoundedCacheStillFindsEveryOwner) {
  std::vector<std::string> inodes;
  std::map<std::string, std::string> want;
  for (int p = 0; p < 7; ++p) {
    const std::string inode = std::to_string(1000 + p);
    inodes.push_back(inode);
    want[inode] = "prog" + std::to_string(p);
    fake.process(proc(std::to_string(100 + p), want[inode], {sock(inode)}));
  }
  inodes.push_back("9999");  // ownerless, counts against the bound too
  want["9999"] = "-";
  sockets(inodes);
  cache = SocketOwnerCache(3);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(discover(), want);
    EXPECT_LE(cache.size(), 3u);
  }
  // Sockets past the bound are looked up afresh, not lost.
  EXPECT_TRUE(cache.last_stats().walked);
  EXPECT_EQ(cache.last_stats().confirmed, 3u);
}

// Inodes are compared as numbers: a link whose text only reads as the same number (a
// leading zero) is another text and must not match, and a socket the tables name twice
// gets its owner at both places, when walked for and when confirmed.
TEST_F(OwnerCacheTest, InodesMatchOnlyTheirOwnTextAndRepeatsShareTheOwner) {
  fake.table("tcp", {table_line("0200000A:8000", "01010101:01BB", "01", "11"),
                     table_line("0200000A:8001", "01010101:01BB", "01", "12")});
  fake.table("tcp6", {table_line("00000000000000000000000000000000:8002", "00000000000000000000000001010101:01BB",
                                 "01", "11")});
  fake.process(proc("100", "decoy", {"socket:[011]", "socket:[12x]", "socket:[18446744073709551627]"}));
  fake.process(proc("200", "nginx", {sock("11")}));
  fake.process(proc("300", "curl", {sock("12")}));
  for (const bool walked : {true, false}) {
    SCOPED_TRACE(walked);
    const auto found = discover_connections(fake.root(), settings, cache);
    ASSERT_EQ(found.size(), 3u);
    std::vector<std::string> owners;
    for (const Connection& c : found) owners.push_back(c.inode + "=" + c.process.value_or("-"));
    EXPECT_EQ(owners, (std::vector<std::string>{"11=nginx", "12=curl", "11=nginx"}));
    EXPECT_EQ(cache.last_stats().walked, walked);
    EXPECT_EQ(cache.last_stats().ownerless, 0u);
    EXPECT_EQ(cache.size(), 2u);
  }
}

TEST_F(OwnerCacheTest, WithoutProcNothingIsFoundAndNothingFails) {
  sockets({"11"});
  std::filesystem::remove_all(fake.proc());
  EXPECT_TRUE(discover_connections(fake.root(), settings, cache).empty());
  sockets({"11"});
  EXPECT_EQ(discover()["11"], "-");
}

}  // namespace
}  // namespace quellis
