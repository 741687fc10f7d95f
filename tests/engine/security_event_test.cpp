/*
 * Checks that make_event turns a classification, source type, collection mode and processing
 * instant into a SecurityEvent whose six text fields agree across the accessors, field() and
 * to_json(). The id and timestamp must show that instant in local time. The fixture pins TZ to a
 * fixed zone so the expected timestamps do not depend on the host. The last two tests check that
 * event_type_index accepts exactly the EVENT_TYPES entries and how action_kind maps action strings
 * to ActionKind.
 */
#include "engine/security_event.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>

#include "engine/decision.hpp"

namespace quellis {
namespace {

class SecurityEventTest : public ::testing::Test {
 protected:
  // Saves the caller's TZ before replacing it so TearDown can put it back. In POSIX notation
  // "UTC-2" means local time is UTC plus two hours, which is why 12:00Z is expected as
  // 14:00+02:00. tzset makes the C library read the new value.
  void SetUp() override {
    const char* tz = ::getenv("TZ");
    m_had_tz = tz != nullptr;
    if (tz) m_tz = tz;
    ::setenv("TZ", "UTC-2", 1);  // two hours east of UTC
    ::tzset();
  }
  // Restores the earlier value, or removes the variable if there was none, then calls tzset again
  // so later tests see the host's zone.
  void TearDown() override {
    if (m_had_tz) {
      ::setenv("TZ", m_tz.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Records whether TZ existed at all, since m_tz only holds its text.
  bool m_had_tz = false;
  std::string m_tz;
};

TEST_F(SecurityEventTest, SixTextEntries) {
  // 2024-03-01T12:00:00.250Z
  const TimePoint now = TimePoint{} + std::chrono::seconds(1709294400) +
                        std::chrono::milliseconds(250);
  struct Case {
    std::string name;
    Classification classification;
    std::string source_type;
    CollectionMode mode;
    std::string source;
    std::string user;
  };
  // A file collector gives "file:" plus the source type, and a journald collector gives
  // "journald:" with the source type's case kept ("Nginx"). A classification without a user yields
  // an empty user field.
  const Case cases[] = {
      {"file collector, user", {"auth_fail", "203.0.113.7", "root"}, "auth",
       CollectionMode::File, "file:auth", "root"},
      {"journal, source type kept as given, no user",
       {"web_scan", "192.0.2.1", std::nullopt}, "Nginx", CollectionMode::Journald,
       "journald:Nginx", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SecurityEvent e = make_event(c.classification, c.source_type, c.mode, now);
    // The id is "evt-" plus microseconds since the epoch: 1709294400 s and 250 ms give
    // 1709294400250000. The timestamp shows the .250 fraction and the fixture's +02:00 offset.
    EXPECT_EQ(e.id(), "evt-1709294400250000");
    EXPECT_EQ(e.timestamp(), "2024-03-01T14:00:00.250+02:00");
    EXPECT_EQ(e.source(), c.source);
    EXPECT_EQ(e.type, c.classification.event_type);
    EXPECT_EQ(e.ip, c.classification.ip);
    EXPECT_EQ(e.user, c.user);
    const nlohmann::json j = e.to_json();
    // Exactly six keys, each a string, and field() returns the same text for each; a name outside
    // the six, such as "port", gives nullopt.
    EXPECT_EQ(j.size(), 6u);
    for (const char* key : {"id", "timestamp", "source", "type", "ip", "user"}) {
      ASSERT_TRUE(j.at(key).is_string()) << key;
      EXPECT_EQ(e.field(key), j.at(key).get<std::string>()) << key;
    }
    EXPECT_EQ(e.field("port"), std::nullopt);
  }
}

TEST_F(SecurityEventTest, TextsAreThoseOfTheProcessingTime) {
  // The texts are built when written out, possibly much later: they must still show the
  // moment the line was processed, to the microsecond, before and after the epoch.
  struct Case {
    std::string name;
    TimePoint processed;
    std::string id;
    std::string timestamp;
  };
  // A whole second prints no fraction. Nanoseconds keep all nine digits in the timestamp, but the
  // id is cut to microseconds (…000001). One microsecond before the epoch gives the id "evt--1"
  // and a local time of 01:59:59.999999.
  const Case cases[] = {
      {"whole second", TimePoint{} + std::chrono::seconds(1709294400), "evt-1709294400000000",
       "2024-03-01T14:00:00+02:00"},
      {"nanoseconds", TimePoint{} + std::chrono::nanoseconds(1709294400'000001999),
       "evt-1709294400000001", "2024-03-01T14:00:00.000001999+02:00"},
      {"microsecond before the epoch", TimePoint{} - std::chrono::microseconds(1), "evt--1",
       "1970-01-01T01:59:59.999999+02:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SecurityEvent e =
        make_event({"auth_fail", "203.0.113.7", "root"}, "auth", CollectionMode::File, c.processed);
    const SecurityEvent copy = e;  // a copy, as the correlation chains keep, carries the same
    EXPECT_EQ(copy.id(), c.id);
    EXPECT_EQ(copy.timestamp(), c.timestamp);
    EXPECT_EQ(copy.field("id"), c.id);
    EXPECT_EQ(copy.to_json().at("timestamp"), c.timestamp);
  }
}

TEST(SecurityEvent, TypeIndexCoversTheVocabularyOnly) {
  for (std::size_t i = 0; i < EVENT_TYPES.size(); ++i) {
    EXPECT_EQ(event_type_index(EVENT_TYPES[i]), i) << EVENT_TYPES[i];
  }
  for (const std::string_view other : {"", "auth", "AUTH_FAIL", "auth_fail ", "custom_type"}) {
    EXPECT_EQ(event_type_index(other), std::nullopt) << other;
  }
}

TEST(Decision, ActionVocabulary) {
  struct Case {
    std::string_view action;
    ActionKind want;
  };
  // Only "log" and "alert" map to their own kinds. Every other text, including "Log", "quarantine"
  // and the empty string, becomes Block.
  const Case cases[] = {{"log", ActionKind::Log},         {"alert", ActionKind::Alert},
                        {"block", ActionKind::Block},     {"BLOCK", ActionKind::Block},
                        {"quarantine", ActionKind::Block}, {"Log", ActionKind::Block},
                        {"", ActionKind::Block}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(action_kind(c.action), c.want);
  }
}

}  // namespace
}  // namespace quellis
