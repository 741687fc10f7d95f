#pragma once
// What the statistics of one metric need from its observations: how many there are, and
// how many fell in each clock hour. Equal in result to keeping every timestamp, at a fixed
// size per hour instead of per event.

#include <cstdint>
#include <vector>

#include "common/clock.hpp"

namespace quellis {

/// Hours since the Unix epoch: one value per UTC "%Y-%m-%d-%H" bucket (Unix time has no
/// leap seconds, so every clock hour is exactly 3600 s).
std::int32_t clock_hour(TimePoint t);

struct HourCount {
  std::int32_t hour;
  std::uint32_t count;
};

class HourCounts {
 public:
  /// Counts one observation in `hour`. Hours arrive in order in practice; an earlier hour
  /// (the wall clock stepped back) is inserted in its place.
  void add(std::int32_t hour);
  /// Forgets the hours before `oldest_kept` and the observations in them.
  void drop_before(std::int32_t oldest_kept);

  /// Observations in the retained hours.
  std::uint64_t observations() const { return m_observations; }
  /// The retained hours, oldest first, each with at least one observation.
  const std::vector<HourCount>& hours() const { return m_hours; }

 private:
  std::uint64_t m_observations = 0;
  std::vector<HourCount> m_hours;
};

}  // namespace quellis
