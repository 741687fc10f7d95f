#pragma once
// Choosing the daemon's log source: the journal when it is usable, otherwise the file
// collectors, and the one-time switch to files when the journal child has died early.

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "collectors/file_collector.hpp"
#include "common/line_queue.hpp"
#include "common/root.hpp"
#include "config/config.hpp"
#include "journald_collector/journald_collector.hpp"

namespace quellis {

/// The daemon's collector members, by reference, so that start-up and the main loop
/// change them in one place.
struct CollectorMembers {
  std::unique_ptr<JournaldCollector>& journald;
  /// Source labels the journal serves; the main loop does not poll files with them.
  std::vector<std::string>& journald_sources;
  /// True while the journal is the source of authentication lines.
  bool& journald_active;
  FileCollectors& file_collectors;
  /// The configured collectors: the journal's services and whether it is turned off, and
  /// the files that must not be followed (`enabled: false`). Empty: the defaults.
  std::span<const CollectorConfig> configured = {};
};

/// Start-up, once `running` is true: stops stray journal readers, creates and starts the
/// journal collector with the settings derived from the configured collectors (on success:
/// "auth" served by the journal, `journald_active` set, the collector kept), else starts
/// the file collectors.
void start_log_collectors(const CollectorMembers& members, const LineSink& sink, const JournaldEnv& env);

/// The main loop's one-time journal liveness check.
class JournaldLivenessCheck {
 public:
  static constexpr auto GRACE = std::chrono::seconds(5);

  /// `loop_start`: when the main loop began, on the monotonic clock.
  explicit JournaldLivenessCheck(MonotonicTime loop_start) : m_loop_start(loop_start) {}

  /// On the first call while `journald_active` and more than GRACE after the loop began:
  /// keeps the journal when its child still runs, otherwise stops and discards the
  /// collector, clears the journal's sources and flag and starts the file collectors.
  /// Every later call does nothing. Returns whether the check ran in this call.
  bool run_if_due(const CollectorMembers& members, const LineSink& sink, const Root& root, MonotonicTime now);

  bool done() const { return m_done; }

 private:
  MonotonicTime m_loop_start;
  bool m_done = false;
};

}  // namespace quellis
