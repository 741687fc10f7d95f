// One line of `journalctl -o json`. Every field but the trusted ones can be chosen by the
// process that logged. Properties: the message is the end of the built line, unchanged, so
// the classifier's anchors see what the program wrote and nothing of another field; and the
// line rule every source applies then judges the line without fault.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "ingest/journal_entry.hpp"
#include "ingest/normalize_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quellis::fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entry = quellis::parse_journal_entry(text);
  if (!entry) {
    return 0;
  }
  // An independent reading of the entry as the oracle for its message.
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  check(json.is_object() && json.contains("MESSAGE") && json["MESSAGE"].is_string(),
        "an entry without a text message was accepted", text);
  const std::string tail = ": " + json["MESSAGE"].get<std::string>();
  check(entry->line.size() >= tail.size() &&
            entry->line.compare(entry->line.size() - tail.size(), tail.size(), tail) == 0,
        "the message is not the end of the line", text);
  const quellis::NormalizedLine normalized = quellis::normalize_line(entry->line);
  if (normalized.verdict == quellis::LineVerdict::Ok) {
    check(!normalized.text.empty(), "accepted line is empty", text);
  }
  return 0;
}
