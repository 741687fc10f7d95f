// audit_meta.json, which tells verification whether the audit log lost its tail. Property:
// what parses saves and reads back as the same record.

#include <cstdint>
#include <string>
#include <string_view>

#include "audit/audit_meta.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quellis::fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto first = quellis::parse_audit_meta(text);
  if (!first) return 0;
  const std::string saved = quellis::audit_meta_json(*first);
  const auto again = quellis::parse_audit_meta(saved);
  check(again.has_value(), "saved metadata does not parse", saved);
  check(again->last_seq == first->last_seq && again->last_hash == first->last_hash &&
            again->log_inode == first->log_inode && again->log_ctime == first->log_ctime &&
            again->updated_at == first->updated_at,
        "saved metadata reads back differently", text);
  return 0;
}
