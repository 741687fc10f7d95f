#include "correlation/packed_events.hpp"

#include <gtest/gtest.h>

#include "correlation_test_support.hpp"

namespace quellis {
namespace {

TEST(PackedEvents, GivesBackEveryEventInOrder) {
  // Lengths around the one-byte length boundary and empty fields must survive packing.
  SecurityEvent long_user = test::event("auth_fail", "2001:db8::1", std::string(127, 'u'));
  long_user.source = std::string(128, 's');
  long_user.timestamp = std::string(20000, 't');
  SecurityEvent empty;
  const std::vector<SecurityEvent> events = {test::event("auth_fail", "203.0.113.5"), long_user,
                                             empty, test::event("web_scan", "198.51.100.7", "")};
  PackedEvents packed;
  EXPECT_TRUE(packed.empty());
  for (const SecurityEvent& e : events) {
    packed.push(e);
  }
  EXPECT_EQ(packed.size(), events.size());
  EXPECT_EQ(packed.unpack(), events);
}

}  // namespace
}  // namespace quellis
