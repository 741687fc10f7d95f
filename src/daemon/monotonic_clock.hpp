#pragma once
// The daemon's timers (tick, egress, baseline save, journal liveness, block rate window)
// run on a monotonic clock so that a wall-clock step never fires or starves them.

#include <chrono>

#include "common/clock.hpp"

namespace quellis {

using MonoTime = std::chrono::steady_clock::time_point;

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual MonoTime now() const = 0;
};

class SteadyClock final : public MonotonicClock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
};

/// Reads a wall Clock as a monotonic one, so that a test drives every timer and every
/// timestamp from one FakeClock. `clock` must outlive this object.
class ClockAsMonotonic final : public MonotonicClock {
 public:
  explicit ClockAsMonotonic(const Clock& clock) : m_clock(clock) {}
  MonoTime now() const override {
    return MonoTime(std::chrono::duration_cast<MonoTime::duration>(
        m_clock.now().time_since_epoch()));
  }

 private:
  const Clock& m_clock;
};

}  // namespace quellis
