#pragma once
// How each source of lines is doing, for the runtime state and `status`.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ingest/normalize_line.hpp"

namespace quellis {

enum class SourceState {
  /// Reading.
  Running,
  /// The file does not exist (yet); it is read from its start when it appears.
  Waiting,
  /// The reader ended or the file could not be opened; the next attempt is due later.
  Restarting,
  /// Turned off in the configuration.
  Disabled,
  /// Given up (the journal reader that could not be kept running; the files took over).
  Failed,
};

/// "running", "waiting", "restarting", "disabled", "failed".
std::string_view to_string(SourceState state);

struct SourceStatus {
  /// "journal" or the file's path.
  std::string name;
  /// "journal" or "file".
  std::string kind;
  /// The label its lines carry ("auth", "web").
  std::string label;
  SourceState state = SourceState::Waiting;
  std::optional<std::chrono::system_clock::time_point> last_line;
  LineCounts counts;
};

}  // namespace quellis
