#pragma once
// Readers of the firewall tools' listings. They take the tool's standard output as text
// and return the texts exactly as printed: no address parsing, validation or de-duplication.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "firewall/firewall.hpp"

namespace quellis {

/// Lines of tool output: split at line feeds, a carriage return before one dropped,
/// invalid UTF-8 replaced.
std::vector<std::string> listing_lines(std::string_view output);

/// Splits at runs of white space.
std::vector<std::string_view> split_fields(std::string_view line);

/// A drop rule of the earlier layout: one rule per source address.
struct PerAddressRule {
  IpFamily family;
  std::string address;
  /// nft rule handle; empty for iptables.
  std::string handle;
  bool operator==(const PerAddressRule&) const = default;
};

/// What the chain holds: the set match rules, and per-address rules still to migrate.
struct ChainState {
  /// Sets named by a drop rule for sources of that family.
  std::vector<std::pair<IpFamily, std::string>> set_rules;
  std::vector<PerAddressRule> per_address;
  bool has_set_rule(IpFamily family, std::string_view set) const;
};

/// From `nft -a list chain` output: a line "ip|ip6 saddr @SET drop" is a set match rule;
/// a line "ip|ip6 saddr ADDRESS drop [# handle N]" is a per-address rule. Anything else
/// (other matches, counters, other verdicts) is neither.
ChainState parse_nft_chain(std::string_view output);

/// From `iptables -S {chain}` output (one family): "-A {chain} -m set --match-set SET src
/// -j DROP" is a set match rule; "-A {chain} -s ADDRESS -j DROP" a per-address rule, its
/// address without a host-length suffix (/32, /128).
ChainState parse_iptables_chain(std::string_view output, std::string_view chain, IpFamily family);

/// From `nft list chains` output: whether `chain` is listed inside "table inet {table}".
bool nft_chain_listed(std::string_view output, std::string_view table, std::string_view chain);

/// From `nft -j list set` output: every element, a network written "addr/len", with its
/// remaining timeout ("expires", whole seconds). Empty output lists nothing; an error when
/// the text is not such a listing.
Result<std::vector<BlockedEntry>> parse_nft_set_json(std::string_view output);

/// From `ipset save {set}` output: every "add {set} ADDRESS [timeout N]" line; timeout 0
/// (or none) means the element never times out.
std::vector<BlockedEntry> parse_ipset_save(std::string_view output, std::string_view set);

}  // namespace quellis
