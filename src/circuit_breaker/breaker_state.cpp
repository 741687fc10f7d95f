#include "circuit_breaker/breaker_state.hpp"

#include <limits>

#include <nlohmann/json.hpp>

namespace quellis {
namespace {

using nlohmann::json;

std::optional<PendingEntry> parse_entry(const json& value) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  const auto detections = value.find("detections");
  const auto first_seen = value.find("first_seen");
  const auto hosts = value.find("hosts");
  if (detections == value.end() || !detections->is_number_unsigned() ||
      detections->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  if (first_seen == value.end() || !first_seen->is_number()) {
    return std::nullopt;
  }
  if (hosts == value.end() || !hosts->is_array()) {
    return std::nullopt;
  }
  PendingEntry entry;
  entry.detections = static_cast<std::uint32_t>(detections->get<std::uint64_t>());
  entry.first_seen = first_seen->get<double>();
  for (const json& host : *hosts) {
    if (!host.is_string()) {
      return std::nullopt;
    }
    entry.hosts.push_back(host.get<std::string>());
  }
  return entry;
}

void read_addresses(const json& doc, const char* key, std::set<std::string>& out) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) {
    return;
  }
  for (const json& item : *it) {
    if (item.is_string()) {
      out.insert(item.get<std::string>());
    }
  }
}

void read_texts(const json& doc, const char* key, std::map<std::string, std::string>& out) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_object()) {
    return;
  }
  for (const auto& [ip, value] : it->items()) {
    if (value.is_string()) {
      out.emplace(ip, value.get<std::string>());
    }
  }
}

}  // namespace

std::string serialize_state(const BreakerState& state) {
  json pending = json::object();
  for (const auto& [ip, entry] : state.pending) {
    pending[ip] = {{"detections", entry.detections},
                   {"first_seen", entry.first_seen},
                   {"hosts", entry.hosts}};
  }
  json imported_at = json::object();
  for (const auto& [ip, timestamp] : state.imported_at) {
    imported_at[ip] = timestamp;
  }
  json unbanned = json::object();
  for (const auto& [ip, entry] : state.unbanned) {
    unbanned[ip] = {{"host", entry.host}, {"timestamp", entry.timestamp}};
  }
  const json doc = {{"imported", state.imported},
                    {"imported_at", imported_at},
                    {"imported_hosts", state.imported_hosts},
                    {"pending", pending},
                    {"propagated", state.propagated},
                    {"unbanned", unbanned}};
  // Addresses and host names from the fleet are valid UTF-8 (the JSON reader checks), but
  // an operator's argument may not be: replace rather than lose the whole file.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<BreakerState> parse_state(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  if (!doc.is_object()) {
    return std::nullopt;
  }
  BreakerState state;
  if (const auto pending = doc.find("pending"); pending != doc.end() && pending->is_object()) {
    for (const auto& [ip, value] : pending->items()) {
      if (auto entry = parse_entry(value)) {
        state.pending.emplace(ip, std::move(*entry));
      }
    }
  }
  read_addresses(doc, "propagated", state.propagated);
  read_addresses(doc, "imported", state.imported);
  read_texts(doc, "imported_at", state.imported_at);
  read_texts(doc, "imported_hosts", state.imported_hosts);
  if (const auto unbanned = doc.find("unbanned"); unbanned != doc.end() && unbanned->is_object()) {
    for (const auto& [ip, value] : unbanned->items()) {
      if (!value.is_object()) {
        continue;
      }
      const auto host = value.find("host");
      const auto timestamp = value.find("timestamp");
      // An entry missing its details still keeps the address out of imports: losing the
      // operator's decision is worse than showing it without them.
      state.unbanned.emplace(
          ip, UnbanEntry{timestamp != value.end() && timestamp->is_string() ? timestamp->get<std::string>() : "",
                         host != value.end() && host->is_string() ? host->get<std::string>() : ""});
    }
  }
  return state;
}

}  // namespace quellis
