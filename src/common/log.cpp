/*
 * Implements the logging facade with one custom spdlog sink that every logger shares, so
 * redirecting or recolouring that sink moves all output at once. get creates loggers on demand in
 * a mutex-guarded registry and sets their levels. Each message then reaches sink_it_, which builds
 * the line with format_line, then writes and flushes it. init_logging and ScopedLogStream only
 * swap the sink's stream and colour, and strip_ansi removes the sequences format_line adds.
 */
#include "common/log.hpp"

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <spdlog/sinks/base_sink.h>

#include "common/time_text.hpp"

namespace quellis::log {
namespace {

constexpr std::string_view RESET = "\x1b[0m";

// Names are padded to five characters so that messages start in one column; critical prints as
// ERROR and any other level prints nothing.
std::string_view level_text(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return " INFO";
    case spdlog::level::warn: return " WARN";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "ERROR";
    default: return "";
  }
}

std::string_view level_colour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "\x1b[35m";
    case spdlog::level::debug: return "\x1b[34m";
    case spdlog::level::info: return "\x1b[32m";
    case spdlog::level::warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  /// Returns the stream it wrote to before (nullptr: standard output).
  std::ostream* set_stream(std::ostream* out) {
    std::lock_guard lock(mutex_);
    return std::exchange(m_out, out);
  }
  void set_colour(LogColour colour) {
    std::lock_guard lock(mutex_);
    m_colour = colour;
  }

 protected:
  // spdlog's base_sink calls this with mutex_ held, the same lock that set_stream and set_colour
  // take, so the stream and colour cannot change in the middle of a line.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string line = format_line(
        TimePoint{std::chrono::duration_cast<TimePoint::duration>(msg.time.time_since_epoch())},
        msg.level, std::string_view(msg.payload.data(), msg.payload.size()), m_colour == LogColour::Ansi);
    std::ostream& out = m_out != nullptr ? *m_out : std::cout;
    out << line << '\n';
    // The service manager reads a pipe: flush so each event is visible as it happens.
    out.flush();
  }
  void flush_() override {
    std::ostream& out = m_out != nullptr ? *m_out : std::cout;
    out.flush();
  }

 private:
  std::ostream* m_out = nullptr;
  LogColour m_colour = LogColour::Plain;
};

// A function-local static, so the sink and the map exist on first use, whatever the order of
// static initialisation.
struct Registry {
  std::mutex mutex;
  std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

Registry& registry() {
  static Registry r;
  return r;
}

bool is_own_target(std::string_view target) {
  return target.substr(0, 7) == "quellis";
}

}  // namespace

// Changes only the shared sink; every logger already handed out holds that same sink and so
// follows the new stream and colour.
void init_logging(std::ostream* out, LogColour colour) {
  registry().sink->set_stream(out);
  registry().sink->set_colour(colour);
  // Only the program's own targets log. spdlog's default logger is the one a library (or a
  // stray spdlog::info call) would reach, and it would print in spdlog's own format.
  spdlog::default_logger_raw()->set_level(spdlog::level::off);
}

// Any one reason for plain output wins: not a terminal, a non-empty NO_COLOR, or TERM equal to
// "dumb". An unset TERM still gets colour.
LogColour log_colour_for(int fd) {
  if (::isatty(fd) != 1) {
    return LogColour::Plain;
  }
  if (const char* no_colour = std::getenv("NO_COLOR"); no_colour != nullptr && *no_colour != '\0') {
    return LogColour::Plain;
  }
  const char* term = std::getenv("TERM");
  return term != nullptr && std::string_view(term) == "dumb" ? LogColour::Plain : LogColour::Ansi;
}

// Remembers the stream in use before; nested scopes restore correctly only when they end in the
// reverse order of their creation.
ScopedLogStream::ScopedLogStream(std::ostream& out) : m_previous(registry().sink->set_stream(&out)) {}

ScopedLogStream::~ScopedLogStream() { registry().sink->set_stream(m_previous); }

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // One logger per target: a second call with the same target returns the same pointer.
  auto it = r.loggers.find(std::string(target));
  if (it != r.loggers.end()) {
    return it->second;
  }
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  // INFO for the program's own targets filters out DEBUG and TRACE; foreign targets are still
  // created, but switched off.
  logger->set_level(is_own_target(target) ? spdlog::level::info : spdlog::level::off);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

std::string format_line(TimePoint t, spdlog::level::level_enum level, std::string_view message,
                        bool colour) {
  std::string out;
  out.reserve(message.size() + 48);
  if (colour) {
    out += "\x1b[2m";
    out += format_local_log_time(t);
    out += RESET;
    out += ' ';
    out += level_colour(level);
    out += level_text(level);
    out += RESET;
  } else {
    out += format_local_log_time(t);
    out += ' ';
    out += level_text(level);
  }
  out += ' ';
  out += message;
  return out;
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Example: "\x1b[31mERR" yields "ERR". The scan from after the bracket stops at the letter m,
    // and setting i to that letter lets the loop's ++i skip it too.
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && !((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z'))) {
        ++j;
      }
      i = j;
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace quellis::log
