#pragma once
// The daemon's table of blocked addresses and their expiries, and its state file
// "/var/lib/quellis/blocks.json" that the operator commands read without privileges.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/state_file.hpp"

namespace quellis {

class BlockTable {
 public:
  /// Adds `ip` or replaces its expiry.
  void insert(const std::string& ip, TimePoint expiry);
  /// True when `ip` was present.
  bool remove(const std::string& ip);
  std::optional<TimePoint> expiry(std::string_view ip) const;
  bool contains(std::string_view ip) const { return expiry(ip).has_value(); }
  /// Addresses whose expiry is not later than `now`, in table order (not removed).
  std::vector<std::string> expired(TimePoint now) const;
  std::size_t count() const { return m_entries.size(); }
  const std::map<std::string, TimePoint, std::less<>>& entries() const { return m_entries; }

 private:
  std::map<std::string, TimePoint, std::less<>> m_entries;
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
