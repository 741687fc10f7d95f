#pragma once
// `simulate --log FILE ...`: the raw-log replay as a command, with its text and JSON reports.

#include "cli/handlers.hpp"
#include "replay/replay.hpp"
#include "cli/replay_options.hpp"

namespace quellis::cli {

// The engine lives in replay/; the command speaks its vocabulary.
using replay::ReplayBlock;
using replay::ReplayEvent;
using replay::ReplayInput;
using replay::Replayer;
using replay::ReplayReport;
using replay::ReplayThreads;
using replay::LineClock;
using replay::read_lines;
using replay::replay_inputs;
using replay::MAX_REPLAY_LINE;

/// Whether a progress line goes to ctx.err while reading (only sensible on a terminal).
enum class Progress { Off, On };

/// Loads the configuration (`config` or the default), its rules and allowlist, replays the
/// files and prints the report to ctx.out. A file that cannot be read (missing, a directory,
/// no permission) is a "[FAIL]" line and status 1, before anything is replayed.
Result<int> run_replay(const ReplayOptions& options, const OptPath& config, CommandContext& ctx,
                       Progress progress);

/// The report as one JSON document (what --json prints).
nlohmann::json replay_report_json(const ReplayReport& report, const ReplayOptions& options);

/// The report as text (what is printed without --json), without the banner.
std::string replay_report_text(const ReplayReport& report);

/// `text` with control characters (C0, DEL, C1) written as \xNN, so that a log line an
/// attacker wrote cannot drive the operator's terminal.
std::string printable(std::string_view text);

}  // namespace quellis::cli
