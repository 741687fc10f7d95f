// Audit logs handed to `verify`: any text, and a genuine chain changed after it was hashed.
// Properties: verification of any text returns a verdict; a chain built by the appender's
// rules verifies; the same chain with one byte changed never does.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "audit/canonical.hpp"
#include "audit/chain_verify.hpp"
#include "fuzz_check.hpp"

namespace {

// Records as the appender writes them, their payloads taken from the input's lines.
std::string build_chain(std::string_view input) {
  std::string text;
  std::string prev(quellis::GENESIS_HASH);
  std::uint64_t seq = 0;
  while (!input.empty() && seq < 16) {
    const std::size_t nl = input.find('\n');
    const std::string_view payload = input.substr(0, nl);
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
    nlohmann::json record = {{"type", "decision"},
                             // Hostile text reaches records through the events they carry.
                             {"evidence", std::string(payload)},
                             {"timestamp", "2026-01-02T03:04:05+00:00"},
                             {"host", "fuzz"},
                             {"seq", ++seq},
                             {"prev_hash", prev}};
    prev = quellis::audit_record_hash(prev, record);
    record["hash"] = prev;
    text += quellis::canonical_json(record);
    text += '\n';
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quellis::fuzz::check;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)quellis::verify_chain_text(input, std::nullopt, {});

  if (size < 3) return 0;
  // Printable ASCII payloads (and the line feeds between them): a control character is
  // written as an escape whose hex digits may be either case, so flipping that case changes
  // the bytes but not the record the hash covers.
  std::string ascii;
  for (const char c : input.substr(2)) {
    if (c == '\n' || (c >= 0x20 && c < 0x7f)) ascii.push_back(c);
  }
  const std::string chain = build_chain(ascii);
  if (chain.empty()) return 0;
  const auto whole = quellis::verify_chain_text(chain, std::nullopt, {});
  check(whole.ok, "a chain built by the appender's rules does not verify", chain);

  std::string changed = chain;
  const std::size_t at = ((static_cast<std::size_t>(data[0]) << 8) | data[1]) % changed.size();
  // Line feeds frame the records and are not hashed: a changed last one leaves every record
  // whole (a torn or merged line elsewhere is still caught by parsing).
  if (changed[at] == '\n') return 0;
  const auto flip = static_cast<char>(data[1] == 0 ? 1 : data[1]);
  changed[at] = static_cast<char>(changed[at] ^ flip);
  const auto tampered = quellis::verify_chain_text(changed, std::nullopt, {});
  check(!tampered.ok, "a chain changed after it was hashed verifies", changed);
  return 0;
}
