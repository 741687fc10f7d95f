/*
 * Turns one JSON entry from journalctl into a syslog-style text line, keeping its cursor and
 * microsecond timestamp alongside.
 */
#include "ingest/journal_entry.hpp"

#include <charconv>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quellis {
namespace {

std::string text_of(const nlohmann::json& entry, const char* key) {
  const auto it = entry.find(key);
  // A missing key or a non-string value yields an empty string, which the callers treat as absent.
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string iso_time(std::int64_t realtime_us) {
  // Integer division drops the sub-second part; gmtime_r renders UTC, hence the fixed +0000.
  const std::time_t seconds = static_cast<std::time_t>(realtime_us / 1'000'000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+0000", &tm);
  return buf;
}

}  // namespace

std::optional<JournalEntry> parse_journal_entry(std::string_view raw) {
  nlohmann::json entry;
  try {
    entry = nlohmann::json::parse(raw);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!entry.is_object()) {
    return std::nullopt;
  }
  const auto message = entry.find("MESSAGE");
  if (message == entry.end() || !message->is_string()) {
    return std::nullopt;
  }
  JournalEntry out;
  out.cursor = text_of(entry, "__CURSOR");
  const std::string realtime = text_of(entry, "__REALTIME_TIMESTAMP");
  // On a missing or non-numeric timestamp, from_chars leaves realtime_us at 0.
  std::from_chars(realtime.data(), realtime.data() + realtime.size(), out.realtime_us);
  std::string identifier = text_of(entry, "SYSLOG_IDENTIFIER");
  // SYSLOG_IDENTIFIER and SYSLOG_PID are preferred, with _COMM and _PID as fallbacks.
  if (identifier.empty()) {
    identifier = text_of(entry, "_COMM");
  }
  std::string pid = text_of(entry, "SYSLOG_PID");
  if (pid.empty()) {
    pid = text_of(entry, "_PID");
  }
  out.line = fmt::format("{} {} {}", iso_time(out.realtime_us), text_of(entry, "_HOSTNAME"), identifier);
  // Without any pid the brackets are left out: "host sshd: msg" rather than "host sshd[42]: msg".
  if (!pid.empty()) {
    out.line += fmt::format("[{}]", pid);
  }
  out.line += ": ";
  out.line += message->get_ref<const std::string&>();
  return out;
}

}  // namespace quellis
