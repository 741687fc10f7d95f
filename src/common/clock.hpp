#pragma once
// Wall-clock time as an injected dependency: window logic never reads a clock itself.

#include <atomic>
#include <chrono>

namespace quellis {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
};

/// A clock that tests set and advance.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint{}) : m_now(start.time_since_epoch().count()) {}
  TimePoint now() const override { return TimePoint{TimePoint::duration{m_now.load()}}; }
  void set(TimePoint t) { m_now = t.time_since_epoch().count(); }
  void advance(std::chrono::nanoseconds d) {
    m_now += std::chrono::duration_cast<TimePoint::duration>(d).count();
  }

 private:
  std::atomic<TimePoint::duration::rep> m_now;
};

}  // namespace quellis
