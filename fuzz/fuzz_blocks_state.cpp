// blocks.json, reread when an operator command or a crash left it behind. Property: once
// read, saving and reading again gives the same entries (no address lost, no expiry moved).

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/time_text.hpp"
#include "pipeline/block_table.hpp"
#include "fuzz_check.hpp"

namespace {

using quellis::fuzz::check;
using Entries = std::map<std::string, std::optional<quellis::TimePoint>>;

// Reads blocks.json text, builds a block table from the entries that carry an expiry, saves that
// table at a fixed time and parses the saved text again. The saved copy must match the table: the
// same number of entries, and each address with the same expiry. Entries read without an expiry
// never enter the table, so they are not part of the comparison.
quellis::BlockTable table_of(const Entries& entries) {
  quellis::BlockTable table;
  for (const auto& [ip, expiry] : entries) {
    if (expiry) table.insert(ip, *expiry);
  }
  return table;
}

}  // namespace

// Runs once before any input, so every run uses a zone with daylight saving gaps and repeated
// hours rather than the machine's own zone.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quellis::fuzz::use_berlin_time();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto first = quellis::parse_blocks_json(text);
  if (!first) {
    check(!first.error().message.empty(), "error without a message", text);
    return 0;
  }
  // A fixed time makes each save repeatable across runs; being static, it is parsed only once.
  static const quellis::TimePoint now = *quellis::parse_rfc3339("2026-03-01T12:00:00Z");
  const quellis::BlockTable table = table_of(*first);
  const std::string saved = quellis::blocks_json(table, now);
  const auto again = quellis::parse_blocks_json(saved);
  check(again.has_value(), "saved blocks do not parse", saved);
  // The count is taken from the table, not from the first parse, because `table_of` drops entries
  // that have no expiry.
  check(again->size() == table.count(), "saved blocks lost or gained an entry", text);
  for (const auto& [ip, expiry] : table.entries()) {
    const auto it = again->find(ip);
    check(it != again->end(), "saved blocks lost an address", text);
    // The comparison is of the optional against the table's expiry, so an address that comes back
    // without an expiry also fails here.
    check(it->second == expiry, "saved blocks moved an expiry", text);
  }
  return 0;
}
