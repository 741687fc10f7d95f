#pragma once
// The logging facade: one spdlog logger per target, all writing one line per event as
// "%Y-%m-%d %H:%M:%S LEVEL message" to one stream: the daemon's standard output (the
// service manager's journal), or a command's standard error, so that a command's report on
// standard output stays a clean document. Colour only where a person reads a terminal.

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "common/clock.hpp"

namespace quellis::log {

/// Whether log lines carry ANSI colour sequences.
enum class LogColour { Plain, Ansi };

/// Installs the process-wide sink writing to `out` (standard output by default) at INFO,
/// plain unless told otherwise. Safe to call again: later calls redirect every logger.
void init_logging(std::ostream* out = nullptr, LogColour colour = LogColour::Plain);

/// Ansi only when `fd` is a terminal whose TERM is not "dumb" and NO_COLOR is unset or
/// empty (https://no-color.org): a pipe, a file or the journal never get escape codes.
LogColour log_colour_for(int fd);

/// Sends every log line to `out` while it lives, then back to where they went before: for
/// a command whose standard output is a document (JSON) that a log line would break.
class ScopedLogStream {
 public:
  explicit ScopedLogStream(std::ostream& out);
  ~ScopedLogStream();
  ScopedLogStream(const ScopedLogStream&) = delete;
  ScopedLogStream& operator=(const ScopedLogStream&) = delete;

 private:
  std::ostream* m_previous;
};

/// The logger for `target` ("quellis::firewall", ...). Targets outside "quellis" are
/// silenced entirely, and DEBUG/TRACE never pass.
std::shared_ptr<spdlog::logger> get(std::string_view target);

/// One formatted log line, newline not included; `colour` adds the ANSI sequences.
std::string format_line(TimePoint t, spdlog::level::level_enum level, std::string_view message,
                        bool colour);

/// Removes ANSI CSI sequences (ESC [ ... letter), for tests and plain output.
std::string strip_ansi(std::string_view text);

// The targets every module uses.
inline std::shared_ptr<spdlog::logger> daemon() { return get("quellis::quellis"); }
inline std::shared_ptr<spdlog::logger> cli() { return get("quellis::cli"); }
inline std::shared_ptr<spdlog::logger> collectors() { return get("quellis::collectors"); }
inline std::shared_ptr<spdlog::logger> journald() { return get("quellis::journald_collector"); }
inline std::shared_ptr<spdlog::logger> rule_loader() { return get("quellis::rule_loader"); }
inline std::shared_ptr<spdlog::logger> firewall() { return get("quellis::firewall"); }
inline std::shared_ptr<spdlog::logger> audit() { return get("quellis::audit"); }
inline std::shared_ptr<spdlog::logger> circuit_breaker() { return get("quellis::circuit_breaker"); }

}  // namespace quellis::log
