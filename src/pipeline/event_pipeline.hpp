#pragma once
// The one decision pipeline: what happens to a security event between classification and
// the world. The daemon and the log replay both run it, so that "would this log have been
// blocked?" is answered by the code that blocks.
//
//   allowlist (address and prefix key) -> blocks in force -> baseline observe ->
//   correlation -> rules -> rate limit -> escalation -> block plan
//
// What differs between the two is behind three seams: the time an event is judged at (wall
// time in the daemon, the line's own time in a replay), the escalation history (the ledger
// file, or memory) and the sink (firewall, blocks.json, audit and propagation in the
// daemon; the report in a replay). The pipeline owns the decision state: the block table,
// the per-minute block window and the host's addresses no block may cover.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/interfaces.hpp"
#include "config/config.hpp"
#include "engine/decision.hpp"
#include "engine/security_event.hpp"
#include "escalation/escalation_ledger.hpp"
#include "ingest/normalize_line.hpp"
#include "pipeline/allowlist.hpp"
#include "pipeline/block_refusal.hpp"
#include "pipeline/block_table.hpp"
#include "pipeline/escalation_history.hpp"

namespace quellis {

class BaselineEngine;
class CorrelationEngine;
class RuleSet;
struct CorrelationMatch;

/// Expiry of a permanent block: 100 years of 365 days.
inline constexpr std::chrono::seconds PERMANENT_BLOCK_SECONDS{3'153'600'000LL};
/// The per-minute block limit's window.
inline constexpr std::chrono::seconds BLOCK_RATE_WINDOW{60};

/// A steady time: the per-minute block window must not move when the wall clock is set.
using PaceTime = std::chrono::steady_clock::time_point;

/// When an event is judged.
struct PipelineTime {
  /// Rule windows, expiries, escalation.
  TimePoint wall;
  /// The per-minute block window.
  PaceTime pace;

  /// A replay's time: the line's own, for both (the lines arrived at that pace).
  static PipelineTime of_line(TimePoint line_time) {
    return {line_time, PaceTime(std::chrono::duration_cast<PaceTime::duration>(line_time.time_since_epoch()))};
  }
};

/// The stages an event passes that the owner may replace (a reload builds a new
/// correlation engine). Null: the stage is off.
struct PipelineStages {
  RuleSet& rules;
  CorrelationEngine* correlation = nullptr;
  BaselineEngine* baseline = nullptr;
};

/// A block the pipeline decided, before the world is asked.
struct BlockPlan {
  const Decision& decision;
  TimePoint now;
  PaceTime pace;
  /// The level the block gets if it is put in force now.
  EscalationResult planned;
  /// How long the kernel element lasts; none: permanent.
  std::optional<std::chrono::seconds> kernel_ttl;
  /// Stored entries strictly inside the network blocked (the IPv6 prefix was shortened):
  /// the block replaces them, and outlasts the longest of them.
  std::vector<std::string> replaces;
  std::optional<TimePoint> replaces_until;
};

/// Where the pipeline's decisions go. Every member but enforce() only reports.
class PipelineSink {
 public:
  virtual ~PipelineSink() = default;
  /// A correlation chain completed for `ip` (its decision follows through decided()).
  virtual void matched(const CorrelationMatch& match, const std::string& ip) {
    (void)match;
    (void)ip;
  }
  /// A rule or chain reached a decision (before any gate of the block path).
  virtual void decided(const Decision& decision) { (void)decision; }
  virtual void log_only(const Decision& decision) { (void)decision; }
  virtual void alert(const Decision& decision) { (void)decision; }
  /// A block that must not happen (the host itself, a special address, the allowlist).
  virtual void refused(const Decision& decision, BlockRefusal why, PaceTime pace) {
    (void)decision;
    (void)why;
    (void)pace;
  }
  /// A block over the per-minute limit; `in_window` blocks were already taken.
  virtual void rate_limited(const Decision& decision, std::uint32_t in_window) {
    (void)decision;
    (void)in_window;
  }
  /// Puts the block in force. False: the world refused it; nothing is recorded, so the
  /// next event of the address is judged again. The sink reports its own failure.
  virtual bool enforce(const BlockPlan& plan) {
    (void)plan;
    return true;
  }
  /// The block is recorded: history, then table, with `expiry`.
  virtual void blocked(const BlockPlan& plan, const EscalationResult& escalation, TimePoint expiry) {
    (void)plan;
    (void)escalation;
    (void)expiry;
  }
  /// A table entry was found expired by an event it held, and left the table: lift it.
  virtual void lapsed(const std::string& entry) { (void)entry; }
};

/// How an event left the pipeline.
enum class Verdict {
  NoAddress,      // the line names no remote source
  Allowlisted,    // the address or its prefix key is allowlisted
  WhileBlocked,   // a block in force holds it
  NoDecision,     // no rule or chain decided
  Logged,
  Alerted,
  Refused,        // a block the refusal gate turned away
  RateLimited,    // a block over the per-minute limit
  NotEnforced,    // a block the world refused
  Blocked,
};

/// "no_address", "allowlisted", ... as --explain prints them.
std::string_view verdict_name(Verdict verdict);

/// What --explain shows of one event's way: each gate by name with what it found.
using PipelineTrace = std::function<void(std::string_view gate, std::string_view detail)>;

class EventPipeline {
 public:
  /// `allowlist` and `history` must outlive the pipeline. The rate window starts with the
  /// first block attempted.
  EventPipeline(const Allowlist& allowlist, EscalationHistory& history, const SafetyConfig& safety);
  EventPipeline(const EventPipeline&) = delete;
  EventPipeline& operator=(const EventPipeline&) = delete;

  /// The line rule every source applies before classification (see normalize_line).
  static NormalizedLine clean(std::string_view raw) { return normalize_line(raw); }

  /// Judges one event at `time`, through every gate in order. `trace`, when given, hears
  /// every gate the event meets.
  Verdict judge(const SecurityEvent& event, PipelineTime time, const PipelineStages& stages, PipelineSink& sink,
                const PipelineTrace* trace = nullptr);
  /// The decision path alone: log and alert go to the sink; a block passes the refusal
  /// gate, the rate limit and escalation, and becomes a plan the sink enforces.
  Verdict act(const Decision& decision, PipelineTime time, PipelineSink& sink, const PipelineTrace* trace = nullptr);

  // --- the gates, for the world's own paths (fleet import, switch to enforce) --------------

  /// The key a source is counted and blocked by: its IPv6 prefix network (source_key),
  /// unless that network holds an address of this host, then the single address `ip`.
  std::string block_key(const std::string& ip) const;
  /// The same with the prefix key already worked out.
  std::string block_key(const std::string& ip, const std::string& key) const;
  bool is_allowed(std::string_view ip) const { return m_allowlist.is_allowed(ip); }
  /// The gate every block passes (block_refusal), with the allowlist: why a block of
  /// `target` asked for by `origin` must not happen, or nullopt.
  std::optional<BlockRefusal> refusal(std::string_view target, BlockOrigin origin) const;
  /// True while `ip`, or a stored network that contains it, has an expiry later than
  /// `now`. An expired entry leaves the table and goes to sink.lapsed(); the next covering
  /// entry, if any, is asked.
  bool is_blocked(const std::string& ip, TimePoint now, PipelineSink& sink);

  /// Where the host's interface addresses come from; reads them at once.
  void set_interface_source(InterfaceAddressSource source);
  /// Reads the interface addresses again.
  void refresh_local_addresses();
  const LocalAddresses& local_addresses() const { return m_local; }

  /// Stored entries strictly inside a network about to be blocked, and their latest expiry.
  struct Narrower {
    std::vector<std::string> entries;
    std::optional<TimePoint> latest;
  };
  Narrower narrower_blocks(const std::string& ip) const;
  /// `ttl`, lengthened to outlast every entry of `narrower` (none stays none: permanent).
  static std::optional<std::chrono::seconds> outlasting(std::optional<std::chrono::seconds> ttl,
                                                        const Narrower& narrower, TimePoint now);

  BlockTable& blocks() { return m_blocks; }
  const BlockTable& blocks() const { return m_blocks; }
  /// Blocks counted in the current rate window.
  std::uint32_t blocks_in_window() const { return m_window_count; }
  std::uint32_t ipv6_prefix() const { return m_ipv6_prefix; }

 private:
  bool take_block_slot(PaceTime pace);

  const Allowlist& m_allowlist;
  EscalationHistory& m_history;
  std::uint32_t m_ipv6_prefix;
  std::uint32_t m_max_blocks_per_minute;
  BlockTable m_blocks;
  std::optional<PaceTime> m_window_start;
  std::uint32_t m_window_count = 0;
  InterfaceAddressSource m_interfaces;
  LocalAddresses m_local;
  SecurityEvent m_counted;  // the event under its prefix key, reused
};

/// Whether `e` is a block: a permanent one lies 100 years ahead, the longest temporary
/// one (a signed 32-bit ttl) less than 69.
bool is_permanent_expiry(TimePoint expiry, TimePoint now);

}  // namespace quellis
