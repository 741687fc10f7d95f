/*
 * Holds the main loop's side of fleet imports and their summary logging. fleet_import_if_due, once
 * per interval, stamps the start time and asks the worker to read the directory and push a
 * FleetRead carrying that time into the results queue. apply_fleet_read is then handed such a
 * read: it warns through the daemon's shared fleet_warnings limiter, takes the breaker's import
 * candidates, blocks them through the actuator within max_imports_per_pass, and reports applied
 * and refused records back to the breaker in one finish_import call.
 */
#include "daemon/fleet_pass.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "common/log.hpp"
#include "daemon/background_tasks.hpp"
#include "daemon/daemon.hpp"

namespace quellis {

// Every refused record is counted under its reason's index, but only the first three addresses per
// reason are kept, in the order they were refused. Reasons that nobody hit are left out, and the
// rest follow the enum's numeric order.
std::string refusal_summary(const FleetImportResult& result) {
  constexpr std::size_t NAMED_PER_REASON = 3;
  std::array<std::vector<std::string>, BLOCK_REFUSAL_COUNT> named;
  std::array<std::size_t, BLOCK_REFUSAL_COUNT> counts{};
  for (const auto& [record, why] : result.refused) {
    const auto i = static_cast<std::size_t>(why);
    ++counts[i];
    if (named[i].size() < NAMED_PER_REASON) {
      named[i].push_back(record.ip);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < BLOCK_REFUSAL_COUNT; ++i) {
    if (counts[i] == 0) {
      continue;
    }
    if (!out.empty()) {
      out += ", ";
    }
    // The trailing ", ..." appears only when the count exceeds the names kept: five refusals for
    // one reason give "name=5 (a, b, c, ...)".
    out += fmt::format("{}={} ({}{})", refusal_name(static_cast<BlockRefusal>(i)), counts[i],
                       fmt::join(named[i], ", "), counts[i] > named[i].size() ? ", ..." : "");
  }
  return out;
}

// Each file is keyed by its name and reason joined by a line feed, so the same file skipped for
// another reason is warned about again. Only files the limiter lets through are counted and summed
// into the total.
std::size_t warn_skipped_files(const FleetImport& found, WarnLimiter& limiter, MonoTime now) {
  std::array<std::size_t, SKIP_REASON_COUNT> fresh{};
  std::size_t total = 0;
  for (const SkippedFile& file : found.skipped_files) {
    if (file.reason == SkipReason::OwnHost) {
      continue;
    }
    if (limiter.allow(fmt::format("{}\n{}", file.name, skip_reason_name(file.reason)), now)) {
      ++fresh[static_cast<std::size_t>(file.reason)];
      ++total;
    }
  }
  // The over-limit count is gated as a whole under one fixed key, and when allowed it is added all
  // at once rather than per file.
  if (const std::size_t over = found.skipped_count(SkipReason::OverLimit);
      over > 0 && limiter.allow("\nover_limit", now)) {
    fresh[static_cast<std::size_t>(SkipReason::OverLimit)] = over;
    total += over;
  }
  if (total == 0) {
    return 0;
  }
  // A FleetImport holding only the counts just allowed, so that skip_summary describes this line's
  // files and not every skip of the read.
  FleetImport shown;
  shown.skipped = fresh;
  log::circuit_breaker()->warn("Fleet import skipped {} files: {}", total, shown.skip_summary());
  return total;
}

void warn_if_import_unset(const Daemon& d) {
  const auto& fleet = d.breaker->config().fleet_sync;
  if (fleet && fleet->enabled && !fleet->import_enabled) {
    log::circuit_breaker()->warn(
        "fleet_sync is enabled without 'import: true': blocks other hosts publish are no longer "
        "imported (set fleet_sync.import to true in circuit_breaker.yaml to import them)");
  }
}

// Returns true only when the worker started the read; imports turned off, an interval not yet
// passed, or a submission that did not start give false.
bool fleet_import_if_due(Daemon& d) {
  if (!d.breaker->fleet_enabled() || !d.breaker->config().fleet_sync->imports()) {
    return false;
  }
  const FleetSyncConfig& settings = *d.breaker->config().fleet_sync;
  const MonoTime begin = d.env.monotonic.now();
  // Rescanning a shared directory ten times a second helps nobody: at least a second apart.
  const std::uint64_t every =
      std::clamp<std::uint64_t>(settings.import_interval_seconds, 1, std::uint64_t{1} << 32);
  // The clamp turns an interval of 0 into one second, and the upper bound keeps the conversion to
  // signed seconds from overflowing.
  if (begin - d.last_fleet_import < std::chrono::seconds(static_cast<std::int64_t>(every))) {
    return false;
  }
  // Stamped before submitting, so a read the worker does not start still waits a full interval
  // before the next try.
  d.last_fleet_import = begin;
  // Reading and validating thousands of hostile files is the slow half: the worker does it.
  // Nothing is marked as imported until the main loop has gated and blocked the records,
  // so a read that does not fit the queue is simply read again at the next import.
  const Submission submitted = d.worker->submit(
      BackgroundTask::FleetRead, begin, [breaker = d.breaker.get(), results = d.background_results.get(), begin] {
        if (results->try_push(FleetRead{breaker->read_fleet(), begin})) {
          log::circuit_breaker()->debug("Fleet import: the main loop is behind, reading again at the next import");
        }
      });
  if (submitted.report_overrun_since) {
    warn_overrun(BackgroundTask::FleetRead, *submitted.report_overrun_since, begin);
  }
  return submitted.started();
}

void apply_fleet_read(Daemon& d, const FleetImport& found, MonoTime begin) {
  const FleetSyncConfig& settings = *d.breaker->config().fleet_sync;
  const auto log = log::circuit_breaker();
  // The directory error shares the limiter with the file warnings under its own line-feed-prefixed
  // key, so the same message repeats only when the limiter allows it.
  if (found.error && d.fleet_warnings.allow("\ndirectory\n" + *found.error, begin)) {
    log->warn("Fleet import: {}", *found.error);
  }
  warn_skipped_files(found, d.fleet_warnings, begin);

  // The candidates are taken now, on the main thread, so that blocks applied since the read
  // (a local block of the same address, an earlier read's import) are seen.
  const CircuitBreaker::ImportCandidates candidates = d.breaker->import_candidates(found);
  // A 64-bit setting is capped at size_t's maximum so it cannot wrap when size_t is narrower.
  const auto budget = static_cast<std::size_t>(
      std::min<std::uint64_t>(settings.max_imports_per_pass, std::numeric_limits<std::size_t>::max()));
  const FleetImportResult result =
      d.actuator.block_imported(candidates.records, budget, d.env.clock.now());
  std::vector<FleetRecord> refused;
  refused.reserve(result.refused.size());
  for (const auto& [record, why] : result.refused) {
    refused.push_back(record);
  }
  // Applied and refused records are reported together in one call; deferred records are not
  // passed, which leaves them for a later pass.
  d.breaker->finish_import(found, result.applied, refused);

  if (!result.refused.empty()) {
    log->warn("Fleet import refused {} blocks: {}", result.refused.size(), refusal_summary(result));
  }
  if (result.blocked + result.upgraded > 0 || !result.deferred.empty()) {
    log->info("Fleet import: {} blocked, {} upgraded to permanent, {} left for the next pass",
              result.blocked, result.upgraded, result.deferred.size());
  }
  if (candidates.unbanned > 0) {
    log->debug("Fleet import: {} files name addresses unbanned here", candidates.unbanned);
  }
}

}  // namespace quellis
