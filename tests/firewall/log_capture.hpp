#pragma once
// Captures the program's log lines for a test and hands them back as "LEVEL message",
// without the time stamp and colours.

#include <sstream>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"

namespace quellis::test {

class LogCapture {
 public:
  /// `debug_targets` also pass DEBUG lines while the capture lives.
  explicit LogCapture(std::vector<std::string> debug_targets = {})
      : m_debug_targets(std::move(debug_targets)) {
    log::init_logging(&m_stream);
    for (const auto& t : m_debug_targets) {
      log::get(t)->set_level(spdlog::level::debug);
    }
  }
  ~LogCapture() {
    for (const auto& t : m_debug_targets) {
      log::get(t)->set_level(spdlog::level::info);
    }
    log::init_logging(nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// Lines logged so far, each "LEVEL message" with the level as written ("INFO", "WARN",
  /// "ERROR"); the stream is emptied.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    std::istringstream in(log::strip_ansi(m_stream.str()));
    m_stream.str("");
    std::string line;
    while (std::getline(in, line)) {
      // "YYYY-mm-dd HH:MM:SS LEVEL message": the level is right-aligned in five characters.
      if (line.size() < 26) {
        out.push_back(line);
        continue;
      }
      out.push_back(std::string(trim_ascii(line.substr(20, 5))) + " " + line.substr(26));
    }
    return out;
  }

 private:
  std::vector<std::string> m_debug_targets;
  std::ostringstream m_stream;
};

}  // namespace quellis::test
