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

/// Writes blocks.json under `state_file` through "{state_file}.tmp", fsync and rename, so
/// a crash never leaves half a file. Failures are logged (a missing or read-only state
/// directory only at DEBUG) and never returned: the in-memory table stays authoritative.
void save_blocks(const BlockTable& table, const std::filesystem::path& state_file, TimePoint now);

}  // namespace quellis
