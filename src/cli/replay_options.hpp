#pragma once
// The options of a raw-log replay (`simulate --log FILE ...`). Kept apart from the parsed
// command line so that the replay can be driven without it (tests, benchmarks).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quellis::cli {

struct ReplayOptions {
  /// Raw log files, replayed in the order given as one stream (windows span files).
  std::vector<std::filesystem::path> logs;
  /// "auth" or "web"; absent: guessed per line as the daemon does for its auth collector.
  std::optional<std::string> source;
  /// Print every event line with its type, user and address.
  bool verbose = false;
  /// Print the report as one JSON document instead of text.
  bool json = false;
  /// Explain every event line of this address: its event, each gate and rule count, and
  /// the decision.
  std::optional<std::string> explain;
  /// List the lines that look like authentication or web traffic but gave no event.
  bool missed = false;
};

}  // namespace quellis::cli
