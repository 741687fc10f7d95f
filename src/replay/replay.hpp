#pragma once
// Replay of raw log lines through classification and the daemon's own decision pipeline, on
// the lines' own clock, without any side effect: the answer to "would this log have been
// blocked?".

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "correlation/correlation_engine.hpp"
#include "engine/security_event.hpp"
#include "ingest/normalize_line.hpp"
#include "pipeline/allowlist.hpp"
#include "pipeline/escalation_history.hpp"
#include "pipeline/event_pipeline.hpp"
#include "replay/replay_tally.hpp"
#include "replay/replay_time.hpp"
#include "rule_loader/rule_set.hpp"

namespace quellis::replay {

/// Lines longer than this are skipped whole (counted as overlong): the reader never holds
/// more than one chunk plus one such line. One byte beyond the daemon's cap leaves room for
/// a "\r", so that normalize_line alone decides a line at the cap.
inline constexpr std::size_t MAX_REPLAY_LINE = MAX_LINE_BYTES + 1;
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
  std::uint64_t refused = 0;          // blocks the refusal gate turns away (special addresses)
  std::uint64_t untallied = 0;        // events of addresses past MAX_TALLIED_ADDRESSES
  std::map<std::string, std::uint64_t, std::less<>> events_by_type;
  std::map<std::string, RuleDecisions, std::less<>> decisions_by_rule;
  AddressTally events_by_ip{MAX_TALLIED_ADDRESSES};
  std::vector<ReplayBlock> blocked;  // first block per address, in line order
};

/// A line taken into a replay batch: not empty, valid UTF-8, with its time.
struct ReplayLine {
  std::uint64_t line_number = 0;
  TimePoint time;
  std::size_t text_at = 0;  // the trimmed line, in ReplayBatch::text
  std::size_t text_size = 0;
};

/// An event found in a batch's line.
struct ClassifiedLine {
  std::size_t line = 0;  // in ReplayBatch::lines
  Classification classification;
};

/// Consecutive lines of one file on their way through a replay: read and timed, then
/// classified, then judged.
struct ReplayBatch {
  std::size_t file = 0;  // the file's place among the replayed ones
  std::uint64_t lines_read = 0;
  std::uint64_t invalid_utf8 = 0;
  std::uint64_t overlong = 0;
  std::uint64_t file_bytes = 0;  // bytes of the file read when the batch was closed
  std::string text;              // the taken lines, back to back
  std::vector<ReplayLine> lines;
  std::vector<ClassifiedLine> events;

  std::string_view text_of(const ReplayLine& l) const { return std::string_view(text).substr(l.text_at, l.text_size); }
  /// Empties the batch for `file`, keeping its memory.
  void reset(std::size_t file);
};

/// The stateless halves of a replay's work on a line, apart from judgement.
class ReplayClassifier {
 public:
  /// `source`: "auth", "web", or absent (guessed per line).
  explicit ReplayClassifier(std::optional<std::string> source) : m_source(std::move(source)) {}

  /// Takes one raw line (no newline), read by `clock`, into `batch`: trimmed, unless it is
  /// empty or not valid UTF-8, with its time. Every line moves the clock.
  static void take(std::string_view raw, LineClock& clock, std::uint64_t line_number, ReplayBatch& batch);
  /// Counts a line skipped for its length.
  static void take_overlong(ReplayBatch& batch) {
    ++batch.lines_read;
    ++batch.overlong;
  }
  /// Classifies the lines of `batch` into its events. Thread-safe.
  void classify(ReplayBatch& batch) const;

 private:
  std::optional<std::string> m_source;
};

/// Every block the replay decides, in order (also repeated ones of one address), for
/// callers that compare it with the daemon's.
struct ReplayBlockDecision {
  std::string ip;
  std::string rule;
  /// Seconds; none: permanent.
  std::optional<std::uint64_t> duration;
  TimePoint time;
  std::uint64_t line_number = 0;
};

/// One event line, for --verbose.
struct ReplayEvent {
  std::string_view file;
  std::uint64_t line_number;
  TimePoint time;
  const Classification& classification;
};

/// Runs lines through the daemon's decision pipeline, with each line's time as `now`.
/// Blocks last max(rule ttl, escalation level) as they would in the daemon; the escalation
/// history starts empty and lives only in memory. The host's own addresses are not known
/// to a replay (the log may come from another machine): only special addresses are refused.
class Replayer {
 public:
  /// `rules` and `allowlist` must outlive the replayer. `source`: "auth", "web", or absent
  /// (guessed per line). `safety` and `correlation` as the daemon's configuration has them.
  Replayer(RuleSet& rules, const Allowlist& allowlist, const SafetyConfig& safety,
           const CorrelationConfig& correlation, std::optional<std::string> source);
  // Holds pointers into its own report.
  Replayer(const Replayer&) = delete;
  Replayer& operator=(const Replayer&) = delete;
  ~Replayer();

  /// Feeds one raw line (no newline) of `file`, read by `clock`. `on_event`, when set, sees
  /// each event line.
  void feed(std::string_view raw, LineClock& clock, std::string_view file, std::uint64_t line_number,
            const std::function<void(const ReplayEvent&)>* on_event = nullptr);
  /// Counts the events of `batch` per address (the report's top list), in order. Touches
  /// nothing else of the report, so it may run on another thread than judge_batch, each
  /// seeing the batches in the same order: the tally does not depend on the judgement.
  void tally_batch(const ReplayBatch& batch);
  /// Judges the lines of `batch`, of `file`, in order, as feeding them one by one would
  /// (with tally_batch).
  void judge_batch(const ReplayBatch& batch, std::string_view file,
                   const std::function<void(const ReplayEvent&)>* on_event = nullptr);

  /// Hears every block decided, in order.
  void on_block(std::function<void(const ReplayBlockDecision&)> observer) { m_on_block = std::move(observer); }
  /// Hears every gate the events of `ip` meet (--explain); `ip` as the event names it.
  void explain(std::string ip, PipelineTrace trace) {
    m_explain_ip = std::move(ip);
    m_explain = std::move(trace);
  }

  /// Hears every line that gave no event but looks like authentication or web traffic
  /// (looks_like_auth_or_web), in order: where a pattern may be missing.
  void on_missed(std::function<void(std::string_view file, std::uint64_t line_number, std::string_view text)> observer) {
    m_on_missed = std::move(observer);
  }

  const ReplayClassifier& classifier() const { return m_classifier; }
  const ReplayReport& report() const { return m_report; }

 private:
  class Sink;
  void report_missed(const ReplayBatch& batch, std::string_view file);
  void judge_event(const ReplayLine& line, const Classification& c, std::string_view text, std::string_view file,
                   const std::function<void(const ReplayEvent&)>* on_event);

  RuleSet& m_rules;
  MemoryHistory m_history;
  EventPipeline m_pipeline;
  std::unique_ptr<CorrelationEngine> m_correlation;
  std::optional<std::string> m_source;
  ReplayClassifier m_classifier;
  ReplayReport m_report;
  ReplayBatch m_scratch;  // feed's batch of one line
  std::unique_ptr<Sink> m_sink;
  std::optional<TimePoint> m_last_prune;
  SecurityEvent m_event;  // reused: without correlation only type, ip and user are read
  // The counters of report().events_by_type by type: a handful of types of distinct
  // lengths, found with hardly a byte compared (map nodes do not move).
  std::vector<std::pair<std::string, std::uint64_t*>> m_type_counters;
  std::function<void(const ReplayBlockDecision&)> m_on_block;
  std::string m_explain_ip;
  PipelineTrace m_explain;
  std::function<void(std::string_view, std::uint64_t, std::string_view)> m_on_missed;
};

/// Reads `fd` in fixed chunks and calls `on_line` for each line without its newline (a
/// trailing carriage return kept), `on_overlong` for each line longer than MAX_REPLAY_LINE,
/// and `on_progress` with the bytes read so far after each chunk; reading stops early when
/// it returns false. Memory stays bounded whatever the file's size. An error carries the
/// read failure.
Result<> read_lines(int fd, const std::function<void(std::string_view)>& on_line,
                    const std::function<void()>& on_overlong,
                    const std::function<bool(std::uint64_t)>& on_progress);

/// A file to replay: open for reading, its name as reported, and its modification time
/// (the year of RFC 3164 lines).
struct ReplayInput {
  int fd = -1;
  std::string name;
  TimePoint mtime;
};

/// How a replay's work is divided: Auto takes two threads when the process may run on more
/// than one processor (on one, a second thread only adds hand-overs).
enum class ReplayThreads { Auto, One, Two };

/// Replays `inputs` in order through `replayer`, with the same report as feeding every line
/// to it. Classification is most of the work, and needs no order: a second thread does it
/// while this one reads and times the lines of the next chunks and judges those classified,
/// in order, at most a few chunks behind. `on_event` as for feed;
/// `on_progress` gets the bytes read of all files and the lines judged, after each chunk.
/// An error ("Cannot read {name}: {reason}") ends the replay.
Result<> replay_inputs(Replayer& replayer, const std::vector<ReplayInput>& inputs,
                       const std::function<void(const ReplayEvent&)>* on_event,
                       const std::function<void(std::uint64_t bytes, std::uint64_t lines)>& on_progress,
                       ReplayThreads threads = ReplayThreads::Auto);

}  // namespace quellis::replay
