#pragma once
// Readers of the firewall tools' listings. They take the tool's standard output as text
// and return the texts exactly as printed: no address parsing, validation or de-duplication.

#include <string>
#include <string_view>
#include <vector>

namespace quellis {

/// Lines of tool output: split at line feeds, a carriage return before one dropped,
/// invalid UTF-8 replaced.
std::vector<std::string> listing_lines(std::string_view output);

/// From `nft -a list chain` output: for every line holding both "saddr" and "drop", the
/// token after each "saddr" token. A line may contribute several entries.
std::vector<std::string> parse_nft_blocked(std::string_view output);

/// From `nft -a list chain` output: the handles of the rules whose "saddr" token is
/// followed by exactly `address`, taken after the last "handle" on the line.
std::vector<std::string> parse_nft_handles(std::string_view output, std::string_view address);

/// From `iptables -L {chain} -n` output: the fourth field (the source column) of every
/// line holding "DROP" with at least four fields.
std::vector<std::string> parse_iptables_blocked(std::string_view output);

/// Splits at runs of ASCII white space.
std::vector<std::string_view> split_fields(std::string_view line);

}  // namespace quellis
