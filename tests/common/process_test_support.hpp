#pragma once
// Helpers for tests that start real processes.

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace quellis::test {

/// True when no process (not even a zombie) has this id any more, i.e. it was reaped.
inline bool pid_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

/// Parses the leading decimal number of `text` (a pid a child printed).
inline pid_t leading_pid(std::string_view text) {
  pid_t pid = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

}  // namespace quellis::test
