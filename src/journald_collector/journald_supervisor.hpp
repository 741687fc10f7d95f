#pragma once
// Keeping the journal reader alive after the start-up liveness check: a `journalctl` that
// ends later (journald restarted by a package upgrade, say) would otherwise leave the
// daemon reading nothing, for good, with nothing in the log to say so.

#include <chrono>
#include <optional>

#include "common/line_queue.hpp"
#include "journald_collector/collector_selection.hpp"
#include "journald_collector/journald_collector.hpp"

namespace quellis {

class JournaldSupervisor {
 public:
  /// Without a closed pipe, the child is looked at when more than this has passed since
  /// the last look: the cadence of the main loop's maintenance tick.
  static constexpr std::chrono::seconds CHECK_INTERVAL{60};
  static constexpr std::chrono::seconds FIRST_BACKOFF{1};
  static constexpr std::chrono::seconds MAX_BACKOFF{60};
  /// A reader that cannot be kept running for this long is given up for the files.
  static constexpr std::chrono::minutes GIVE_UP_AFTER{5};

  enum class State {
    /// A reader runs (or `journald_active` is false and there is nothing to watch).
    Watching,
    /// The reader ended; the next start is due at next_attempt().
    Restarting,
    /// Restarting failed for GIVE_UP_AFTER: the file collectors took over, for good.
    GaveUp,
  };

  /// Called once per main-loop pass, after the one-time liveness check has been done.
  /// While `journald_active`: when the reader's pipe has closed, or more than
  /// CHECK_INTERVAL after the last look the child has ended, logs WARN "Journald reader
  /// ended ({status}), restarting in {n}s", stops and discards the collector and starts a
  /// new one after the back-off (1 s, doubling up to 60 s; reset once a restarted reader
  /// is found running at a later look). When the reader has not stayed up since the first
  /// failure for GIVE_UP_AFTER, logs WARN "Journald reader could not be restarted for 5
  /// minutes, falling back to file tailing", clears the journal's sources and flag and
  /// starts the file collectors.
  void supervise(const CollectorMembers& members, const LineSink& sink, const JournaldEnv& env,
                 MonotonicTime now);

  State state() const { return m_state; }
  /// When the next start is attempted (meaningful while Restarting).
  MonotonicTime next_attempt() const { return m_next_attempt; }

 private:
  void reader_ended(const CollectorMembers& members, MonotonicTime now);
  void try_restart(const CollectorMembers& members, const LineSink& sink, const JournaldEnv& env,
                   MonotonicTime now);
  void give_up(const CollectorMembers& members, const LineSink& sink, const JournaldEnv& env);
  void grow_backoff();

  State m_state = State::Watching;
  std::optional<MonotonicTime> m_last_look;
  /// When the reader first ended in the current run of failures; empty while healthy.
  std::optional<MonotonicTime> m_failing_since;
  std::chrono::seconds m_backoff = FIRST_BACKOFF;
  MonotonicTime m_next_attempt{};
};

}  // namespace quellis
