#pragma once
// Keeps a warning that repeats for the same subject (one fleet file, one address) to at
// most one line per interval. Whoever controls the subject (a file left in a shared
// directory, a forged source address) must not be able to fill the log with it.

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "daemon/monotonic_clock.hpp"

namespace quellis {

class WarnLimiter {
 public:
  /// At most `capacity` subjects are remembered; past it, subjects last warned about
  /// longest ago are let go first (they may then be warned about once more).
  explicit WarnLimiter(std::chrono::seconds interval = std::chrono::hours(1),
                       std::size_t capacity = 20'000)
      : m_interval(interval), m_capacity(capacity) {}

  /// True when `subject` was not warned about within the interval before `now`; the
  /// warning then counts as given.
  bool allow(std::string_view subject, MonoTime now);

  std::size_t tracked() const { return m_last.size(); }

 private:
  std::chrono::seconds m_interval;
  std::size_t m_capacity;
  std::map<std::string, MonoTime, std::less<>> m_last;
};

}  // namespace quellis
