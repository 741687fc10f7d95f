#include "baseline/hour_counts.hpp"

#include <algorithm>
#include <limits>

namespace quellis {
namespace {

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

std::uint64_t get_varint(const std::vector<std::uint8_t>& in, std::size_t& pos) {
  std::uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const std::uint8_t byte = in[pos++];
    v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      return v;
    }
  }
}

// One packed hour: varint(count * 2 + 1) when it follows the previous hour directly (one
// byte for up to 63 events, the usual case of a steady source), else varint(count * 2)
// then varint(hours since the previous one).
void put_hour(std::vector<std::uint8_t>& out, std::uint32_t delta, std::uint32_t count) {
  put_varint(out, (std::uint64_t{count} << 1) | (delta == 1 ? 1 : 0));
  if (delta != 1) {
    put_varint(out, delta);
  }
}

void get_hour(const std::vector<std::uint8_t>& in, std::size_t& pos, std::uint32_t& delta,
              std::uint32_t& count) {
  const std::uint64_t head = get_varint(in, pos);
  count = static_cast<std::uint32_t>(head >> 1);
  delta = (head & 1) != 0 ? 1 : static_cast<std::uint32_t>(get_varint(in, pos));
}

// Walks the packed pairs: f(hour, count, end offset of the pair); stops when f returns false.
template <typename F>
void walk(const std::vector<std::uint8_t>& packed, std::int32_t base, F&& f) {
  std::size_t pos = 0;
  std::int32_t hour = base;
  while (pos < packed.size()) {
    std::uint32_t delta = 0;
    std::uint32_t count = 0;
    get_hour(packed, pos, delta, count);
    hour += static_cast<std::int32_t>(delta);
    if (!f(hour, count, pos)) {
      return;
    }
  }
}

}  // namespace

std::int32_t clock_hour(TimePoint t) {
  // system_clock spans about +-292 years, far inside an int32 of hours.
  return static_cast<std::int32_t>(
      std::chrono::floor<std::chrono::hours>(t.time_since_epoch()).count());
}

void HourCounts::add(std::int32_t hour) {
  if (m_newest_count == 0) {
    m_newest_hour = hour;
    m_hour_count = 1;
  } else if (hour > m_newest_hour) {
    pack_newest();
    m_newest_hour = hour;
    m_newest_count = 0;
    ++m_hour_count;
  } else if (hour < m_newest_hour) {
    std::vector<HourCount> all = hours();
    auto it = std::lower_bound(all.begin(), all.end(), hour,
                               [](const HourCount& h, std::int32_t v) { return h.hour < v; });
    if (it == all.end() || it->hour != hour) {
      it = all.insert(it, {hour, 0});
    }
    // Over four billion events in one hour: the hour stops growing rather than wrapping.
    if (it->count != std::numeric_limits<std::uint32_t>::max()) {
      ++it->count;
      ++m_observations;
    }
    assign(all);
    return;
  }
  if (m_newest_count != std::numeric_limits<std::uint32_t>::max()) {
    ++m_newest_count;
    ++m_observations;
  }
}

void HourCounts::pack_newest() {
  const std::uint32_t delta =
      m_packed.empty() ? 0 : static_cast<std::uint32_t>(m_newest_hour - m_packed_last);
  if (m_packed.empty()) {
    m_packed_base = m_newest_hour;
  }
  // Grow by a little at a time: doubling would leave up to half of every long list unused.
  if (m_packed.capacity() - m_packed.size() < 10) {
    m_packed.reserve(m_packed.size() + 16);
  }
  put_hour(m_packed, delta, m_newest_count);
  m_packed_last = m_newest_hour;
}

void HourCounts::drop_before(std::int32_t oldest_kept) {
  if (m_newest_count == 0) {
    return;
  }
  if (m_newest_hour < oldest_kept) {
    *this = HourCounts{};
    return;
  }
  std::size_t cut = 0;
  std::int32_t last_dropped = m_packed_base;
  walk(m_packed, m_packed_base, [&](std::int32_t hour, std::uint32_t count, std::size_t end) {
    if (hour >= oldest_kept) {
      return false;
    }
    m_observations -= count;
    --m_hour_count;
    last_dropped = hour;
    cut = end;
    return true;
  });
  if (cut == 0) {
    return;
  }
  // The pair after the cut counts from the last dropped hour, so it stays as it is.
  m_packed.erase(m_packed.begin(), m_packed.begin() + static_cast<std::ptrdiff_t>(cut));
  m_packed_base = last_dropped;
  if (m_packed.empty()) {
    std::vector<std::uint8_t>().swap(m_packed);
  }
}

std::int32_t HourCounts::oldest_hour() const {
  if (m_packed.empty()) {
    return m_newest_hour;
  }
  std::size_t pos = 0;
  std::uint32_t delta = 0;
  std::uint32_t count = 0;
  get_hour(m_packed, pos, delta, count);
  return m_packed_base + static_cast<std::int32_t>(delta);
}

std::vector<HourCount> HourCounts::hours() const {
  std::vector<HourCount> out;
  if (m_newest_count == 0) {
    return out;
  }
  out.reserve(m_hour_count);
  walk(m_packed, m_packed_base, [&](std::int32_t hour, std::uint32_t count, std::size_t) {
    out.push_back({hour, count});
    return true;
  });
  out.push_back({m_newest_hour, m_newest_count});
  return out;
}

void HourCounts::assign(const std::vector<HourCount>& all) {
  *this = HourCounts{};
  for (const HourCount& h : all) {
    if (m_newest_count != 0) {
      pack_newest();
    }
    m_newest_hour = h.hour;
    m_newest_count = h.count;
    ++m_hour_count;
    m_observations += h.count;
  }
}

}  // namespace quellis
