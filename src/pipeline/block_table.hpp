#pragma once
// The daemon's table of blocked addresses and their expiries, and its state file
// "/var/lib/quellis/blocks.json" that the operator commands read without privileges.

#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/state_file.hpp"

namespace quellis {

class BlockTable {
 public:
  BlockTable() = default;
  // A copy indexes its own entries; a move keeps the nodes the index points into.
  BlockTable(const BlockTable& other);
  BlockTable& operator=(const BlockTable& other);
  BlockTable(BlockTable&&) noexcept = default;
  BlockTable& operator=(BlockTable&&) noexcept = default;
  /// Adds `ip` or replaces its expiry.
  void insert(const std::string& ip, TimePoint expiry);
  /// True when `ip` was present.
  bool remove(const std::string& ip);
  std::optional<TimePoint> expiry(std::string_view ip) const;
  bool contains(std::string_view ip) const { return expiry(ip).has_value(); }

  /// The entry that holds `target` (an address or "addr/len"): the entry itself, or else
  /// the widest stored network that contains it. nullopt when none does, or `target` is not
  /// an address. After a change of the IPv6 prefix length the stored networks and the new
  /// keys differ in length, and a source inside a stored network is blocked all the same.
  std::optional<std::string> covering(std::string_view target) const;
  /// As covering, but only a strictly wider network counts, never `target` itself.
  std::optional<std::string> covering_wider(std::string_view target) const;
  /// The entries strictly inside network `target` (narrower networks and addresses), in
  /// address order; none when `target` is a plain address or not an address at all.
  std::vector<std::string> covered_by(std::string_view target) const;
  /// Addresses whose expiry is not later than `now`, in table order (not removed).
  std::vector<std::string> expired(TimePoint now) const;
  std::size_t count() const { return m_entries.size(); }
  const std::map<std::string, TimePoint, std::less<>>& entries() const { return m_entries; }

 private:
  // An entry as a network: the family, its address bytes with the host bits cleared (IPv4
  // in the first 4) and its length. Ordered by family, then bytes, then length, so the
  // networks inside a given one form one contiguous range.
  struct Net {
    std::uint8_t family = 0;
    std::array<std::uint8_t, 16> bytes{};
    std::uint8_t len = 0;
    auto operator<=>(const Net&) const = default;
  };
  static std::optional<Net> parse_net(std::string_view text);
  std::optional<std::string> find_covering(std::string_view target, bool wider_only) const;

  std::map<std::string, TimePoint, std::less<>> m_entries;
  // The same entries by their exact text, pointing into m_entries' nodes (which never
  // move): the pipeline asks for nearly every event, and a tree walk of string compares
  // over thousands of blocks cost more than the rest of its gates.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string_view, const TimePoint*, TextHash, std::equal_to<>> m_exact;
  // Every entry that parses as an address or network, to answer coverage questions without
  // a scan of the table on every event.
  std::map<Net, std::string> m_nets;
  // How many entries of each (family, length): the lengths a covering network can have.
  std::map<std::pair<std::uint8_t, std::uint8_t>, std::size_t> m_lengths;
  // Whole IPv4 entries not written as the plain dotted quad ("010.0.0.1" in a hand-edited
  // file): while there are none and no IPv4 network is stored, a dotted-quad address missing
  // from m_exact is held by nothing, and the pipeline's gate needs no parse.
  std::size_t m_v4_spelled_apart = 0;
  bool only_whole_v4() const;
};

/// The blocks.json text: {"blocks": [{"expires", "ip"}...], "count", "updated"}, keys
/// sorted, two-space indentation; expiries with the local offset, `updated` in UTC.
std::string blocks_json(const BlockTable& table, TimePoint now);

/// Writes blocks.json at `state_file` through a uniquely named temporary file in the same
/// directory, fsync and rename, so a crash never leaves half a file and the daemon and an
/// operator command never write into one temporary file. Failures are logged (a missing or
/// read-only state directory only at DEBUG) and never returned: the in-memory table stays
/// authoritative. Returns the stamp of the file written.
std::optional<FileStamp> save_blocks(const BlockTable& table, const std::filesystem::path& state_file,
                                     TimePoint now);

/// The entries of a blocks.json text: address -> recorded expiry (none when the entry has
/// no readable "expires"). An error when the text is not a JSON object with a "blocks"
/// array; elements without a text "ip" are skipped.
Result<std::map<std::string, std::optional<TimePoint>>> parse_blocks_json(std::string_view text);

}  // namespace quellis
