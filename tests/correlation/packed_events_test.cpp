#include "correlation/packed_events.hpp"

#include <gtest/gtest.h>

#include "correlation_test_support.hpp"

namespace quellis {
namespace {

TEST(PackedEvents, GivesBackEveryEventInOrder) {
  // Lengths around the one-byte length boundary, empty fields, the collection mode and
  // times before the epoch or with nanoseconds must survive packing.
  SecurityEvent long_user = test::event("auth_fail", "2001:db8::1", std::string(127, 'u'));
  long_user.source_type = std::string(128, 's');
  long_user.type = std::string(20000, 't');
  long_user.mode = CollectionMode::Journald;
  long_user.time = TimePoint{} + std::chrono::nanoseconds(1'700'000'000'123'456'789);
  SecurityEvent before_epoch = test::event("web_scan", "198.51.100.7", "");
  before_epoch.time = TimePoint{} - std::chrono::nanoseconds(1);
  SecurityEvent empty;
  const std::vector<SecurityEvent> events = {test::event("auth_fail", "203.0.113.5"), long_user,
                                             empty, before_epoch};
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
