/*
 * Holds blocked addresses in an ordered map from address to expiry, and turns that table into
 * blocks.json text and back. save_blocks renders the text with blocks_json, writes it through
 * replace_file_unique and logs any failure according to the step that failed. parse_blocks_json
 * reads such text back as address to optional expiry.
 */
#include "daemon/block_table.hpp"

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/time_text.hpp"

namespace quellis {

// Assignment overwrites an existing entry, so blocking an address again replaces its expiry rather
// than adding a second entry.
void BlockTable::insert(const std::string& ip, TimePoint expiry) { m_entries[ip] = expiry; }

bool BlockTable::remove(const std::string& ip) { return m_entries.erase(ip) > 0; }

std::optional<TimePoint> BlockTable::expiry(std::string_view ip) const {
  // Looking up a string_view works without building a std::string because the map uses the
  // transparent comparator std::less<>.
  const auto it = m_entries.find(ip);
  if (it == m_entries.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::vector<std::string> BlockTable::expired(TimePoint now) const {
  std::vector<std::string> out;
  for (const auto& [ip, expiry] : m_entries) {
    // An expiry equal to `now` counts as expired, so an entry expiring at 12:00:00 is listed by a
    // call at 12:00:00.
    if (expiry <= now) {
      out.push_back(ip);
    }
  }
  return out;
}

std::string blocks_json(const BlockTable& table, TimePoint now) {
  nlohmann::json blocks = nlohmann::json::array();
  for (const auto& [ip, expiry] : table.entries()) {
    blocks.push_back({{"expires", format_rfc3339_local(expiry)}, {"ip", ip}});
  }
  const nlohmann::json doc = {
      {"blocks", std::move(blocks)},
      {"count", table.count()},
      {"updated", format_rfc3339_utc(now)},
  };
  // Addresses come from log lines; never let a stray byte make the dump throw.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<FileStamp> save_blocks(const BlockTable& table,
                                     const std::filesystem::path& state_file, TimePoint now) {
  auto r = replace_file_unique(state_file, blocks_json(table, now), 0644);
  if (r) {
    return *r;
  }
  const auto log = log::daemon();
  const std::string error = os_error_text(r.error().errnum);
  // Every failed step ends in nullopt, so the caller cannot tell from the result which step
  // failed.
  switch (r.error().step) {
    case AtomicWriteStep::Create:
      log->debug("Failed to create blocks state file: {} (may be read-only)", error);
      break;
    case AtomicWriteStep::Write:
    case AtomicWriteStep::Sync:
      log->warn("Failed to write blocks state: {}", error);
      break;
    case AtomicWriteStep::Rename:
      log->warn("Failed to rename blocks state file: {}", error);
      break;
  }
  return std::nullopt;
}

Result<std::map<std::string, std::optional<TimePoint>>> parse_blocks_json(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail("blocks state is not JSON: {}", e.what());
  }
  if (!doc.is_object() || !doc.contains("blocks") || !doc["blocks"].is_array()) {
    return fail("blocks state has no \"blocks\" array");
  }
  std::map<std::string, std::optional<TimePoint>> out;
  for (const auto& entry : doc["blocks"]) {
    if (!entry.is_object() || !entry.contains("ip") || !entry["ip"].is_string()) {
      // A malformed element is dropped on its own and does not reject the rest of the file.
      continue;
    }
    std::optional<TimePoint> expiry;
    if (entry.contains("expires") && entry["expires"].is_string()) {
      expiry = parse_rfc3339(entry["expires"].get<std::string>());
    }
    // A later element with the same ip overwrites an earlier one, so the last one wins.
    out[entry["ip"].get<std::string>()] = expiry;
  }
  return out;
}

}  // namespace quellis
