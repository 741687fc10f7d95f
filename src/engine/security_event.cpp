/*
 * Builds the derived texts of a security event (id, timestamp and source) from its stored time,
 * mode and collector label on each request. field and to_json go through the same builders, so all
 * forms agree. make_event fills an event from a classification, and event_type_index maps a name
 * to its position in the fixed vocabulary.
 */
#include "engine/security_event.hpp"

#include <fmt/format.h>

#include "common/time_text.hpp"

namespace quellis {

std::optional<std::size_t> event_type_index(std::string_view type) {
  for (std::size_t i = 0; i < EVENT_TYPES.size(); ++i) {
    if (EVENT_TYPES[i] == type) return i;
  }
  return std::nullopt;
}

std::string SecurityEvent::id() const {
  // duration_cast drops any part finer than a microsecond.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  return fmt::format("evt-{}", micros);
}

std::string SecurityEvent::timestamp() const { return format_rfc3339_local(time); }

std::string SecurityEvent::source() const {
  return fmt::format("{}:{}", mode == CollectionMode::Journald ? "journald" : "file", source_type);
}

// Derived entries are rebuilt on every call.
std::optional<std::string> SecurityEvent::field(std::string_view key) const {
  if (key == "id") return id();
  if (key == "timestamp") return timestamp();
  if (key == "source") return source();
  if (key == "type") return type;
  if (key == "ip") return ip;
  if (key == "user") return user;
  return std::nullopt;
}

nlohmann::json SecurityEvent::to_json() const {
  return nlohmann::json{{"id", id()},   {"timestamp", timestamp()}, {"source", source()},
                        {"type", type}, {"ip", ip},                 {"user", user}};
}

SecurityEvent make_event(const Classification& classification, std::string_view source_type,
                         CollectionMode mode, TimePoint now) {
  SecurityEvent event;
  event.time = now;
  event.mode = mode;
  event.source_type = source_type;
  event.type = classification.event_type;
  event.ip = classification.ip;
  // Without a user the entry stays empty, so field() and to_json() give "".
  if (classification.user) event.user = *classification.user;
  return event;
}

}  // namespace quellis
