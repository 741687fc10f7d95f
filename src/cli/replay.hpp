#pragma once
// Replay of raw log lines through classification, the allowlist and the rules, on the
// lines' own clock, without any side effect: the answer to "would this log have been
// blocked?".

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cli/replay_tally.hpp"
#include "cli/replay_time.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "daemon/allowlist.hpp"
#include "engine/security_event.hpp"
#include "rule_loader/rule_set.hpp"

namespace quellis::cli {

/// Lines longer than this are skipped whole (counted as overlong): the reader never holds
/// more than one chunk plus one such line.
inline constexpr std::size_t MAX_REPLAY_LINE = 64 * 1024;
/// Distinct addresses tallied for the top list; events of addresses beyond are counted
/// apart, so a flood of rotating addresses cannot grow the tally without bound.
inline constexpr std::size_t MAX_TALLIED_ADDRESSES = 100'000;

/// The first block decided for one address, with the line that tipped it.
struct ReplayBlock {
  std::string ip;
  std::string rule;
  std::string action;
  TimePoint time;
  std::string file;
  std::uint64_t line_number = 0;
  std::string line;
};

struct RuleDecisions {
  std::uint64_t block = 0;
  std::uint64_t alert = 0;
  std::uint64_t log = 0;
};

struct ReplayReport {
  std::uint64_t lines_read = 0;
  std::uint64_t events = 0;
  std::uint64_t invalid_utf8 = 0;
  std::uint64_t overlong = 0;
  std::uint64_t without_address = 0;  // events naming no remote address ("local")
  std::uint64_t allowlisted = 0;
  std::uint64_t while_blocked = 0;    // events of an address already blocked at that time
  std::uint64_t rate_limited = 0;     // blocks the per-minute limit would have refused
  std::uint64_t untallied = 0;        // events of addresses past MAX_TALLIED_ADDRESSES
  std::map<std::string, std::uint64_t, std::less<>> events_by_type;
  std::map<std::string, RuleDecisions, std::less<>> decisions_by_rule;
  AddressTally events_by_ip{MAX_TALLIED_ADDRESSES};
  std::vector<ReplayBlock> blocked;  // first block per address, in line order
};

/// One event line, for --verbose.
struct ReplayEvent {
  std::string_view file;
  std::uint64_t line_number;
  TimePoint time;
  const Classification& classification;
};

/// Runs lines through the pipeline as the daemon would, with each line's time as `now`.
/// Blocks last max(rule ttl, escalation level) as they would in the daemon; the escalation
/// history starts empty and lives only in memory.
class Replayer {
 public:
  /// `rules` and `allowlist` must outlive the replayer. `source`: "auth", "web", or absent
  /// (guessed per line).
  Replayer(RuleSet& rules, const Allowlist& allowlist, std::uint32_t max_blocks_per_minute,
           std::optional<std::string> source);
  // Holds pointers into its own report.
  Replayer(const Replayer&) = delete;
  Replayer& operator=(const Replayer&) = delete;

  /// Feeds one raw line (no newline) of `file`, read by `clock`. `on_event`, when set, sees
  /// each event line.
  void feed(std::string_view raw, LineClock& clock, std::string_view file, std::uint64_t line_number,
            const std::function<void(const ReplayEvent&)>* on_event = nullptr);
  /// Counts a line skipped for its length.
  void skip_overlong() {
    ++m_report.lines_read;
    ++m_report.overlong;
  }

  const ReplayReport& report() const { return m_report; }

 private:
  // Allowlist, blocks in force and the rules, for an event with an address.
  void judge(const Classification& c, TimePoint now, std::string_view line, std::string_view file,
             std::uint64_t line_number);
  void decide(const Decision& decision, TimePoint now, std::string_view raw, std::string_view file,
              std::uint64_t line_number);
  std::uint64_t block_seconds(const std::string& ip, std::uint32_t ttl, TimePoint now, bool& permanent);

  RuleSet& m_rules;
  const Allowlist& m_allowlist;
  std::uint32_t m_max_blocks_per_minute;
  std::optional<std::string> m_source;
  ReplayReport m_report;
  std::unordered_map<std::string, TimePoint> m_blocked_until;
  std::unordered_set<std::string> m_reported;  // addresses already in report().blocked
  std::unordered_map<std::string, std::vector<std::int64_t>> m_offenses;
  std::optional<TimePoint> m_window_start;
  std::uint32_t m_window_count = 0;
  std::optional<TimePoint> m_last_prune;
  SecurityEvent m_event;  // reused: only type, ip and user are read by evaluation
  // The counters of report().events_by_type by type: a handful of types of distinct
  // lengths, found with hardly a byte compared (map nodes do not move).
  std::vector<std::pair<std::string, std::uint64_t*>> m_type_counters;
};

/// Reads `fd` in fixed chunks and calls `on_line` for each line without its newline (a
/// trailing carriage return kept), `on_overlong` for each line longer than MAX_REPLAY_LINE,
/// and `on_progress` with the bytes read so far after each chunk. Memory stays bounded
/// whatever the file's size. An error carries the read failure.
Result<> read_lines(int fd, const std::function<void(std::string_view)>& on_line,
                    const std::function<void()>& on_overlong,
                    const std::function<void(std::uint64_t)>& on_progress);

}  // namespace quellis::cli
