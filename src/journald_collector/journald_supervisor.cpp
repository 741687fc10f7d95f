/*
 * A state machine stepped once per main-loop pass. In Watching, it looks at the collector when the
 * pipe has closed or more than CHECK_INTERVAL after the last look. In Restarting, it recreates the
 * collector on a doubling back-off. After GIVE_UP_AFTER of continued failure, it moves to GaveUp,
 * hands over to the file collectors and stays there. The collector pointer and flags in members
 * are changed through the const reference.
 */
#include "journald_collector/journald_supervisor.hpp"

#include <algorithm>

#include "common/log.hpp"

namespace quellis {

void JournaldSupervisor::supervise(const CollectorMembers& members, const LineSink& sink, const JournaldEnv& env,
                                   MonotonicTime now) {
  if (!members.journald_active || m_state == State::GaveUp) {
    return;
  }
  if (m_state == State::Watching) {
    // m_last_look starts empty.
    if (!m_last_look) {
      // The liveness check has just seen the child alive: start counting from here.
      m_last_look = now;
    }
    const bool pipe_closed = !members.journald || members.journald->stream_ended();
    if (!pipe_closed && now - *m_last_look <= CHECK_INTERVAL) {
      return;
    }
    m_last_look = now;
    if (!pipe_closed && members.journald->is_running()) {
      if (m_failing_since) {
        log::journald()->info("Journald reader running again");
        m_failing_since.reset();
        m_backoff = FIRST_BACKOFF;
      }
      return;
    }
    reader_ended(members, now);
  }
  // On the path from Watching, reader_ended has just set m_failing_since, so it holds a value
  // here. It survives restarts until a later look finds the reader running.
  if (now - *m_failing_since >= GIVE_UP_AFTER) {
    give_up(members, sink, env);
    return;
  }
  if (now >= m_next_attempt) {
    try_restart(members, sink, env, now);
  }
}

void JournaldSupervisor::reader_ended(const CollectorMembers& members, MonotonicTime now) {
  const std::string status = members.journald ? members.journald->child_status() : "no reader";
  log::journald()->warn("Journald reader ended ({}), restarting in {}s", status, m_backoff.count());
  if (members.journald) {
    members.journald->stop();
    members.journald.reset();
  }
  if (!m_failing_since) {
    m_failing_since = now;
  }
  // If a reader ends at 0 s and every start fails, attempts fall at about 1, 3, 7, 15, 31, 63,
  // 123, 183 and 243 s. The pass at or after 300 s gives up instead.
  m_next_attempt = now + m_backoff;
  m_state = State::Restarting;
}

void JournaldSupervisor::try_restart(const CollectorMembers& members, const LineSink& sink, const JournaldEnv& env,
                                     MonotonicTime now) {
  auto collector = JournaldCollector::create(daemon_journald_settings(members.configured), env);
  // create returns null when the system is unavailable, and start is then not called.
  const bool started = collector && collector->start(sink);
  // Whether it failed now or dies again soon, the next start waits longer; only a reader
  // found running at a later look earns the short back-off again.
  grow_backoff();
  if (started) {
    members.journald = std::move(collector);
    m_state = State::Watching;
    m_last_look = now;
    log::journald()->info("Journald reader restarted");
    return;
  }
  collector.reset();  // discarded with its stop lines
  m_next_attempt = now + m_backoff;
  log::journald()->warn("Journald restart failed, next attempt in {}s", m_backoff.count());
}

void JournaldSupervisor::give_up(const CollectorMembers& members, const LineSink& sink, const JournaldEnv& env) {
  log::journald()->warn("Journald reader could not be restarted for 5 minutes, falling back to file tailing");
  m_state = State::GaveUp;
  if (members.journald) {
    members.journald->stop();
    members.journald.reset();
  }
  members.journald_sources.clear();
  members.journald_active = false;
  start_file_collectors(members.file_collectors, sink, env.root, members.configured);
}

// The doubling stops at MAX_BACKOFF: 32 s becomes 60 s, not 64 s.
void JournaldSupervisor::grow_backoff() { m_backoff = std::min(m_backoff * 2, MAX_BACKOFF); }

}  // namespace quellis
