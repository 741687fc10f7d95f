/*
 * Turns the options of a raw-log replay into one run and one printed report. run_replay checks the
 * source and loads the configuration. It opens every file before reading any, loads the rules and
 * allowlist, and wires the optional --verbose, --explain and --missed callbacks into the Replayer.
 * It then hands all descriptors to replay_inputs while a ProgressLine redraws on standard error.
 * After the replay, the Replayer's report goes out either through replay_report_json, with the
 * bounded explain and missed lists added, or through replay_report_text; file names and log text
 * bound for the terminal go through printable.
 */
#include "cli/replay_command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fd.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/report.hpp"
#include "common/time_text.hpp"
#include "config/config.hpp"
#include "engine/classify.hpp"

namespace quellis::cli {
namespace {

// Length of the TOP IPs list; it is shorter when fewer addresses were tallied.
constexpr std::size_t TOP_ADDRESSES = 10;
// Entries of --explain and --missed a JSON report holds; the rest are counted. Text is
// printed as it comes and needs no bound.
constexpr std::size_t MAX_LISTED = 10'000;
// Minimum gap between two progress redraws, so a fast read does not spend its time writing to
// standard error.
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(100);

// A log opened ahead of the replay. The descriptor stays owned here until run_replay returns. size
// is zero for anything but a regular file, so such inputs add nothing to the progress total.
struct OpenLog {
  std::filesystem::path path;
  UniqueFd fd;
  std::uint64_t size = 0;
  TimePoint mtime;
};

// Opens read-only with O_CLOEXEC and runs fstat on the open descriptor rather than stat on the
// path, so the checks describe the very file that will be read. A directory can be opened
// O_RDONLY, hence the explicit S_ISDIR refusal. Every failure message names the path.
Result<OpenLog> open_log(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return fail("Cannot read {}: {}", path.string(), os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return fail("Cannot read {}: {}", path.string(), os_error_text(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    return fail("Cannot read {}: is a directory", path.string());
  }
  // Seconds and nanoseconds of st_mtim are summed and then cast to the clock's duration; with a
  // coarser duration the cast truncates the fraction.
  const auto mtime = TimePoint{std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
  return OpenLog{path, std::move(fd), S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0, mtime};
}

// Copies every tallied address, then sorts only the first n. The order is by descending count,
// with ties broken by ascending address so equal counts list reproducibly. Example: {b:5, a:5,
// c:9} gives c, a, b.
std::vector<std::pair<std::string, std::uint64_t>> top_addresses(const ReplayReport& report) {
  std::vector<std::pair<std::string, std::uint64_t>> all(report.events_by_ip.begin(), report.events_by_ip.end());
  const auto order = [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  };
  // The clamp keeps begin()+n within end() when fewer than TOP_ADDRESSES addresses were seen.
  const std::size_t n = std::min(TOP_ADDRESSES, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(), order);
  all.resize(n);
  return all;
}

// Percentage of bytes and lines per second on one rewritten line of standard error.
class ProgressLine {
 public:
  // The start time taken here is the base of the lines-per-second rate. With mode Off, every later
  // call returns at once.
  ProgressLine(CommandContext& ctx, Progress mode, std::uint64_t total_bytes)
      : m_ctx(ctx), m_on(mode == Progress::On), m_total(total_bytes), m_start(ctx.clock.now()) {}

  void update(std::uint64_t bytes, std::uint64_t lines) {
    if (!m_on) {
      return;
    }
    const TimePoint now = m_ctx.clock.now();
    // The first call always draws; later calls are dropped until PROGRESS_INTERVAL has passed
    // since the last draw.
    if (m_shown && now - m_last < PROGRESS_INTERVAL) {
      return;
    }
    m_shown = true;
    m_last = now;
    const double elapsed = std::chrono::duration<double>(now - m_start).count();
    // Bytes read over the total as a whole percent, capped at 100 in case more bytes are read than
    // the sizes stated. The result is 0 when the total is zero. Example: 3,000 of 12,000 bytes
    // gives 25.
    const std::uint64_t pct = m_total > 0 ? std::min<std::uint64_t>(100, bytes * 100 / m_total) : 0;
    // Lines divided by the seconds since construction, rounded to a whole number. While no time
    // has elapsed it shows "-", which avoids a division by zero.
    const std::string rate = elapsed > 0 ? fmt::format("{:.0f}", static_cast<double>(lines) / elapsed) : "-";
    // The leading \r returns to the start of the line, so each update overwrites the previous one.
    m_ctx.err << fmt::format("\r  Replaying: {:3}% ({} lines/s)", pct, rate) << std::flush;
  }

  void finish() {
    if (m_on && m_shown) {
      // A carriage return followed by the ANSI erase-to-end-of-line sequence clears the progress
      // text, so what follows starts on a clean line. Nothing is written if no update ever drew.
      m_ctx.err << "\r\x1b[K" << std::flush;
    }
  }

 private:
  CommandContext& m_ctx;
  bool m_on;
  std::uint64_t m_total;
  TimePoint m_start;
  TimePoint m_last;
  bool m_shown = false;
};

}  // namespace

// Walks the bytes one by one. C0 controls and DEL become \xNN. The two-byte UTF-8 form of
// U+0080..U+009F (0xC2 then 0x80..0x9F) becomes the escape of its second byte, so C2 9B gives
// \x9b. Every other byte, including other UTF-8 sequences and a lone trailing 0xC2, is copied
// unchanged.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080..U+009F: C1 controls (0x9B is a CSI on some terminals).
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i + 1]));
      // Skips the second byte, which was already written as the escape.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Maps are emitted in their sorted key order. top_ips is the same list the text report shows, and
// times are local RFC 3339. File names and lines are stored raw, not through printable.
nlohmann::json replay_report_json(const ReplayReport& report, const ReplayOptions& options) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& path : options.logs) {
    files.push_back(path.string());
  }
  nlohmann::json by_type = nlohmann::json::object();
  for (const auto& [type, n] : report.events_by_type) {
    by_type[type] = n;
  }
  nlohmann::json by_rule = nlohmann::json::object();
  for (const auto& [rule, d] : report.decisions_by_rule) {
    by_rule[rule] = {{"block", d.block}, {"alert", d.alert}, {"log", d.log}};
  }
  nlohmann::json top = nlohmann::json::array();
  for (const auto& [ip, n] : top_addresses(report)) {
    top.push_back({{"ip", ip}, {"events", n}});
  }
  nlohmann::json blocked = nlohmann::json::array();
  for (const ReplayBlock& b : report.blocked) {
    blocked.push_back({{"ip", b.ip},
                       {"rule", b.rule},
                       {"action", b.action},
                       {"time", format_rfc3339_local(b.time)},
                       {"file", b.file},
                       {"line_number", b.line_number},
                       {"line", b.line}});
  }
  // source reads "guessed" when no --source was given. The four skip counters are grouped under
  // one "skipped" object.
  return {{"files", files},
          {"source", options.source.value_or("guessed")},
          {"lines_read", report.lines_read},
          {"events", report.events},
          {"invalid_utf8", report.invalid_utf8},
          {"overlong", report.overlong},
          {"events_by_type", by_type},
          {"decisions_by_rule", by_rule},
          {"top_ips", top},
          {"blocked", blocked},
          {"skipped",
           {{"allowlisted", report.allowlisted},
            {"while_blocked", report.while_blocked},
            {"without_address", report.without_address},
            {"rate_limited", report.rate_limited}}},
          {"untallied", report.untallied}};
}

// Sections print in a fixed order, and each prints "none" when empty, so every heading is always
// present. In WOULD BLOCK, file names and lines go through printable.
std::string replay_report_text(const ReplayReport& report) {
  std::string out;
  out += fmt::format("\n  Lines: {} | Events: {} | Invalid UTF-8: {} | Overlong: {}\n", report.lines_read,
                     report.events, report.invalid_utf8, report.overlong);
  out += "\n  EVENTS BY TYPE:\n";
  if (report.events_by_type.empty()) {
    out += "    none\n";
  }
  for (const auto& [type, n] : report.events_by_type) {
    out += fmt::format("    {}: {}\n", type, n);
  }
  out += "\n  DECISIONS BY RULE:\n";
  if (report.decisions_by_rule.empty()) {
    out += "    none\n";
  }
  for (const auto& [rule, d] : report.decisions_by_rule) {
    out += fmt::format("    {}: {} block, {} alert, {} log\n", rule, d.block, d.alert, d.log);
  }
  out += "\n  TOP IPs:\n";
  const auto top = top_addresses(report);
  if (top.empty()) {
    out += "    none\n";
  }
  for (const auto& [ip, n] : top) {
    out += fmt::format("    {}: {}\n", ip, n);
  }
  out += fmt::format("\n  WOULD BLOCK: {}\n", report.blocked.size());
  for (const ReplayBlock& b : report.blocked) {
    out += fmt::format("    {} by {} at {}\n      {}:{}: {}\n", b.ip, b.rule, format_rfc3339_local(b.time),
                       printable(b.file), b.line_number, printable(b.line));
  }
  out += fmt::format(
      "\n  Skipped: {} allowlisted, {} while blocked, {} without address, {} over the block rate limit\n",
      report.allowlisted, report.while_blocked, report.without_address, report.rate_limited);
  // This line appears only when the address cap was reached.
  if (report.untallied > 0) {
    out += fmt::format("  Events of addresses past the tally limit: {}\n", report.untallied);
  }
  return out;
}

// Returns 1 after a [FAIL] line for an unopenable file or a read error, and 0 after a report. A
// bad --source or a configuration that fails to load comes back as an error result instead.
Result<int> run_replay(const ReplayOptions& options, const OptPath& config_arg, CommandContext& ctx,
                       Progress progress) {
  // The source is checked before anything is loaded or opened.
  if (options.source && *options.source != "auth" && *options.source != "web") {
    return fail("Unknown log source '{}': expected auth or web", *options.source);
  }
  QUELLIS_TRY_ASSIGN(const Config config, load_config(config_path(config_arg, ctx.root), ctx.root));

  // Every file is opened before anything is replayed: a typo in the last name must not
  // cost a long run over the first ones.
  std::vector<OpenLog> logs;
  std::uint64_t total_bytes = 0;
  // Sizes are summed for the progress percentage. The first file that fails to open ends the
  // command before any file is read.
  for (const auto& path : options.logs) {
    auto log = open_log(path);
    if (!log) {
      ctx.out << MARK_FAIL << ' ' << printable(log.error().message) << '\n';
      return 1;
    }
    total_bytes += log->size;
    logs.push_back(std::move(*log));
  }

  // A script reads the JSON report from standard output: a warning logged while the rules
  // load (a broken rule file) goes to standard error instead of into the document.
  std::optional<log::ScopedLogStream> logs_aside;
  // logs_aside lives until run_replay returns, so the redirection covers the whole replay, not
  // only the rule load.
  if (options.json) logs_aside.emplace(ctx.err);
  RuleSet rules(config.paths.rules);
  rules.load();
  if (rules.rules().empty() && rules.correlation_rules().empty()) {
    // A replay without rules decides nothing; its empty report must not read as "clean".
    ctx.err << fmt::format("{} No rule loaded from {}: the replay cannot decide anything\n", MARK_WARN,
                           printable(config.paths.rules));
  }
  Allowlist allowlist(config.paths.allowlist);
  allowlist.load_allowlist();
  Replayer replayer(rules, allowlist, config.safety, config.correlation, options.source);

  if (!options.json) {
    ctx.out << banner("Log replay");
    for (const auto& log : logs) {
      ctx.out << "  File: " << printable(log.path.string()) << '\n';
    }
    ctx.out << "  Source: " << options.source.value_or("guessed per line") << '\n';
  }
  // A named std::function because replay_inputs takes it through a pointer, which is null unless
  // verbose.
  const std::function<void(const ReplayEvent&)> print_event = [&](const ReplayEvent& e) {
    ctx.out << fmt::format("    {}:{} {} {} user={} ip={}\n", printable(e.file), e.line_number,
                           format_rfc3339_local(e.time), e.classification.event_type,
                           printable(e.classification.user.value_or("-")), printable(e.classification.ip));
  };
  // --verbose is ignored under --json, whose standard output must stay a single JSON document.
  const bool verbose = options.verbose && !options.json;
  if (verbose) {
    ctx.out << "\n  EVENT LINES:\n";
  }

  // --explain: each event line of the address, then every gate it met. Text is printed as
  // it comes; JSON gathers a bounded list.
  nlohmann::json explained = nlohmann::json::array();
  std::uint64_t explained_omitted = 0;
  if (options.explain) {
    // The address is normalized before it is shown and passed to explain; the JSON report
    // normalizes it again for its ip field.
    const std::string address = normalize_ip(*options.explain);
    if (!options.json) ctx.out << "\n  EXPLAIN " << printable(address) << ":\n";
    // Gate "event" opens a new event line, and any other gate is a step of the latest one. Text
    // indents steps under their event. JSON keeps at most MAX_LISTED events. Once an event is
    // omitted, its steps are dropped too, since they would otherwise attach to the last kept
    // event.
    replayer.explain(address, [&](std::string_view gate, std::string_view detail) {
      if (!options.json) {
        ctx.out << (gate == "event" ? "    " + printable(detail) : "      " + printable(gate) + ": " + printable(detail))
                << '\n';
      } else if (gate == "event") {
        if (explained.size() < MAX_LISTED) {
          explained.push_back({{"event", detail}, {"steps", nlohmann::json::array()}});
        } else {
          ++explained_omitted;
        }
      } else if (explained_omitted == 0 && !explained.empty()) {
        explained.back()["steps"].push_back({{"gate", gate}, {"detail", detail}});
      }
    });
  }
  // --missed: lines that look like authentication or web traffic but gave no event.
  nlohmann::json missed = nlohmann::json::array();
  std::uint64_t missed_omitted = 0;
  if (options.missed) {
    if (!options.json) ctx.out << "\n  MISSED LINES:\n";
    // Text prints each missed line as it comes. JSON keeps the first MAX_LISTED lines and counts
    // the rest in missed_omitted.
    replayer.on_missed([&](std::string_view file, std::uint64_t line_number, std::string_view text) {
      if (!options.json) {
        ctx.out << fmt::format("    {}:{}: {}\n", printable(file), line_number, printable(text));
      } else if (missed.size() < MAX_LISTED) {
        missed.push_back({{"file", file}, {"line_number", line_number}, {"line", text}});
      } else {
        ++missed_omitted;
      }
    });
  }

  // Built after the files are opened and the rules loaded, so its rate measures the replay alone.
  ProgressLine progress_line(ctx, progress, total_bytes);
  // Descriptors are borrowed from logs, which keeps ownership and outlives replay_inputs.
  std::vector<ReplayInput> inputs;
  for (const auto& log : logs) {
    inputs.push_back(ReplayInput{log.fd.get(), log.path.string(), log.mtime});
  }
  auto replayed = replay_inputs(replayer, inputs, verbose ? &print_event : nullptr,
                                [&](std::uint64_t bytes, std::uint64_t lines) { progress_line.update(bytes, lines); });
  // The progress line is cleared before the failure is printed, so on a terminal the two do not
  // share a line.
  if (!replayed) {
    progress_line.finish();
    ctx.out << MARK_FAIL << ' ' << printable(replayed.error().message) << '\n';
    return 1;
  }
  progress_line.finish();

  if (options.json) {
    nlohmann::json report = replay_report_json(replayer.report(), options);
    if (options.explain) {
      report["explain"] = {{"ip", normalize_ip(*options.explain)}, {"events", std::move(explained)},
                           {"omitted", explained_omitted}};
    }
    if (options.missed) {
      report["missed"] = {{"lines", std::move(missed)}, {"omitted", missed_omitted}};
    }
    // Log lines are not always valid text for JSON: replaced, never thrown over.
    ctx.out << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  } else {
    ctx.out << replay_report_text(replayer.report()) << SEPARATOR << '\n';
  }
  return 0;
}

}  // namespace quellis::cli
