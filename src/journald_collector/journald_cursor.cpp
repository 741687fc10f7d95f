/*
 * Reads the journal position record from JSON without exceptions. Malformed text parses to a
 * discarded value that is neither object nor array, and so gives nullopt. The object and
 * three-element array forms share the same two field readers, so both accept the same types.
 * load_journald_cursor turns every failure into an empty record.
 */
#include "journald_collector/journald_cursor.hpp"

#include <nlohmann/json.hpp>

#include "common/fs.hpp"

namespace quellis {
namespace {

using nlohmann::json;

// A single non-text cursor rejects the whole map rather than being skipped.
std::optional<std::map<std::string, std::string>> read_cursors(const json& value) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  std::map<std::string, std::string> out;
  for (const auto& [key, cursor] : value.items()) {
    if (!cursor.is_string()) {
      return std::nullopt;
    }
    out[key] = cursor.get<std::string>();
  }
  return out;
}

// Text or null; anything else makes the whole record invalid (outer nullopt).
std::optional<std::optional<std::string>> read_optional_text(const json& value) {
  // For example, null gives an empty inner value, "abc" gives "abc", and 5 gives the outer nullopt
  // that rejects the record.
  if (value.is_null()) {
    return std::optional<std::string>{};
  }
  if (value.is_string()) {
    return std::optional<std::string>{value.get<std::string>()};
  }
  return std::nullopt;
}

std::optional<JournaldCursor> from_object(const json& doc) {
  const auto cursors_it = doc.find("cursors");
  if (cursors_it == doc.end()) {
    return std::nullopt;
  }
  auto cursors = read_cursors(*cursors_it);
  if (!cursors) {
    return std::nullopt;
  }
  // boot_id and saved_at start empty, so an absent key reads the same as null.
  JournaldCursor record{std::move(*cursors), std::nullopt, std::nullopt};
  if (auto it = doc.find("boot_id"); it != doc.end()) {
    auto boot_id = read_optional_text(*it);
    if (!boot_id) {
      return std::nullopt;
    }
    record.boot_id = std::move(*boot_id);
  }
  if (auto it = doc.find("saved_at"); it != doc.end()) {
    auto saved_at = read_optional_text(*it);
    if (!saved_at) {
      return std::nullopt;
    }
    record.saved_at = std::move(*saved_at);
  }
  return record;
}

std::optional<JournaldCursor> from_array(const json& doc) {
  // The size is checked first, so the three indexed reads below stay inside the array.
  if (doc.size() != 3) {
    return std::nullopt;
  }
  auto cursors = read_cursors(doc[0]);
  auto boot_id = read_optional_text(doc[1]);
  auto saved_at = read_optional_text(doc[2]);
  if (!cursors || !boot_id || !saved_at) {
    return std::nullopt;
  }
  return JournaldCursor{std::move(*cursors), std::move(*boot_id), std::move(*saved_at)};
}

}  // namespace

std::optional<JournaldCursor> parse_journald_cursor(std::string_view text) {
  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_object()) {
    return from_object(doc);
  }
  if (doc.is_array()) {
    return from_array(doc);
  }
  return std::nullopt;
}

JournaldCursor load_journald_cursor(const Root& root) {
  auto text = read_file(root.state_file("journald_cursor.json"));
  if (!text) {
    return {};
  }
  return parse_journald_cursor(*text).value_or(JournaldCursor{});
}

}  // namespace quellis
