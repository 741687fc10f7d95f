#pragma once
// The canonical text and hash of audit records. The chain is defined by text, so that
// anyone can re-check it with any JSON library and a SHA-256.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quellis {

/// The `prev_hash` of a log's first record: 64 characters "0".
inline constexpr std::string_view GENESIS_HASH =
    "0000000000000000000000000000000000000000000000000000000000000000";

/// Compact JSON with object members sorted byte-wise at every depth, minimal string
/// escaping (other controls as \u00xx in lower case; "/" and non-ASCII unchanged),
/// integers in decimal and other numbers in shortest round-trip form ("1.0", "0.1", "1e16").
/// Non-finite numbers, which JSON cannot carry, are written as null.
std::string canonical_json(const nlohmann::json& value);

/// Appends the canonical text of `value` to `out`.
void append_canonical_json(std::string& out, const nlohmann::json& value);

/// Lowercase hexadecimal SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

/// The record hash: SHA-256 of prev_hash, ":", then the canonical form of `record`
/// (its `hash` member, if any, left out).
std::string audit_record_hash(std::string_view prev_hash, const nlohmann::json& record);

}  // namespace quellis
