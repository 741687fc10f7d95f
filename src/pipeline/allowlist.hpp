#pragma once
// Addresses and networks the daemon never acts against, read from a text file of one
// entry per line ("#" comments, CIDR networks, plain addresses).

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quellis {

struct AllowlistCounts {
  std::size_t addresses = 0;
  std::size_t networks = 0;
  bool operator==(const AllowlistCounts&) const = default;
};

/// One CIDR network; host bits of `address` are kept and ignored by the test.
struct AllowlistNetwork {
  bool v6 = false;
  std::array<std::uint8_t, 16> address{};  // IPv4 uses the first four bytes
  unsigned prefix = 0;
};

/// Two networks of one family overlap when they agree on their shorter prefix.
bool networks_overlap(const AllowlistNetwork& a, const AllowlistNetwork& b);

/// Parses "a.b.c.d/len" (len <= 32) or, failing that, an IPv6 "addr/len" (len <= 128). An
/// IPv4-mapped network ::ffff:a.b.c.d/len with len >= 96 comes back as IPv4 (len - 96).
std::optional<AllowlistNetwork> parse_network(std::string_view text);

class Allowlist {
 public:
  /// An empty allowlist on `path`; nothing is read until load_allowlist().
  explicit Allowlist(std::filesystem::path path);

  /// (Re)reads the file: the number of distinct address texts and of networks. A missing
  /// or unreadable file yields an empty list and (0, 0); no error is logged.
  AllowlistCounts load_allowlist();

  /// Reloads when the file can be examined and its modification time is later than the
  /// one recorded at the last load (or none was recorded). True when it reloaded. A deleted
  /// file is not noticed: the loaded entries stay in force.
  bool reload_if_changed();

  /// Whether `address` (an event's address; normalised here too, so ::ffff:a.b.c.d is
  /// a.b.c.d) is listed or inside a network of its own family. A network text
  /// ("2001:db8:1:2::/64") is allowed when any entry, address or network, overlaps it.
  bool is_allowed(std::string_view address) const;

  AllowlistCounts counts() const { return {m_addresses.size(), m_networks.size()}; }
  const std::filesystem::path& path() const { return m_path; }
  /// Modification time (ns since the epoch) recorded at the last load of an existing file.
  std::optional<long long> mtime() const { return m_mtime; }

 private:
  std::filesystem::path m_path;
  std::set<std::string, std::less<>> m_addresses;
  std::vector<AllowlistNetwork> m_networks;
  std::vector<AllowlistNetwork> m_address_networks;  // the valid addresses, full length
  std::optional<long long> m_mtime;
};

}  // namespace quellis
