#include "correlation/packed_events.hpp"

#include <array>
#include <string_view>

namespace quellis {
namespace {

// Each field is its length as a base-128 varint followed by its bytes.
void put_field(std::string& out, std::string_view text) {
  std::size_t n = text.size();
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
  out.append(text);
}

std::string get_field(const std::string& in, std::size_t& pos) {
  std::size_t n = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(in[pos++]);
    n |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) {
      break;
    }
  }
  std::string text = in.substr(pos, n);
  pos += n;
  return text;
}

// The processing time as 8 bytes of its nanosecond count; the texts made from it (id and
// timestamp) are built only when a match is written out.
void put_time(std::string& out, TimePoint time) {
  auto ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
  for (int i = 0; i < 8; ++i, ns >>= 8) {
    out.push_back(static_cast<char>(ns & 0xFF));
  }
}

TimePoint get_time(const std::string& in, std::size_t& pos) {
  std::uint64_t ns = 0;
  for (int i = 0; i < 8; ++i) {
    ns |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[pos++])) << (8 * i);
  }
  return TimePoint{std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(ns)))};
}

}  // namespace

void PackedEvents::push(const SecurityEvent& e) {
  put_time(m_bytes, e.time);
  m_bytes.push_back(static_cast<char>(e.mode));
  for (const std::string* field : std::array{&e.source_type, &e.type, &e.ip, &e.user}) {
    put_field(m_bytes, *field);
  }
  ++m_count;
}

std::vector<SecurityEvent> PackedEvents::unpack() const {
  std::vector<SecurityEvent> out;
  out.reserve(m_count);
  std::size_t pos = 0;
  for (std::uint32_t i = 0; i < m_count; ++i) {
    SecurityEvent e;
    e.time = get_time(m_bytes, pos);
    e.mode = static_cast<CollectionMode>(m_bytes[pos++]);
    for (std::string* field : std::array{&e.source_type, &e.type, &e.ip, &e.user}) {
      *field = get_field(m_bytes, pos);
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace quellis
