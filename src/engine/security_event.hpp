#pragma once
// The security-event record that carries one classified log line through the pipeline,
// and the vocabulary of event types the classifier produces.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"

namespace quellis {

// The eleven event type names; every `Classification::event_type` is one of these.
inline constexpr std::string_view AUTH_FAIL = "auth_fail";
inline constexpr std::string_view INVALID_USER = "invalid_user";
inline constexpr std::string_view SUDO_FAIL = "sudo_fail";
inline constexpr std::string_view AUTH_SUCCESS = "auth_success";
inline constexpr std::string_view AUTH_KEY_SUCCESS = "auth_key_success";
inline constexpr std::string_view SESSION_OPENED = "session_opened";
inline constexpr std::string_view PATH_TRAVERSAL = "path_traversal";
inline constexpr std::string_view SQL_INJECTION = "sql_injection";
inline constexpr std::string_view XSS_ATTEMPT = "xss_attempt";
inline constexpr std::string_view WEB_SCAN = "web_scan";
inline constexpr std::string_view API_ABUSE = "api_abuse";

inline constexpr std::array<std::string_view, 11> EVENT_TYPES = {
    AUTH_FAIL,      INVALID_USER,  SUDO_FAIL,   AUTH_SUCCESS, AUTH_KEY_SUCCESS, SESSION_OPENED,
    PATH_TRAVERSAL, SQL_INJECTION, XSS_ATTEMPT, WEB_SCAN,     API_ABUSE};

/// The address of events whose line names no remote host; the pipeline drops them.
inline constexpr std::string_view LOCAL_ADDRESS = "local";

/// The classifier's verdict for one line.
struct Classification {
  std::string event_type;           // one of EVENT_TYPES
  std::string ip;                   // normalised address, or "local"
  std::optional<std::string> user;  // absent for web events

  bool operator==(const Classification&) const = default;
};

/// How the daemon is currently collecting lines; written into `SecurityEvent::source()`.
enum class CollectionMode : std::uint8_t { File, Journald };

/// The index of `type` in EVENT_TYPES, or nullopt for a name outside the vocabulary.
std::optional<std::size_t> event_type_index(std::string_view type);

/// One classified line: exactly six text entries. Three of them (`id`, `timestamp`, `source`)
/// are only ever written out, in an audit record or a log line, while every event is
/// counted, so the event keeps what they are made of and builds them on demand: formatting
/// them for every line took about a tenth of the daemon's time under a flood.
/// Consumers that look entries up by name (correlation captures) use `field`; the JSON form
/// is `to_json`.
struct SecurityEvent {
  TimePoint time{};                           // when the line was processed
  CollectionMode mode = CollectionMode::File;  // how it was collected
  std::string source_type;                    // the collector's label, as it supplied it
  std::string type;                           // event type
  std::string ip;                             // classification address
  std::string user;                           // user name or ""

  /// "evt-" + whole microseconds of `time` since the epoch.
  std::string id() const;
  /// `time` as RFC 3339 text with the local offset.
  std::string timestamp() const;
  /// "file:auth", "journald:nginx", ...
  std::string source() const;

  /// The entry named `key`, or nullopt for any name outside the six.
  std::optional<std::string> field(std::string_view key) const;

  /// The map form: a JSON object with exactly the six string members.
  nlohmann::json to_json() const;

  bool operator==(const SecurityEvent&) const = default;
};

/// Builds the event for a classification. `now` is read once by the caller and later supplies
/// both `id` and `timestamp`; `source_type` is written as the collector supplied it.
SecurityEvent make_event(const Classification& classification, std::string_view source_type,
                         CollectionMode mode, TimePoint now);

}  // namespace quellis
