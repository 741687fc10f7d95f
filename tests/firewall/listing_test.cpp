#include "firewall/listing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quellis {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// As printed by nft 1.0.6 for the chain this system creates, plus rules an operator added.
const char* const NFT_LISTING =
    "table inet filter {\n"
    "\tchain QUELLIS { # handle 1\n"
    "\t\ttype filter hook input priority -100; policy accept;\n"
    "\t\tip saddr 198.51.100.4 drop # handle 7\n"
    "\t\tip6 saddr 2001:db8::1 drop # handle 8\n"
    "\t\tip saddr 198.51.100.4 drop # handle 9\n"
    "\t\tip saddr 192.0.2.5 counter packets 3 bytes 180 drop # handle 10\n"
    "\t\tip saddr 10.0.0.0/8 drop # handle 11\n"
    "\t\tip saddr 192.0.2.77 accept # handle 12\n"
    "\t\tip saddr 192.0.2.1 ip daddr 192.0.2.2 ip saddr 192.0.2.3 drop # handle 13\n"
    "\t}\r\n"
    "}\n";

TEST(NftListingTest, EveryTokenAfterSaddrOnDropLinesInOrderWithDuplicates) {
  EXPECT_THAT(parse_nft_blocked(NFT_LISTING),
              ElementsAre("198.51.100.4", "2001:db8::1", "198.51.100.4", "192.0.2.5", "10.0.0.0/8",
                          "192.0.2.1", "192.0.2.3"));
  EXPECT_THAT(parse_nft_blocked("ip saddr 198.51.100.4 drop # handle 7"), ElementsAre("198.51.100.4"));
  // "saddr" as the last token has nothing after it.
  EXPECT_THAT(parse_nft_blocked("drop saddr"), IsEmpty());
  EXPECT_THAT(parse_nft_blocked(""), IsEmpty());
}

TEST(NftListingTest, HandlesBelongOnlyToLinesNamingExactlyTheAddress) {
  struct Case {
    std::string_view name;
    std::string_view address;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"address listed twice", "198.51.100.4", {"7", "9"}},
      {"IPv6", "2001:db8::1", {"8"}},
      {"with counter", "192.0.2.5", {"10"}},
      {"prefix of another address", "198.51.100", {}},
      {"network as listed", "10.0.0.0/8", {"11"}},
      {"not a drop rule, still a rule of the address", "192.0.2.77", {"12"}},
      {"second saddr on the line", "192.0.2.3", {"13"}},
      {"no rule", "203.0.113.1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_nft_handles(NFT_LISTING, c.address), c.want);
  }
  // The chain line carries a handle but no address.
  EXPECT_THAT(parse_nft_handles("\tchain QUELLIS { # handle 1", "QUELLIS"), IsEmpty());
  // The handle is what follows the last "handle", trimmed.
  EXPECT_THAT(parse_nft_handles("ip saddr 1.2.3.4 drop comment \"handle\" # handle 42  \r\n", "1.2.3.4"),
              ElementsAre("42"));
}

TEST(IptablesListingTest, TheSourceColumnOfDropLines) {
  struct Case {
    std::string_view name;
    std::string_view listing;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nf_tables variant",
       "Chain QUELLIS (1 references)\n"
       "target     prot opt source               destination         \n"
       "DROP       0    --  10.0.0.1             0.0.0.0/0           \n"
       "DROP       0    --  10.0.0.1             0.0.0.0/0           \n"
       "DROP       0    --  10.9.0.0/16          0.0.0.0/0           \n",
       {"10.0.0.1", "10.0.0.1", "10.9.0.0/16"}},
      {"legacy variant with protocol names",
       "Chain QUELLIS (1 references)\n"
       "target     prot opt source               destination\n"
       "DROP       all  --  198.51.100.4         0.0.0.0/0\n"
       "ACCEPT     all  --  198.51.100.5         0.0.0.0/0\n",
       {"198.51.100.4"}},
      {"ip6tables",
       "Chain QUELLIS (1 references)\n"
       "target     prot opt source               destination         \n"
       "DROP       0    --  2001:db8::1          ::/0                \n",
       {"2001:db8::1"}},
      {"empty chain", "Chain QUELLIS (0 references)\ntarget     prot opt source               destination\n", {}},
      {"short DROP line", "DROP all --\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_iptables_blocked(c.listing), c.want);
  }
}

TEST(ListingLinesTest, SplitsAtLineFeedsAndDropsTheCarriageReturnBeforeOne) {
  EXPECT_THAT(listing_lines("a\r\nb\n\nc\r"), ElementsAre("a", "b", "", "c\r"));
  EXPECT_THAT(listing_lines(""), IsEmpty());
  EXPECT_THAT(listing_lines("x\xff\n"), ElementsAre("x\xEF\xBF\xBD"));
}

}  // namespace
}  // namespace quellis
