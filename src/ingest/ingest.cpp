/*
 * Drives the sources behind one daemon loop. start loads the saved positions and decides whether
 * they are recent enough to resume from. It then starts the journal reader, and after it the file
 * followers that the plan asks for, since the plan depends on whether the journal came up.
 * take_lines drains the journal's queue and polls each follower, while upkeep moves the journal
 * reader through Running, Restarting and Failed and saves positions on an interval. The shared
 * JournalProgress outlives each journal reader, so a restarted reader resumes after the last
 * cursor its predecessor read.
 */
#include "ingest/ingest.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "journald_collector/journald_settings.hpp"

namespace quellis {
namespace {

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

Ingest::Ingest(std::vector<CollectorConfig> collectors, IngestConfig settings, JournaldEnv env, LineSink sink)
    : m_collectors(std::move(collectors)),
      m_settings(settings),
      m_env(std::move(env)),
      m_sink(std::move(sink)) {}

Ingest::~Ingest() {
  // Only after start: an Ingest that never started would otherwise write positions holding no
  // files and no cursor.
  if (m_started) {
    save_positions_now();
  }
  if (m_journal) {
    m_journal->stop();
  }
}

bool Ingest::start_journal() {
  // The shared progress is handed over before start, which reads its cursor to choose
  // --after-cursor or --since. A collector that fails to start is dropped on return, and its
  // destructor stops it.
  auto collector = JournaldCollector::create(daemon_journald_settings(m_collectors), m_env);
  if (!collector) {
    return false;
  }
  collector->share_progress(m_journal_progress);
  collector->set_catch_up_limit(m_settings.resume_max_lines);
  if (!collector->start(m_sink)) {
    return false;  // discarded here, with its stop lines
  }
  m_journal = std::move(collector);
  m_journal_state = SourceState::Running;
  // Marks when this run began; supervise_journal resets the back-off once the run has lasted
  // MAX_BACKOFF.
  m_running_since = m_env.monotonic_now();
  return true;
}

void Ingest::start() {
  m_started = true;
  const std::optional<Positions> saved = load_positions(m_env.root);
  std::optional<Positions> resume_from;
  if (saved) {
    // A negative gap (wall clock moved back) or one over resume_max_seconds discards the saved
    // positions. E.g. with a limit of 300 and saved_at 1000, a now of 1200 resumes and a now of
    // 1400 does not.
    const std::int64_t gap = unix_seconds(m_env.wall_now()) - saved->saved_at;
    if (gap >= 0 && gap <= static_cast<std::int64_t>(m_settings.resume_max_seconds)) {
      resume_from = saved;
    } else {
      log::collectors()->info("Positions saved {}s ago, more than {}s: every source starts at its end", gap,
                              m_settings.resume_max_seconds);
    }
  }

  JournaldCollector::kill_stale_readers(m_env);
  // A saved cursor wins over a saved since; with neither, the first reader starts at its own start
  // time.
  if (resume_from && resume_from->journal_cursor) {
    m_journal_progress->resume_after(*resume_from->journal_cursor);
  } else if (resume_from && resume_from->journal_since) {
    m_journal_progress->start_since(*resume_from->journal_since);
  }
  // Set before start_files because the plan takes it in HostFacts to decide which files to follow.
  m_journal_active = journald_enabled_in_config(m_collectors) && start_journal();
  start_files(resume_from);
  // Said once every reader holds its starting position: what is written from now on is read.
  if (m_journal_active) {
    log::daemon()->info("Journald collector started for auth");
  } else {
    log::daemon()->info("No journald collectors active, using file collectors only");
  }
}

void Ingest::start_files(const std::optional<Positions>& resume_from) {
  // Also called on fallback with no positions: followers already open are kept, and the new ones
  // start at their end.
  m_plan = plan_sources(m_collectors, HostFacts{m_journal_active, look_up_files(m_collectors, m_env.root)},
                        m_env.root);
  for (const PlannedFile& planned : m_plan.files) {
    // One follower per identity: a follower already reading this file (before a fallback)
    // stays as it is.
    if (std::any_of(m_files.begin(), m_files.end(), [&](const FileFollower& f) { return f.path() == planned.path; })) {
      continue;
    }
    FileFollower& follower = m_files.emplace_back(planned.path, planned.label);
    const FilePosition* saved = nullptr;
    if (resume_from) {
      // No break: if the positions list a path twice, the last entry is used.
      for (const FilePosition& p : resume_from->files) {
        if (p.path == planned.path) {
          saved = &p;
        }
      }
    }
    if (saved) {
      const ResumeResult r = follower.resume(*saved, m_settings.resume_max_lines);
      // Only a successful resume is logged here.
      if (r.resumed) {
        log::collectors()->info("Resumed {} at offset {} ({} lines behind)", planned.path, r.offset, r.lines_behind);
      }
    } else {
      follower.start_at_end();
    }
    log::collectors()->info("File collector started: {} (type={})", planned.path, planned.label);
  }
  if (m_files.empty() && !m_journal_active) {
    log::collectors()->warn("No file collectors could be started");
  }
}

void Ingest::take_lines(const Deliver& deliver) {
  // Journal lines go first, in queue order; an empty source type is labelled auth.
  for (const QueuedLine& entry : m_sink.queue->take_all()) {
    deliver(entry.line, entry.source_type.empty() ? std::string_view("auth") : std::string_view(entry.source_type));
  }
  // Both clocks are read once per pass, so every follower polls with the same times.
  const MonotonicTime now = m_env.monotonic_now();
  const WallTime wall = m_env.wall_now();
  for (FileFollower& follower : m_files) {
    // BYTES_PER_PASS caps each file, so one long backlog is spread over several passes.
    follower.poll([&](std::string_view line) { deliver(line, follower.label()); }, BYTES_PER_PASS, now, wall);
  }
}

void Ingest::upkeep() {
  const MonotonicTime now = m_env.monotonic_now();
  supervise_journal(now);
  // The first call saves at once because no save is recorded yet; later calls save every
  // SAVE_INTERVAL of monotonic time.
  if (!m_last_save || now - *m_last_save >= SAVE_INTERVAL) {
    m_last_save = now;
    save_positions_now();
  }
}

void Ingest::supervise_journal(MonotonicTime now) {
  if (!m_journal_active) {
    return;
  }
  if (m_journal_state == SourceState::Running) {
    // Healthy means the output stream is still open and the child has not exited; failing either
    // one counts as an end.
    if (m_journal && !m_journal->stream_ended() && m_journal->is_running()) {
      // m_failing_since survives a successful restart, so a reader that dies again before
      // MAX_BACKOFF keeps the grown back-off and the give-up clock from its first failure.
      if (m_failing_since && m_running_since && now - *m_running_since >= MAX_BACKOFF) {
        // Stayed up a while: the next failure starts the back-off afresh.
        m_failing_since.reset();
        m_backoff = FIRST_BACKOFF;
      }
      return;
    }
    const std::string status = m_journal ? m_journal->child_status() : "no reader";
    log::journald()->warn("Journald reader ended ({}), restarting in {}s", status, m_backoff.count());
    if (m_journal) {
      m_journal->stop();
      m_journal.reset();
    }
    // Only the first failure of a run is recorded; GIVE_UP_AFTER counts from it.
    if (!m_failing_since) {
      m_failing_since = now;
    }
    m_next_attempt = now + m_backoff;
    m_journal_state = SourceState::Restarting;
  }
  // In Restarting state m_failing_since was set on the way in. E.g. a reader that fails at t=0 and
  // never comes back gives way to files at t=5 min.
  if (now - *m_failing_since >= GIVE_UP_AFTER) {
    fall_back_to_files();
    return;
  }
  if (now < m_next_attempt) {
    return;
  }
  const bool started = start_journal();
  // Doubles after every attempt, successful or not, capped at MAX_BACKOFF, so waits run 1, 2, 4,
  // 8, 16, 32, 60, 60 s.
  m_backoff = std::min(m_backoff * 2, MAX_BACKOFF);
  // start_journal has set Running and m_running_since, so the next upkeep checks the new reader.
  if (started) {
    log::journald()->info("Journald reader restarted");
    return;
  }
  m_next_attempt = now + m_backoff;
  log::journald()->warn("Journald restart failed, next attempt in {}s", m_backoff.count());
}

void Ingest::fall_back_to_files() {
  log::journald()->warn("Journald reader could not be restarted for 5 minutes, falling back to file tailing");
  if (m_journal) {
    m_journal->stop();
    m_journal.reset();
  }
  // Cleared before start_files so the plan is made without the journal; Failed keeps the journal
  // listed in source_states.
  m_journal_active = false;
  m_journal_state = SourceState::Failed;
  start_files(std::nullopt);
}

std::vector<FilePosition> Ingest::file_positions() const {
  std::vector<FilePosition> out;
  for (const FileFollower& follower : m_files) {
    // Followers that report no position are left out of the saved list.
    if (auto pos = follower.position()) {
      out.push_back(std::move(*pos));
    }
  }
  return out;
}

void Ingest::save_positions_now() {
  Positions p;
  p.saved_at = unix_seconds(m_env.wall_now());
  p.files = file_positions();
  // Cursor and since come from the shared progress, so they are saved even while no reader runs.
  p.journal_cursor = m_journal_progress->cursor();
  p.journal_since = m_journal_progress->since();
  // A failed save is only logged at debug; the next interval tries again.
  if (const Result<> saved = save_positions(m_env.root, p); !saved) {
    log::collectors()->debug("Positions not saved: {}", saved.error().message);
  }
}

std::vector<SourceStatus> Ingest::source_states() const {
  std::vector<SourceStatus> out;
  // A journal that is enabled in the configuration but never started is in neither branch and is
  // not listed.
  if (m_journal_active || m_journal_state == SourceState::Failed) {
    out.push_back({"journal", "journal", "auth", m_journal_state, m_journal_progress->last_line(),
                   m_journal_progress->counts()});
  } else if (!journald_enabled_in_config(m_collectors)) {
    out.push_back({"journal", "journal", "auth", SourceState::Disabled, std::nullopt, {}});
  }
  for (const FileFollower& f : m_files) {
    out.push_back({f.path(), "file", f.label(), f.state(), f.last_line(), f.counts()});
  }
  for (const CollectorConfig& c : m_collectors) {
    // Disabled file collectors are listed with their configured path; journald entries are skipped
    // since the journal was handled above.
    if (c.path && !c.enabled && c.type != "journald") {
      out.push_back({*c.path, "file", c.source_type.value_or("auth"), SourceState::Disabled, std::nullopt, {}});
    }
  }
  return out;
}

}  // namespace quellis
