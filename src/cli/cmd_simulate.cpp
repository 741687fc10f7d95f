// `simulate`: replays the audit log over a past period and tallies what was decided, or,
// with --log, replays raw log files through the rules (see replay_command.hpp).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit/audit_log.hpp"
#include "cli/handlers.hpp"
#include "cli/replay_command.hpp"
#include "common/fs.hpp"
#include "common/report.hpp"
#include "common/time_text.hpp"
#include "config/config.hpp"

namespace quellis::cli {

namespace {

constexpr std::uint64_t DEFAULT_HOURS = 24;

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Hours covered by a --since text ("24h", "7d", "2w"); anything else is a day. nullopt
// when the hours no longer fit in 64 bits.
std::optional<std::uint64_t> period_hours(std::string_view since) {
  if (since.empty()) {
    return DEFAULT_HOURS;
  }
  const char unit = since.back();
  const auto number = parse_unsigned(since.substr(0, since.size() - 1));
  std::uint64_t factor = 0;
  switch (unit) {
    case 'h':
      return number.value_or(DEFAULT_HOURS);
    case 'd':
      factor = 24;
      break;
    case 'w':
      factor = 168;
      break;
    default:
      return DEFAULT_HOURS;
  }
  const std::uint64_t n = number.value_or(1);
  if (n > std::numeric_limits<std::uint64_t>::max() / factor) {
    return std::nullopt;
  }
  return n * factor;
}

// Nanoseconds since the epoch, wide enough for any period the option can express.
using WideNanos = __int128;
constexpr WideNanos NANOS_PER_SECOND = 1'000'000'000;
// 0001-01-01T00:00:00Z: RFC 3339 has no earlier date, so no cut-off may lie before it.
constexpr WideNanos EARLIEST_CUTOFF = static_cast<WideNanos>(-62'135'596'800LL) * NANOS_PER_SECOND;

WideNanos wide(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The record's time, when it is an RFC 3339 text this program can represent. Years
// outside 1678..2261 do not fit the nanosecond clock and are left out rather than
// converted with an overflow.
std::optional<WideNanos> record_time(const std::string& text) {
  int year = 0;
  if (text.size() < 4 || std::from_chars(text.data(), text.data() + 4, year).ptr != text.data() + 4 ||
      year < 1678 || year > 2261) {
    return std::nullopt;
  }
  const auto t = parse_rfc3339(text);
  if (!t) {
    return std::nullopt;
  }
  return wide(*t);
}

std::string text_or_unknown(const nlohmann::json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string("?");
}

struct Tally {
  std::uint64_t events = 0;
  std::uint64_t blocks = 0;
  std::uint64_t permanent = 0;
  std::map<std::string, std::uint64_t> rules;
  std::map<std::string, std::uint64_t> ips;
};

Tally replay(std::string_view log, WideNanos cutoff) {
  Tally tally;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string_view::npos) {
      end = log.size();
    }
    std::string_view line = log.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    const auto record = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!record.is_object()) {
      continue;
    }
    const auto ts = record.find("timestamp");
    if (ts == record.end() || !ts->is_string()) {
      continue;
    }
    const auto when = record_time(ts->get_ref<const std::string&>());
    if (!when || *when < cutoff) {
      continue;
    }
    ++tally.events;
    const auto decision = record.find("decision");
    if (decision == record.end() || !decision->is_string()) {
      continue;
    }
    const auto& kind = decision->get_ref<const std::string&>();
    if (kind != "block" && kind != "permanent_block") {
      continue;
    }
    ++tally.blocks;
    if (kind == "permanent_block") {
      ++tally.permanent;
    }
    ++tally.rules[text_or_unknown(record, "rule")];
    ++tally.ips[text_or_unknown(record, "ip")];
  }
  return tally;
}

// The five largest tallies, largest first; equal counts in name order so that the
// report is stable from one run to the next.
std::vector<std::pair<std::string, std::uint64_t>> top_five(const std::map<std::string, std::uint64_t>& counts) {
  std::vector<std::pair<std::string, std::uint64_t>> sorted(counts.begin(), counts.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (sorted.size() > 5) {
    sorted.resize(5);
  }
  return sorted;
}

// The raw-log replay, when a file is named.
std::optional<Result<int>> replay_if_asked(const SimulateArgs& args, CommandContext& ctx) {
  if (args.replay.logs.empty()) {
    return std::nullopt;
  }
  // Progress only on a terminal: a redirected report must stay clean.
  const Progress progress = ::isatty(STDERR_FILENO) == 1 ? Progress::On : Progress::Off;
  return run_replay(args.replay, args.config, ctx, progress);
}

}  // namespace

Result<int> cmd_simulate(const SimulateArgs& args, CommandContext& ctx) {
  if (auto replayed = replay_if_asked(args, ctx)) {
    return std::move(*replayed);
  }
  QUELLIS_TRY_ASSIGN(const Config config, load_config(config_path(args.config, ctx.root), ctx.root));
  const auto hours = period_hours(args.since);
  if (!hours) {
    return fail("Period too long: {} exceeds the representable date range", args.since);
  }
  ctx.out << SEPARATOR << "\n  Quellis v" << VERSION << " - Simulation\n  Period: Last " << *hours
          << "h\n"
          << SEPARATOR << '\n';

  const std::filesystem::path log_path = config.audit.path;
  struct stat st {};
  if (::stat(log_path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    ctx.out << "  No audit log.\n";
    return 0;
  }

  const WideNanos cutoff =
      wide(ctx.clock.now()) - static_cast<WideNanos>(*hours) * 3600 * NANOS_PER_SECOND;
  if (cutoff < EARLIEST_CUTOFF) {
    return fail("Period too long: {} reaches before the earliest representable date", args.since);
  }

  QUELLIS_TRY_ASSIGN(const std::string log, read_file(log_path));
  const Tally tally = replay(log, cutoff);
  ctx.out << "\n  Events: " << tally.events << " | Blocks: " << tally.blocks
          << " | Permanent: " << tally.permanent << '\n';
  if (tally.blocks > 0) {
    ctx.out << "\n  TOP RULES:\n";
    for (const auto& [rule, count] : top_five(tally.rules)) {
      ctx.out << "    " << rule << ": " << count << '\n';
    }
    ctx.out << "\n  TOP IPs:\n";
    for (const auto& [ip, count] : top_five(tally.ips)) {
      ctx.out << "    " << ip << ": " << count << '\n';
    }
  }

  const VerifyResult chain = verify_chain(log_path, ctx.root, ctx.clock);
  ctx.out << "\n  CHAIN: " << (chain.ok ? MARK_OK : MARK_FAIL) << ' ' << chain.message << '\n'
          << SEPARATOR << '\n';
  return 0;
}

}  // namespace quellis::cli
