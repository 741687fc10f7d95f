#pragma once
// The events a chain has matched, stored back to back in one buffer. An attacker decides
// how many chains exist, so each chain's copies must be small: six separate strings per
// event would cost about three times the bytes the texts themselves need.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/security_event.hpp"

namespace quellis {

class PackedEvents {
 public:
  /// Appends a copy of `event`.
  void push(const SecurityEvent& event);
  /// Number of events held.
  std::size_t size() const { return m_count; }
  bool empty() const { return m_count == 0; }
  /// The events in the order they were pushed.
  std::vector<SecurityEvent> unpack() const;
  /// Heap bytes held (capacity), for memory accounting.
  std::size_t heap_bytes() const { return m_bytes.capacity(); }

 private:
  std::string m_bytes;
  std::uint32_t m_count = 0;
};

}  // namespace quellis
