#pragma once
// The repeat-offender ledger: per address the Unix times of its past blocks, turned into
// an escalation level (30 minutes, 6 hours, 7 days, permanent) at every new block.
// Stored compactly in "/var/lib/quellis/escalation.json" under the injected root.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/root.hpp"
#include "common/state_file.hpp"

namespace quellis {

struct EscalationLevel {
  std::uint8_t level;
  std::optional<std::uint64_t> duration_seconds;  // none: permanent
  std::string_view name;
};

/// The four levels, in order.
inline constexpr EscalationLevel ESCALATION_LEVELS[4] = {
    {0, 1800, "30 minutes"},
    {1, 21600, "6 hours"},
    {2, 604800, "7 days"},
    {3, std::nullopt, "permanent"},
};

struct EscalationResult {
  std::uint8_t level = 0;
  std::string level_name;
  /// For levels 0 to 2 the larger of the level's duration and the rule's ttl; none when
  /// the block is permanent.
  std::optional<std::uint64_t> duration;
  /// Offences of the address younger than 30 days, this one included.
  std::uint64_t offense_number = 0;
};

using OffenseMap = std::map<std::string, std::vector<std::int64_t>>;

/// The level rule on one address's history of Unix seconds at `t`: drops offences 30 days
/// old or older from `times`, then counts those of the last day and week. `times` does not
/// yet hold the offence being assessed.
EscalationResult assess_offenses(std::vector<std::int64_t>& times, std::int64_t rule_ttl_seconds,
                                 std::int64_t t);

/// The file's text: a compact JSON object of address -> array of Unix seconds.
std::string serialize_offenses(const OffenseMap& offenses);

/// Parses the file's text; an error when it is not a JSON object of arrays of integers.
Result<OffenseMap> parse_offenses(std::string_view text);

class EscalationLedger {
 public:
  /// An empty ledger stored at `path` (nothing is read).
  explicit EscalationLedger(std::filesystem::path path);

  /// Reads "/var/lib/quellis/escalation.json" under `root`. A missing file is an empty
  /// ledger. A file that exists but cannot be read or parsed is logged at ERROR and left
  /// untouched; the ledger starts empty and the damaged file is renamed to
  /// "escalation.json.corrupt" before the first save, so no history is overwritten unseen.
  static EscalationLedger load(const Root& root);
  /// Same as load() for an explicit file.
  static EscalationLedger load_file(std::filesystem::path path);

  /// Moving is for construction only: nothing may use either ledger meanwhile.
  EscalationLedger(EscalationLedger&& other) noexcept;
  EscalationLedger& operator=(EscalationLedger&& other) noexcept;
  EscalationLedger(const EscalationLedger&) = delete;
  EscalationLedger& operator=(const EscalationLedger&) = delete;

  /// Records an offence of `ip` at `now` and returns its level; offences 30 days old or
  /// more are dropped for good, for every address. The file is read again first when
  /// another process replaced it since this ledger last read or wrote it (an operator's
  /// reset must stick). Saves the file (errors logged at DEBUG, never returned: the
  /// in-memory ledger stays authoritative).
  EscalationResult record_offense(const std::string& ip, std::int64_t rule_ttl_seconds,
                                  TimePoint now);

  /// What record_offense would return at `now`, without recording anything (a block that
  /// the firewall refuses must not count as an offence). Re-reads a replaced file likewise.
  EscalationResult preview_offense(const std::string& ip, std::int64_t rule_ttl_seconds,
                                   TimePoint now);

  /// From now on record_offense leaves the write to save_if_changed (the daemon runs it on
  /// its background worker), so a block never waits for the disk. Other writes stay at once.
  void defer_saves();
  /// True while a deferred offence is not yet written.
  bool save_pending() const;
  /// Writes the ledger when a deferred offence is unwritten; false when nothing was. Takes
  /// in another writer's replacement first, keeping the unwritten offences on top of it.
  /// Serialises under the lock and writes without it. On an error the offences stay
  /// pending for the next call.
  Result<bool> save_if_changed(TimePoint now);

  /// Removes `ip`; true when it was tracked. Saves only then; a failed save is an error.
  Result<bool> reset(const std::string& ip);

  /// Removes every address, saves the empty ledger and returns how many were removed.
  Result<std::size_t> reset_all();

  std::size_t tracked_count() const;
  /// The recorded offence times of `ip` (empty when untracked), oldest first.
  std::vector<std::int64_t> offenses(const std::string& ip) const;
  const std::filesystem::path& path() const { return m_path; }
  /// Where a damaged file is (or would be) kept.
  std::filesystem::path corrupt_path() const;

 private:
  // `now` set: offences older than the longest window looked at are dropped first.
  Result<> save_locked(std::optional<TimePoint> now = std::nullopt);
  void prune_locked(TimePoint now);
  // The directory, and a damaged file set aside.
  Result<> prepare_write_locked();
  void reload_if_replaced_locked();

  std::filesystem::path m_path;
  mutable std::mutex m_mutex;
  OffenseMap m_offenses;
  // Set while the file on disk could not be read: it must be set aside, not overwritten.
  bool m_damaged_on_disk = false;
  // The file as this ledger last read or wrote it.
  std::optional<FileStamp> m_stamp;
  // Deferred saves: offences recorded and not yet written (kept until a write succeeds, so
  // a reload in between cannot lose them), whether the ledger needs a write, and whether
  // one is between its serialisation and its stamp.
  bool m_deferred = false;
  bool m_dirty = false;
  bool m_saving = false;
  std::vector<std::pair<std::string, std::int64_t>> m_unsaved;
};

}  // namespace quellis
