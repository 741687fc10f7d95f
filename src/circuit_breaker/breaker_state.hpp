#pragma once
// The breaker's state and its file "/var/lib/quellis/circuit_breaker.json": compact JSON,
// members `imported`, `imported_at`, `imported_hosts`, `pending`, `propagated`, `unbanned`,
// object keys sorted. Readers of older files find the newer members absent: empty.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quellis {

/// An address waiting for propagation.
struct PendingEntry {
  /// Seconds since the epoch, with fraction, of the first permanent block (or of the first
  /// fleet report, for an address only other hosts have reported so far).
  double first_seen = 0;
  /// Permanent blocks seen on this host while pending (0: only reported by the fleet).
  std::uint32_t detections = 0;
  /// Distinct reporting hosts, in order of first report.
  std::vector<std::string> hosts;

  bool operator==(const PendingEntry&) const = default;
};

/// The fleet file an operator's local unban overrode.
struct UnbanEntry {
  std::string timestamp;  // the imported file's `timestamp`
  std::string host;       // its publishing host

  bool operator==(const UnbanEntry&) const = default;
};

struct BreakerState {
  std::map<std::string, PendingEntry> pending;
  std::set<std::string> propagated;
  /// Addresses taken from the fleet directory.
  std::set<std::string> imported;
  /// Per imported address, the fleet file's `timestamp` text that was imported: the same
  /// file is never imported twice, so a local unban sticks until the file is republished.
  std::map<std::string, std::string> imported_at;
  /// Per imported address, the host whose file was imported.
  std::map<std::string, std::string> imported_hosts;
  /// Imported addresses an operator unbanned here: no fleet file brings them back until
  /// `propagation --reimport` clears the entry.
  std::map<std::string, UnbanEntry> unbanned;

  bool operator==(const BreakerState&) const = default;
};

/// The file's compact text.
std::string serialize_state(const BreakerState& state);

/// Parses the file's text. Not JSON or not an object: nullopt. Pending members that are
/// not a valid PendingEntry and non-string addresses are skipped one by one.
std::optional<BreakerState> parse_state(std::string_view text);

}  // namespace quellis
