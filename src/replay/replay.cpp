#include "replay/replay.hpp"

#include "common/text.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/time_text.hpp"
#include "correlation/correlation_rules.hpp"
#include "engine/ascii.hpp"
#include "engine/classify.hpp"
#include "engine/decision.hpp"
#include "engine/missed_line.hpp"

namespace quellis::replay {
namespace {

using std::chrono::seconds;

constexpr std::size_t CHUNK_BYTES = 1 << 20;
// Pruning only frees hits older than an hour (counts look at the window alone), so the
// outcome does not depend on how often it runs. The daemon's once a minute would walk the
// whole table a thousand times over a day of log read in seconds.
constexpr seconds PRUNE_INTERVAL{15 * 60};

bool has_address(const Classification& c) { return !c.ip.empty() && c.ip != LOCAL_ADDRESS; }

}  // namespace

// The report as the pipeline's sink: decisions per rule, the skips, and the first block of
// each address with the line that tipped it.
class Replayer::Sink final : public PipelineSink {
 public:
  explicit Sink(Replayer& r) : m_r(r) {}

  void decided(const Decision& decision) override {
    auto& report = m_r.m_report;
    auto it = report.decisions_by_rule.find(decision.rule_id);
    if (it == report.decisions_by_rule.end()) {
      it = report.decisions_by_rule.emplace(decision.rule_id, RuleDecisions{}).first;
    }
    switch (action_kind(decision.action)) {
      case ActionKind::Log: ++it->second.log; return;
      case ActionKind::Alert: ++it->second.alert; return;
      case ActionKind::Block: ++it->second.block; return;
    }
  }
  void refused(const Decision&, BlockRefusal, PaceTime) override { ++m_r.m_report.refused; }
  void rate_limited(const Decision&, std::uint32_t) override { ++m_r.m_report.rate_limited; }
  void blocked(const BlockPlan& plan, const EscalationResult& esc, TimePoint) override {
    const Decision& decision = plan.decision;
    if (m_reported.insert(decision.ip).second) {
      m_r.m_report.blocked.push_back(ReplayBlock{decision.ip, decision.rule_id, decision.action, plan.now,
                                                 std::string(file), line_number, std::string(line)});
    }
    if (m_r.m_on_block) {
      m_r.m_on_block(ReplayBlockDecision{decision.ip, decision.rule_id, esc.duration, plan.now, line_number});
    }
  }

  // The line being judged.
  std::string_view file;
  std::string_view line;
  std::uint64_t line_number = 0;

 private:
  Replayer& m_r;
  std::unordered_set<std::string> m_reported;  // addresses already in report().blocked
};

Replayer::Replayer(RuleSet& rules, const Allowlist& allowlist, const SafetyConfig& safety,
                   const CorrelationConfig& correlation, std::optional<std::string> source)
    : m_rules(rules),
      m_pipeline(allowlist, m_history, safety),
      // Chains start on the log's own clock: the engine's first sweep finds none.
      m_correlation(make_correlation_engine(correlation, rules, TimePoint{}, safety.ipv6_prefix)),
      m_source(source),
      m_classifier(std::move(source)),
      m_sink(std::make_unique<Sink>(*this)) {
  // The daemon's bound on tracked addresses: a flood past it evicts as it would there.
  m_rules.set_max_tracked_addresses(safety.max_tracked_addresses);
}

Replayer::~Replayer() = default;

void ReplayBatch::reset(std::size_t f) {
  file = f;
  lines_read = invalid_utf8 = overlong = file_bytes = 0;
  text.clear();
  lines.clear();
  events.clear();
}

void ReplayClassifier::take(std::string_view raw, LineClock& clock, std::uint64_t line_number, ReplayBatch& batch) {
  ++batch.lines_read;
  // The daemon's own rule for a line, so that a replay judges the log as the daemon did.
  const NormalizedLine normalized = normalize_line(raw);
  switch (normalized.verdict) {
    case LineVerdict::Blank: return;
    case LineVerdict::InvalidUtf8: ++batch.invalid_utf8; return;
    case LineVerdict::Overlong: ++batch.overlong; return;
    case LineVerdict::Ok: break;
  }
  const std::string_view line = normalized.text;
  // Every line moves the clock, event or not: a later event's window is measured from the
  // log's own time.
  batch.lines.push_back(ReplayLine{line_number, clock.time_of(line), batch.text.size(), line.size()});
  batch.text.append(line);
}

void ReplayClassifier::classify(ReplayBatch& batch) const {
  batch.events.clear();
  for (std::size_t i = 0; i < batch.lines.size(); ++i) {
    const std::string_view line = batch.text_of(batch.lines[i]);
    const std::string_view source = m_source ? std::string_view(*m_source) : effective_source_type(line, "auth");
    if (std::optional<Classification> c = classify_line(line, source)) {
      ClassifiedLine& e = batch.events.emplace_back();
      e.line = i;
      e.classification = std::move(*c);
    }
  }
}

void Replayer::feed(std::string_view raw, LineClock& clock, std::string_view file, std::uint64_t line_number,
                    const std::function<void(const ReplayEvent&)>* on_event) {
  m_scratch.reset(0);
  ReplayClassifier::take(raw, clock, line_number, m_scratch);
  m_classifier.classify(m_scratch);
  tally_batch(m_scratch);
  judge_batch(m_scratch, file, on_event);
}

void Replayer::tally_batch(const ReplayBatch& batch) {
  AddressTally& tally = m_report.events_by_ip;
  const std::size_t n = batch.events.size();
  // In a flood of addresses nearly every lookup misses the cache: the index entry of the
  // event a few places ahead is requested while this one is counted.
  constexpr std::size_t AHEAD = 4;
  std::array<std::uint64_t, AHEAD> hashes{};  // of the events i to i + AHEAD - 1
  const auto ahead = [&](std::size_t i) {
    if (i < n && has_address(batch.events[i].classification)) {
      hashes[i % AHEAD] = tally.hash_of(batch.events[i].classification.ip);
      tally.prefetch(hashes[i % AHEAD]);
    }
  };
  for (std::size_t i = 0; i < AHEAD; ++i) ahead(i);
  for (std::size_t i = 0; i < n; ++i) {
    const Classification& c = batch.events[i].classification;
    if (has_address(c) && !tally.add(c.ip, hashes[i % AHEAD])) {
      ++m_report.untallied;
    }
    ahead(i + AHEAD);
  }
}

void Replayer::judge_batch(const ReplayBatch& batch, std::string_view file,
                           const std::function<void(const ReplayEvent&)>* on_event) {
  m_report.lines_read += batch.lines_read;
  m_report.invalid_utf8 += batch.invalid_utf8;
  m_report.overlong += batch.overlong;
  for (const ClassifiedLine& e : batch.events) {
    const ReplayLine& line = batch.lines[e.line];
    judge_event(line, e.classification, batch.text_of(line), file, on_event);
  }
  if (m_on_missed) report_missed(batch, file);
}

void Replayer::report_missed(const ReplayBatch& batch, std::string_view file) {
  std::size_t next_event = 0;  // events are in line order
  for (std::size_t i = 0; i < batch.lines.size(); ++i) {
    if (next_event < batch.events.size() && batch.events[next_event].line == i) {
      ++next_event;
      continue;
    }
    const std::string_view text = batch.text_of(batch.lines[i]);
    if (looks_like_auth_or_web(text)) m_on_missed(file, batch.lines[i].line_number, text);
  }
}

void Replayer::judge_event(const ReplayLine& line, const Classification& c, std::string_view text,
                           std::string_view file, const std::function<void(const ReplayEvent&)>* on_event) {
  ++m_report.events;
  const auto counter = std::find_if(m_type_counters.begin(), m_type_counters.end(),
                                    [&](const auto& t) { return t.first == c.event_type; });
  if (counter != m_type_counters.end()) {
    ++*counter->second;
  } else {
    std::uint64_t& count = m_report.events_by_type[c.event_type];
    ++count;
    m_type_counters.emplace_back(c.event_type, &count);
  }
  if (on_event != nullptr) {
    (*on_event)(ReplayEvent{file, line.line_number, line.time, c});
  }
  if (!has_address(c)) {
    ++m_report.without_address;
    return;
  }
  // The hit table's memory is requested before the allowlist test, which then overlaps
  // the load (in a flood of addresses nearly every lookup misses the cache).
  m_rules.prefetch(c.ip);
  const TimePoint now = line.time;
  // Pruning only frees hits older than an hour; it never changes a count.
  if (!m_last_prune || now - *m_last_prune > PRUNE_INTERVAL || now < *m_last_prune) {
    m_rules.prune_hits(now);
    m_last_prune = now;
  }
  if (m_correlation) {
    // A chain may capture any of the event's texts: the event is built whole.
    const std::string_view source = m_source ? std::string_view(*m_source) : effective_source_type(text, "auth");
    m_event = make_event(c, source, CollectionMode::File, now);
  } else {
    m_event.type = c.event_type;
    m_event.ip = c.ip;
    if (c.user) {
      m_event.user = *c.user;
    } else {
      m_event.user.clear();
    }
  }
  m_sink->file = file;
  m_sink->line = text;
  m_sink->line_number = line.line_number;
  const PipelineTrace* trace = nullptr;
  if (m_explain && c.ip == m_explain_ip) {
    trace = &m_explain;
    m_explain("event", fmt::format("{}:{} {} {} user={}", file, line.line_number, format_rfc3339_local(now),
                                   c.event_type, c.user.value_or("-")));
  }
  const Verdict verdict = m_pipeline.judge(m_event, PipelineTime::of_line(now),
                                           PipelineStages{m_rules, m_correlation.get(), nullptr}, *m_sink, trace);
  switch (verdict) {
    case Verdict::Allowlisted: ++m_report.allowlisted; break;
    case Verdict::WhileBlocked: ++m_report.while_blocked; break;
    default: break;
  }
}

Result<> read_lines(int fd, const std::function<void(std::string_view)>& on_line,
                    const std::function<void()>& on_overlong,
                    const std::function<bool(std::uint64_t)>& on_progress) {
  std::vector<char> buffer(CHUNK_BYTES);
  std::string pending;  // a line cut by a chunk boundary; never above MAX_REPLAY_LINE
  bool skipping = false;
  std::uint64_t total = 0;
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail("{}", os_error_text(errno));
    }
    if (n == 0) {
      break;
    }
    total += static_cast<std::uint64_t>(n);
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    while (true) {
      const void* hit = std::memchr(chunk.data() + start, '\n', chunk.size() - start);
      if (hit == nullptr) {
        const std::string_view rest = chunk.substr(start);
        if (!skipping) {
          if (pending.size() + rest.size() > MAX_REPLAY_LINE) {
            skipping = true;
            pending.clear();
          } else {
            pending.append(rest);
          }
        }
        break;
      }
      const auto end = static_cast<std::size_t>(static_cast<const char*>(hit) - chunk.data());
      const std::string_view piece = chunk.substr(start, end - start);
      start = end + 1;
      if (skipping) {
        skipping = false;
        on_overlong();
      } else if (!pending.empty()) {
        if (pending.size() + piece.size() > MAX_REPLAY_LINE) {
          on_overlong();
        } else {
          pending.append(piece);
          on_line(pending);
        }
        pending.clear();
      } else if (piece.size() > MAX_REPLAY_LINE) {
        on_overlong();
      } else {
        on_line(piece);
      }
    }
    if (!on_progress(total)) {
      return {};
    }
  }
  if (skipping) {
    on_overlong();
  } else if (!pending.empty()) {
    on_line(pending);
  }
  return {};
}

}  // namespace quellis::replay

namespace quellis::replay {
namespace {

// Batches on their way at once, each about one chunk of the file: memory stays bounded
// whatever the file's size, and the classifying thread always has the next one at hand.
constexpr std::size_t BATCHES_IN_FLIGHT = 4;

// A queue between two threads, unbounded: the number of batches in flight bounds it.
class BatchQueue {
 public:
  void push(ReplayBatch&& batch) {
    const std::lock_guard lock(m_mutex);
    m_batches.push_back(std::move(batch));
    m_ready.notify_one();
  }

  // The next batch; nullopt once the queue is closed and empty.
  std::optional<ReplayBatch> pop() {
    std::unique_lock lock(m_mutex);
    m_ready.wait(lock, [&] { return !m_batches.empty() || m_closed; });
    if (m_batches.empty()) return std::nullopt;
    ReplayBatch batch = std::move(m_batches.front());
    m_batches.pop_front();
    return batch;
  }

  void close() {
    const std::lock_guard lock(m_mutex);
    m_closed = true;
    m_ready.notify_one();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<ReplayBatch> m_batches;
  bool m_closed = false;
};

// Classifies and tallies every batch of `in` into `out` until `in` is closed. A batch whose
// classification failed (memory) goes on with `failed` set, so the replay ends with it.
void classify_batches(Replayer& replayer, BatchQueue& in, BatchQueue& out, std::atomic<bool>& failed) {
  ::pthread_setname_np(::pthread_self(), "replay-classify");
  while (std::optional<ReplayBatch> batch = in.pop()) {
    try {
      replayer.classifier().classify(*batch);
      replayer.tally_batch(*batch);
    } catch (const std::exception&) {
      failed = true;
    }
    out.push(std::move(*batch));
  }
}

}  // namespace

Result<> replay_inputs(Replayer& replayer, const std::vector<ReplayInput>& inputs,
                       const std::function<void(const ReplayEvent&)>* on_event,
                       const std::function<void(std::uint64_t bytes, std::uint64_t lines)>& on_progress,
                       ReplayThreads threads) {
  bool two = threads == ReplayThreads::Two;
  if (threads == ReplayThreads::Auto) {
    cpu_set_t cpus;
    two = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 1;
  }
  BatchQueue to_classify;
  BatchQueue classified;
  std::atomic<bool> failed = false;
  std::thread classifier;
  if (two) {
    classifier = std::thread(classify_batches, std::ref(replayer), std::ref(to_classify), std::ref(classified),
                             std::ref(failed));
  }
  // However this thread leaves (an exception from a callback), the classifying thread is
  // stopped and joined before the queues it uses go away.
  struct Join {
    BatchQueue& queue;
    std::thread& thread;
    ~Join() {
      queue.close();
      if (thread.joinable()) thread.join();
    }
  } join{to_classify, classifier};

  std::vector<ReplayBatch> spare;  // judged batches, whose memory serves again
  std::size_t in_flight = 0;
  std::uint64_t earlier_files = 0;  // bytes of the files before the current one
  // Judges the oldest batch in flight; batches come back in the order they were sent.
  const auto judge_next = [&] {
    std::optional<ReplayBatch> batch = classified.pop();
    --in_flight;
    replayer.judge_batch(*batch, inputs[batch->file].name, on_event);
    on_progress(earlier_files + batch->file_bytes, replayer.report().lines_read);
    spare.push_back(std::move(*batch));
  };
  const auto fresh = [&](std::size_t file) {
    ReplayBatch batch;
    if (!spare.empty()) {
      batch = std::move(spare.back());
      spare.pop_back();
    }
    batch.reset(file);
    return batch;
  };
  const auto send = [&](ReplayBatch&& batch) {
    if (!two) {
      // The same steps in the same order, on this thread.
      replayer.classifier().classify(batch);
      replayer.tally_batch(batch);
      classified.push(std::move(batch));
      ++in_flight;
      judge_next();
      return;
    }
    to_classify.push(std::move(batch));
    ++in_flight;
    while (in_flight >= BATCHES_IN_FLIGHT) judge_next();
  };

  for (std::size_t i = 0; i < inputs.size(); ++i) {
    LineClock clock(inputs[i].mtime);
    std::uint64_t line_number = 0;
    std::uint64_t file_bytes = 0;
    ReplayBatch batch = fresh(i);
    auto read = read_lines(
        inputs[i].fd, [&](std::string_view line) { ReplayClassifier::take(line, clock, ++line_number, batch); },
        [&] {
          ++line_number;
          ReplayClassifier::take_overlong(batch);
        },
        [&](std::uint64_t bytes) {
          file_bytes = bytes;
          batch.file_bytes = bytes;
          send(std::move(batch));
          batch = fresh(i);
          batch.file_bytes = bytes;
          return !failed;
        });
    if (!read) {
      return fail("Cannot read {}: {}", inputs[i].name, read.error().message);
    }
    // The last line of a file without a final newline comes after the last chunk.
    if (batch.lines_read > 0) send(std::move(batch));
    while (in_flight > 0) judge_next();
    if (failed) {
      return fail("Cannot replay {}: out of memory", inputs[i].name);
    }
    earlier_files += file_bytes;
  }
  return {};
}

}  // namespace quellis::replay
