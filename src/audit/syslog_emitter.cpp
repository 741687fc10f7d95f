/*
 * Sends a one-line syslog copy of selected JSON audit records. A record passes through three gates
 * in order: the settings must exist with mode "local", `syslog_selects` must pick it, and its rate
 * key (from `syslog_rate_key`) must not have been sent within the interval. Only then is the line
 * built by `syslog_message` and handed to the injected sender. The rate table maps each key to the
 * epoch second of its last send and is shared under `m_rate_mutex`.
 */
#include "audit/syslog_emitter.hpp"

#include <syslog.h>

#include <algorithm>
#include <chrono>

#include "common/log.hpp"

namespace quellis {

namespace {

// Returns a pointer into `record` itself, valid only while the record lives and is unchanged. It
// is null for a non-object record and for a member that is missing or not a string.
const std::string* string_member(const nlohmann::json& record, const char* key) {
  if (!record.is_object()) {
    return nullptr;
  }
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) {
    return nullptr;
  }
  return &it->get_ref<const std::string&>();
}

// A null value is never listed, so an absent or non-string member selects nothing.
bool listed(const std::vector<std::string>& emit, const std::string* value) {
  return value != nullptr && std::find(emit.begin(), emit.end(), *value) != emit.end();
}

// A clock before the epoch reads as 0, so the rate-table arithmetic never sees a negative time.
double epoch_seconds(TimePoint now) {
  const double s = std::chrono::duration<double>(now.time_since_epoch()).count();
  return s < 0 ? 0.0 : s;
}

// Rate-table entries are only ever compared with a freshly read clock, so a table that
// has grown past this many keys is swept of those that can no longer suppress anything.
constexpr std::size_t RATE_TABLE_SWEEP_THRESHOLD = 100;

}  // namespace

void send_to_system_syslog(const std::string& text) {
  // The text is data, never a format: a "%n" from an attacker-chosen field stays inert.
  ::syslog(LOG_AUTHPRIV | LOG_INFO, "%s", text.c_str());
}

std::string syslog_rate_key(const nlohmann::json& record) {
  const std::string* type = string_member(record, "type");
  std::string key = type != nullptr ? *type : "unknown";
  for (const char* member : {"ip", "process", "remote_ip"}) {
    if (const std::string* value = string_member(record, member)) {
      key += ':';
      key += *value;
      break;
    }
  }
  return key;
}

// `seq` is taken only when it is a non-negative integer; a float, a string or a negative number
// leaves 0. A missing ip leaves "ip=" with nothing after it.
std::string syslog_message(const nlohmann::json& record) {
  const std::string* type = string_member(record, "type");
  const std::string* decision = string_member(record, "decision");
  const std::string* ip = string_member(record, "ip");
  std::uint64_t seq = 0;
  if (record.is_object()) {
    if (const auto it = record.find("seq"); it != record.end()) {
      if (it->is_number_unsigned()) {
        seq = it->get<std::uint64_t>();
      } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        seq = static_cast<std::uint64_t>(it->get<std::int64_t>());
      }
    }
  }
  std::string text = "quellis: ";
  text += type != nullptr ? *type : "event";
  text += ' ';
  text += decision != nullptr ? *decision : "info";
  text += " ip=";
  if (ip != nullptr) {
    text += *ip;
  }
  text += " seq=";
  text += std::to_string(seq);
  return text;
}

// "startup" and "shutdown" types are sent whatever `emit` holds. Any other record needs its
// decision, type or severity to match an entry exactly.
bool syslog_selects(const SyslogSettings& settings, const nlohmann::json& record) {
  const std::string* type = string_member(record, "type");
  const std::string type_text = type != nullptr ? *type : std::string();
  return listed(settings.emit, string_member(record, "decision")) ||
         listed(settings.emit, &type_text) ||
         listed(settings.emit, string_member(record, "severity")) || type_text == "startup" ||
         type_text == "shutdown";
}

SyslogEmitter::SyslogEmitter(std::optional<SyslogSettings> settings, SyslogSender sender)
    : m_settings(std::move(settings)),
      m_sender(sender ? std::move(sender) : SyslogSender(send_to_system_syslog)) {}

void SyslogEmitter::emit_to_syslog(const nlohmann::json& record, TimePoint now) {
  if (!m_settings || m_settings->mode != "local" || !syslog_selects(*m_settings, record)) {
    return;
  }
  const std::string key = syslog_rate_key(record);
  const double now_s = epoch_seconds(now);
  const double interval = static_cast<double>(m_settings->rate_limit_seconds);
  {
    std::lock_guard lock(m_rate_mutex);
    const auto it = m_rate_table.find(key);
    const double last = it != m_rate_table.end() ? it->second : 0.0;
    // With a 30 s interval and a last send at 100: at now 120 the check is 30 > 20, so the record
    // is dropped; at now 131 it is 30 > 31, which is false, so the record is sent. An unseen key
    // uses 0 as its last send, so it passes.
    if (interval > now_s - last) {
      return;
    }
    m_rate_table[key] = now_s;
    if (m_rate_table.size() > RATE_TABLE_SWEEP_THRESHOLD) {
      // Once the table holds more than 100 keys, entries whose last send is two intervals or more
      // in the past are erased. With now 1000 and an interval of 30, anything at 940 or earlier
      // goes.
      const double stale = now_s - 2 * interval;
      std::erase_if(m_rate_table, [stale](const auto& entry) { return entry.second <= stale; });
    }
  }
  // The line is built after the lock is released, so a slow sender never holds up other callers.
  const std::string text = syslog_message(record);
  if (text.find('\0') != std::string::npos) {
    // The C logger would cut the line at the NUL and hide whatever follows it.
    return;
  }
  m_sender(text);
  // In the debug line, only the record's type is dumped, with invalid UTF-8 replaced so that the
  // dump does not throw.
  const auto type = record.is_object() ? record.find("type") : record.end();
  log::audit()->debug("Emitted to syslog: {}",
                      type != record.end() ? "type=" + type->dump(-1, ' ', false,
                                                                  nlohmann::json::error_handler_t::replace)
                                           : std::string("no type"));
}

std::size_t SyslogEmitter::rate_table_size() const {
  std::lock_guard lock(m_rate_mutex);
  return m_rate_table.size();
}

}  // namespace quellis
