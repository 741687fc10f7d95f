/*
 * Checks the parsers that turn firewall tool output into state, using fixed text and no tools. nft
 * chain text and `iptables -S` output become set-match rules and per-address drop rules. An nft
 * ruleset listing answers whether a chain sits in an inet table. nft JSON and `ipset save` output
 * become blocked entries with their remaining timeouts. The line splitter is checked last.
 */
#include "firewall/listing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quellis {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// A rule counts as a set rule only as "saddr @name drop". Its family comes from ip or ip6, not
// from the set's name. A per-address rule is a bare "saddr ADDRESS drop" and keeps its handle, or
// an empty handle when the listing has none. Rules with extra matches (tcp dport, counter) or with
// accept are neither kind.
TEST(NftChainListingTest, TellsMatchRulesFromPerAddressRules) {
  using SetRules = std::vector<std::pair<IpFamily, std::string>>;
  struct Case {
    std::string_view name;
    std::string listing;
    SetRules set_rules;
    std::vector<PerAddressRule> per_address;
  };
  // The second case ends in "\r\n" and still yields handle "9", so a carriage return before the
  // line feed does not become part of the last value.
  const std::vector<Case> cases = {
      {"set layout",
       "\tchain QUELLIS { # handle 1\n\t\tip saddr @QUELLIS_v4 drop # handle 4\n"
       "\t\tip6 saddr @QUELLIS_v6 drop # handle 5\n\t}\n",
       {{IpFamily::V4, "QUELLIS_v4"}, {IpFamily::V6, "QUELLIS_v6"}}, {}},
      {"old layout, duplicates kept",
       "\t\tip saddr 198.51.100.4 drop # handle 7\n\t\tip saddr 198.51.100.4 drop # handle 8\n"
       "\t\tip6 saddr 2001:db8::1 drop # handle 9\r\n",
       {},
       {{IpFamily::V4, "198.51.100.4", "7"}, {IpFamily::V4, "198.51.100.4", "8"},
        {IpFamily::V6, "2001:db8::1", "9"}}},
      {"set rules keep their family; other rules are neither kind",
       "\t\tip saddr @other drop # handle 4\n\t\tip6 saddr @QUELLIS_v4 drop # handle 5\n"
       "\t\ttcp dport 22 ip saddr 192.0.2.9 drop # handle 6\n\t\tip saddr 192.0.2.8 accept # handle 7\n"
       "\t\tip saddr 192.0.2.7 counter drop # handle 8\n\t\tip saddr @x accept\n",
       {{IpFamily::V4, "other"}, {IpFamily::V6, "QUELLIS_v4"}}, {}},
      {"without handles (listing without -a)", "\t\tip saddr 192.0.2.1 drop\n", {},
       {{IpFamily::V4, "192.0.2.1", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChainState s = parse_nft_chain(c.listing);
    EXPECT_EQ(s.set_rules, c.set_rules);
    EXPECT_EQ(s.per_address, c.per_address);
  }
}

TEST(IptablesChainListingTest, TellsMatchRulesFromPerAddressRules) {
  const std::string v4 =
      "-N QUELLIS\n"
      "-A QUELLIS -m set --match-set QUELLIS-v4 src -j DROP\n"
      "-A QUELLIS -s 198.51.100.4/32 -j DROP\n"
      "-A QUELLIS -s 10.0.0.0/8 -j DROP\n"
      "-A QUELLIS -s 192.0.2.1/32 -p tcp -j DROP\n"
      "-A OTHER -s 192.0.2.2/32 -j DROP\n"
      "-A QUELLIS -m set --match-set other src -j DROP\n";
  const ChainState s4 = parse_iptables_chain(v4, "QUELLIS", IpFamily::V4);
  EXPECT_TRUE(s4.has_set_rule(IpFamily::V4, "QUELLIS-v4"));
  EXPECT_TRUE(s4.has_set_rule(IpFamily::V4, "other"));
  // has_set_rule matches the family as well as the name.
  EXPECT_FALSE(s4.has_set_rule(IpFamily::V6, "QUELLIS-v4"));
  EXPECT_THAT(s4.per_address, ElementsAre(PerAddressRule{IpFamily::V4, "198.51.100.4", ""},
                                          PerAddressRule{IpFamily::V4, "10.0.0.0/8", ""}));
  const ChainState s6 =
      parse_iptables_chain("-A QUELLIS -s 2001:db8::1/128 -j DROP\n", "QUELLIS", IpFamily::V6);
  EXPECT_TRUE(s6.set_rules.empty());
  EXPECT_THAT(s6.per_address, ElementsAre(PerAddressRule{IpFamily::V6, "2001:db8::1", ""}));
}

// QUELLIS appears only under "table ip filter" and "table inet other", so it is not listed for
// table filter. QUELLIS2 does not count as QUELLIS either.
TEST(NftChainsListingTest, TheChainMustBeInTheTableOfFamilyInet) {
  const std::string listing =
      "table ip filter {\n\tchain QUELLIS {\n\t}\n}\n"
      "table inet other {\n\tchain QUELLIS {\n\t}\n}\n"
      "table inet filter {\n\tchain INPUT {\n\t\ttype filter hook input priority 0;\n\t}\n"
      "\tchain QUELLIS2 {\n\t}\n}\n";
  EXPECT_FALSE(nft_chain_listed(listing, "filter", "QUELLIS"));
  EXPECT_TRUE(nft_chain_listed(listing, "filter", "QUELLIS2"));
  EXPECT_TRUE(nft_chain_listed(listing, "other", "QUELLIS"));
  EXPECT_FALSE(nft_chain_listed("", "filter", "QUELLIS"));
}

// Each nft element form maps to one entry: a bare address, a prefix as "addr/len", a range as
// "first-last", and an elem wrapper whose "expires" (42, not the timeout of 60) becomes the
// remaining time. The number 17 and the empty elem yield nothing.
TEST(NftSetListingTest, ElementsInEveryFormNftWrites) {
  const auto r = parse_nft_set_json(
      R"({"nftables": [{"metainfo": {}}, {"set": {"name": "s", "elem": [)"
      R"("192.0.2.1", {"prefix": {"addr": "198.51.100.0", "len": 24}},)"
      R"({"range": ["192.0.2.10", "192.0.2.20"]},)"
      R"({"elem": {"val": "203.0.113.7", "timeout": 60, "expires": 42}},)"
      R"({"elem": {"val": {"prefix": {"addr": "2001:db8::", "len": 64}}}},)"
      R"(17, {"elem": {}}]}}]})");
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, ElementsAre(BlockedEntry{"192.0.2.1", std::nullopt},
                              BlockedEntry{"198.51.100.0/24", std::nullopt},
                              BlockedEntry{"192.0.2.10-192.0.2.20", std::nullopt},
                              BlockedEntry{"203.0.113.7", 42s},
                              BlockedEntry{"2001:db8::/64", std::nullopt}));
  // An empty set has no "elem" member.
  EXPECT_THAT(parse_nft_set_json(R"({"nftables": [{"set": {"name": "s"}}]})").value(), IsEmpty());
  // Whitespace-only output is an empty list, not a failure.
  EXPECT_THAT(parse_nft_set_json(" \n").value(), IsEmpty());
  // A top-level array, an object without "nftables", a non-array "nftables" and plain nft text all
  // fail.
  for (const char* bad : {"[]", "{}", R"({"nftables": 1})", "table inet filter {"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_nft_set_json(bad));
  }
}

// Only add lines for the named set give entries. The create line, the line for "other" and the add
// line without an element are skipped. timeout 8 gives 8s, while timeout 0 and no timeout both
// give no expiry.
TEST(IpsetListingTest, AddLinesOfThatSetWithTheirTimeouts) {
  const std::string save =
      "create Q-v4 hash:net family inet hashsize 1024 maxelem 4194304 timeout 0\n"
      "add Q-v4 192.0.2.1 timeout 8\n"
      "add Q-v4 198.51.100.0/24 timeout 0\n"
      "add Q-v4 203.0.113.9\n"
      "add other 192.0.2.2 timeout 5\n"
      "add Q-v4\n";
  EXPECT_THAT(parse_ipset_save(save, "Q-v4"),
              ElementsAre(BlockedEntry{"192.0.2.1", 8s}, BlockedEntry{"198.51.100.0/24", std::nullopt},
                          BlockedEntry{"203.0.113.9", std::nullopt}));
}

TEST(ListingLinesTest, SplitsAtLineFeedsAndDropsTheCarriageReturnBeforeOne) {
  // The carriage return goes only when a line feed follows it, so the final "c\r" keeps it. An
  // empty line between two feeds stays, and a trailing feed adds no empty last element.
  EXPECT_THAT(listing_lines("a\r\nb\n\nc\r"), ElementsAre("a", "b", "", "c\r"));
  EXPECT_THAT(listing_lines(""), IsEmpty());
  // A byte that is not valid UTF-8 comes back replaced by the three bytes shown, not passed
  // through.
  EXPECT_THAT(listing_lines("x\xff\n"), ElementsAre("x\xEF\xBF\xBD"));
}

}  // namespace
}  // namespace quellis
