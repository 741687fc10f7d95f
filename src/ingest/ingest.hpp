#pragma once
// The one owner of where log lines come from. It plans the sources (journal or files, one
// reader per file), starts them, keeps them running (a reader that ends is restarted with a
// back-off; a journal that cannot be kept gives way to files), saves where each stopped and
// resumes there after a restart. The daemon only takes lines and asks for upkeep.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/line_queue.hpp"
#include "config/config.hpp"
#include "ingest/file_follower.hpp"
#include "ingest/journald_collector.hpp"
#include "ingest/positions.hpp"
#include "ingest/source_plan.hpp"
#include "ingest/source_status.hpp"

namespace quellis {

class Ingest {
 public:
  using Deliver = std::function<void(std::string_view line, std::string_view label)>;
  using WallTime = std::chrono::system_clock::time_point;

  static constexpr std::chrono::seconds FIRST_BACKOFF{1};
  static constexpr std::chrono::seconds MAX_BACKOFF{60};
  /// A journal reader that cannot be kept running for this long gives way to the files.
  static constexpr std::chrono::minutes GIVE_UP_AFTER{5};
  /// Positions are saved this often (and at shutdown).
  static constexpr std::chrono::seconds SAVE_INTERVAL{5};
  /// Most bytes one file yields per pass: a long catch-up never holds back the others.
  static constexpr std::size_t BYTES_PER_PASS = 4 << 20;

  /// `env` reaches the host (root, runner, clocks); journal lines travel through `sink`.
  Ingest(std::vector<CollectorConfig> collectors, IngestConfig settings, JournaldEnv env, LineSink sink);
  /// Saves the positions and stops every reader.
  ~Ingest();
  Ingest(const Ingest&) = delete;
  Ingest& operator=(const Ingest&) = delete;

  /// Stops stray journal readers, tries the journal, plans the sources, and starts each
  /// where the positions file says it stopped (when recent enough) or at its end.
  void start();

  /// Hands over every line available now: the journal's queued ones, then each file's
  /// new ones, each with its label.
  void take_lines(const Deliver& deliver);

  /// Once per pass: restarts an ended journal reader when its back-off is due (or gives up
  /// for the files), and saves the positions every SAVE_INTERVAL.
  void upkeep();

  /// Saves the positions now (at shutdown, and from upkeep).
  void save_positions_now();

  /// True while the journal is the source of authentication lines.
  bool journal_active() const { return m_journal_active; }
  /// Each source's state, last line time and tallies, journal first; collectors turned
  /// off in the configuration are listed as disabled.
  std::vector<SourceStatus> source_states() const;
  const SourcePlan& plan() const { return m_plan; }
  /// Where each open file stands now.
  std::vector<FilePosition> file_positions() const;
  /// The running journal reader, if any (tests).
  JournaldCollector* journal_reader() { return m_journal.get(); }

 private:
  bool start_journal();
  void start_files(const std::optional<Positions>& resume_from);
  void supervise_journal(MonotonicTime now);
  void fall_back_to_files();

  std::vector<CollectorConfig> m_collectors;
  IngestConfig m_settings;
  JournaldEnv m_env;
  LineSink m_sink;
  SourcePlan m_plan;
  bool m_started = false;

  std::unique_ptr<JournaldCollector> m_journal;
  std::shared_ptr<JournalProgress> m_journal_progress = std::make_shared<JournalProgress>();
  bool m_journal_active = false;
  SourceState m_journal_state = SourceState::Disabled;
  std::optional<MonotonicTime> m_failing_since;
  std::optional<MonotonicTime> m_running_since;
  MonotonicTime m_next_attempt{};
  std::chrono::seconds m_backoff = FIRST_BACKOFF;

  std::vector<FileFollower> m_files;
  std::optional<MonotonicTime> m_last_save;
};

}  // namespace quellis
