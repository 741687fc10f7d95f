/*
 * Starts the journal collector, or the file collectors when the journal fails. Once, after a grace
 * period, it falls back to files if the journal child has died. Both functions write through the
 * references in CollectorMembers, and each one changes journald, journald_sources and
 * journald_active together.
 */
#include "journald_collector/collector_selection.hpp"

#include "common/log.hpp"

namespace quellis {

void start_log_collectors(const CollectorMembers& members, const LineSink& sink, const JournaldEnv& env) {
  JournaldCollector::kill_stale_readers(env);

  auto collector = JournaldCollector::create(daemon_journald_settings(members.configured), env);
  if (collector && collector->start(sink)) {
    members.journald_sources.emplace_back("auth");
    members.journald_active = true;
    members.journald = std::move(collector);
    log::daemon()->info("Journald collector started for auth");
  }
  collector.reset();  // a collector that failed to start is discarded here, with its stop lines

  if (!members.journald_active) {
    log::daemon()->info("No journald collectors active, using file collectors only");
    start_file_collectors(members.file_collectors, sink, env.root, members.configured);
  }
}

bool JournaldLivenessCheck::run_if_due(const CollectorMembers& members, const LineSink& sink, const Root& root,
                                       MonotonicTime now) {
  // An early return does not set m_done: before GRACE has passed (exactly GRACE still counts as
  // early), or while the journal is inactive, a later call can still run the check.
  if (m_done || !members.journald_active || now - m_loop_start <= GRACE) {
    return false;
  }
  m_done = true;
  if (members.journald && members.journald->is_running()) {
    log::daemon()->debug("Journald subprocess alive, continuing with journald only");
    return true;
  }
  log::daemon()->warn("Journald subprocess not running, falling back to file tailing");
  if (members.journald) {
    members.journald->stop();
    members.journald.reset();
  }
  members.journald_sources.clear();
  members.journald_active = false;
  start_file_collectors(members.file_collectors, sink, root, members.configured);
  return true;
}

}  // namespace quellis
