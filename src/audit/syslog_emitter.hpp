#pragma once
// The syslog copy of selected audit records: one short line per record kind and source,
// rate-limited so that a flood of identical events yields at most one line per interval.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"

namespace quellis {

/// The part of the configuration's syslog section that emission looks at; the daemon maps
/// its `SyslogConfig` onto it field by field (tag and facility have no effect).
struct SyslogSettings {
  std::string mode = "local";
  std::vector<std::string> emit = {"block", "permanent_block", "egress_alert", "critical"};
  std::uint32_t rate_limit_seconds = 30;
};

/// Delivers one finished line to the system logger. The default sends it with the C
/// library's syslog at authpriv.info, passing the text as an argument to "%s".
using SyslogSender = std::function<void(const std::string& text)>;

/// The production sender: syslog(LOG_AUTHPRIV | LOG_INFO, "%s", text).
void send_to_system_syslog(const std::string& text);

/// The rate key of a record: its `type` (or "unknown"), then ":" and the first string of
/// `ip`, `process`, `remote_ip` that it has.
std::string syslog_rate_key(const nlohmann::json& record);

/// The line sent for a record: "quellis: {type} {decision} ip={ip} seq={seq}".
std::string syslog_message(const nlohmann::json& record);

/// Whether the settings select the record (by decision, type or severity; start-up and
/// shutdown records always). Does not look at the mode.
bool syslog_selects(const SyslogSettings& settings, const nlohmann::json& record);

class SyslogEmitter {
 public:
  /// Absent settings mean nothing is ever sent. An empty sender means the system logger.
  explicit SyslogEmitter(std::optional<SyslogSettings> settings, SyslogSender sender = {});

  /// Sends the record's line when the mode is "local", the record is selected, its rate key
  /// was not sent within `rate_limit_seconds` of `now`, and the line holds no NUL.
  void emit_to_syslog(const nlohmann::json& record, TimePoint now);

  /// Number of rate keys currently remembered.
  std::size_t rate_table_size() const;

 private:
  std::optional<SyslogSettings> m_settings;
  SyslogSender m_sender;
  mutable std::mutex m_rate_mutex;
  std::map<std::string, double> m_rate_table;
};

}  // namespace quellis
