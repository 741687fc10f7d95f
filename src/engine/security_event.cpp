#include "engine/security_event.hpp"

#include <fmt/format.h>

#include "common/time_text.hpp"

namespace quellis {

std::optional<std::string_view> SecurityEvent::field(std::string_view key) const {
  if (key == "id") return std::string_view(id);
  if (key == "timestamp") return std::string_view(timestamp);
  if (key == "source") return std::string_view(source);
  if (key == "type") return std::string_view(type);
  if (key == "ip") return std::string_view(ip);
  if (key == "user") return std::string_view(user);
  return std::nullopt;
}

nlohmann::json SecurityEvent::to_json() const {
  return nlohmann::json{{"id", id},     {"timestamp", timestamp}, {"source", source},
                        {"type", type}, {"ip", ip},               {"user", user}};
}

SecurityEvent make_event(const Classification& classification, std::string_view source_type,
                         CollectionMode mode, TimePoint now) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  SecurityEvent event;
  event.id = fmt::format("evt-{}", micros);
  event.timestamp = format_rfc3339_local(now);
  event.source =
      fmt::format("{}:{}", mode == CollectionMode::Journald ? "journald" : "file", source_type);
  event.type = classification.event_type;
  event.ip = classification.ip;
  event.user = classification.user.value_or(std::string());
  return event;
}

}  // namespace quellis
