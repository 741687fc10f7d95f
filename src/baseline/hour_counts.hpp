#pragma once
// What the statistics of one metric need from its observations: how many there are, and
// how many fell in each clock hour. Equal in result to keeping every timestamp, at a few
// bytes per hour instead of a timestamp per event.
//
// Attackers choose addresses and user names, so hundreds of thousands of these exist under
// a flood, each up to a learning period of hours long: the hours before the newest are
// packed as LEB128 varints, one byte for an hour that follows the previous one with fewer
// than 64 events, and the newest hour is kept unpacked so that counting in it is one
// increment.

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

  bool operator==(const HourCount&) const = default;
};

class HourCounts {
 public:
  /// Counts one observation in `hour`. Hours arrive in order in practice; an earlier hour
  /// (the wall clock stepped back) is put in its place, at the cost of repacking.
  void add(std::int32_t hour);
  /// Forgets the hours before `oldest_kept` and the observations in them.
  void drop_before(std::int32_t oldest_kept);

  /// Observations in the retained hours.
  std::uint64_t observations() const { return m_observations; }
  /// Number of retained hours, each with at least one observation.
  std::uint32_t hour_count() const { return m_hour_count; }
  /// The oldest retained hour; meaningless when there is none.
  std::int32_t oldest_hour() const;
  /// The retained hours, oldest first.
  std::vector<HourCount> hours() const;
  /// Bytes held outside the object itself.
  std::size_t heap_bytes() const { return m_packed.capacity(); }

 private:
  void pack_newest();
  void assign(const std::vector<HourCount>& hours);

  // Hours before the newest. The first pair counts from m_packed_base.
  std::vector<std::uint8_t> m_packed;
  std::int32_t m_packed_base = 0;
  std::int32_t m_packed_last = 0;  // the hour of the last packed pair
  std::int32_t m_newest_hour = 0;
  std::uint32_t m_newest_count = 0;  // 0: no hours at all
  std::uint32_t m_hour_count = 0;
  std::uint64_t m_observations = 0;
};

}  // namespace quellis
