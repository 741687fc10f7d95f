#pragma once
// Sets the process time zone for one test and restores it afterwards. The C library caches
// the zone, so every change is followed by tzset().

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace quellis::test {

class TzGuard {
 public:
  explicit TzGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) {
      m_old = old;
    }
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TzGuard() {
    if (m_old) {
      ::setenv("TZ", m_old->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  TzGuard(const TzGuard&) = delete;
  TzGuard& operator=(const TzGuard&) = delete;

 private:
  std::optional<std::string> m_old;
};

}  // namespace quellis::test
