#pragma once
// One warning per episode for a log file that exists but cannot be read: an operator must
// learn that detection is blind there, but a file that stays unreadable must not repeat
// the warning on every look.

#include <string_view>

#include <spdlog/logger.h>

namespace quellis {

class ReadErrorReport {
 public:
  /// Logs WARN "Cannot read log file {path}: {error}" unless this episode was reported.
  void failed(spdlog::logger& logger, std::string_view path, int errnum);
  /// Ends an episode: logs INFO "Log file readable again: {path}" when one was reported.
  void succeeded(spdlog::logger& logger, std::string_view path);
  bool reported() const { return m_reported; }

 private:
  bool m_reported = false;
};

}  // namespace quellis
