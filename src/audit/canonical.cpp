/*
 * Turns a JSON value into one canonical text and hashes it for the audit chain.
 * append_canonical_json walks the value recursively and hands strings, floats and integers to the
 * helpers in the unnamed namespace. canonical_json wraps it for a fresh string. audit_record_hash
 * joins the previous hash, a colon and the record's canonical text without its `hash` member, then
 * hashes that text with sha256_hex. Two records that differ in any byte of this text therefore get
 * different chain hashes.
 */
#include "audit/canonical.hpp"

#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <cmath>
#include <memory>
#include <system_error>

namespace quellis {

namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_string(std::string& out, const std::string& s) {
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(HEX[c >> 4]);
          out.push_back(HEX[c & 0x0f]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Shortest round-trip digits laid out the way serde_json/ryu lay them out: positional
// notation for decimal exponents in (-5, 16], "1.0" for integral values there, and
// "d.ddde<exp>" without a plus sign outside that range.
void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  std::array<char, 64> buf{};
  // Scientific format with no precision gives the shortest digits that read back to the same
  // double, e.g. 0.1 gives "1e-01".
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e_pos)) {
    if (c != '.') {
      digits.push_back(c);
    }
  }
  int exp10 = 0;
  // std::from_chars rejects a leading '+', so it is stripped first; a leading '-' and leading
  // zeros ("-01") parse as they are.
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') {
    exp_text.remove_prefix(1);
  }
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

  const int length = static_cast<int>(digits.size());
  // Worked cases: 123.45 gives digits "12345" and kk 3, so "123.45"; 100.0 gives digits "1", kk 3
  // and k 2, so "100.0"; 1e-5 gives kk -4, so "0.00001"; 1e16 gives kk 17, so "1e16".
  const int kk = exp10 + 1;  // value = 0.digits * 10^kk
  const int k = kk - length;  // value = digits * 10^k
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // digits is never empty here, because a finite value always yields at least one mantissa
    // digit.
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

template <typename Int>
void append_integer(std::string& out, Int v) {
  std::array<char, 32> buf{};
  // 32 bytes hold any 64-bit integer in decimal with its sign (at most 20 digits and a minus).
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), res.ptr);
}

}  // namespace

void append_canonical_json(std::string& out, const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    // A discarded value, left behind by a failed parse, is written like null, so every value type
    // produces some text.
    case T::discarded:
      out += "null";
      break;
    case T::boolean:
      out += value.get_ref<const bool&>() ? "true" : "false";
      break;
    case T::number_integer:
      append_integer(out, value.get_ref<const nlohmann::json::number_integer_t&>());
      break;
    case T::number_unsigned:
      append_integer(out, value.get_ref<const nlohmann::json::number_unsigned_t&>());
      break;
    case T::number_float:
      append_double(out, value.get_ref<const nlohmann::json::number_float_t&>());
      break;
    case T::string:
      append_string(out, value.get_ref<const std::string&>());
      break;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        append_canonical_json(out, item);
      }
      out.push_back(']');
      break;
    }
    case T::object: {
      // nlohmann::json keeps members in a std::map keyed by std::string, whose ordering
      // (char_traits<char>::compare) is byte-wise on unsigned bytes: exactly the order
      // the canonical form needs, so no extra sort.
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        append_string(out, key);
        out.push_back(':');
        append_canonical_json(out, item);
      }
      out.push_back('}');
      break;
    }
    case T::binary:
      // Never produced by parsing or by record builders; written as its byte array.
      out.push_back('[');
      for (std::size_t i = 0; i < value.get_binary().size(); ++i) {
        if (i != 0) {
          out.push_back(',');
        }
        append_integer(out, static_cast<unsigned>(value.get_binary()[i]));
      }
      out.push_back(']');
      break;
  }
}

std::string canonical_json(const nlohmann::json& value) {
  std::string out;
  append_canonical_json(out, value);
  return out;
}

std::string sha256_hex(std::string_view data) {
  // The unique_ptr frees the context on every return, including the failure path.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) {
    // Only an allocation failure inside OpenSSL gets here; an empty hash can never match
    // a stored one, so verification reports it rather than accepting anything.
    return {};
  }
  std::string hex;
  // len is 32 for SHA-256, so the result is 64 lowercase hex characters, the same length as
  // GENESIS_HASH.
  hex.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    hex.push_back(HEX[digest[i] >> 4]);
    hex.push_back(HEX[digest[i] & 0x0f]);
  }
  return hex;
}

std::string audit_record_hash(std::string_view prev_hash, const nlohmann::json& record) {
  std::string text;
  text.reserve(512);
  text.append(prev_hash);
  text.push_back(':');
  // The `hash` member is erased from a copy so the caller's record keeps it. A record without that
  // member, or a value that is not an object, is hashed whole. As a result, a record hashes the
  // same whether or not its stored hash is present.
  if (record.is_object() && record.contains("hash")) {
    nlohmann::json without = record;
    without.erase("hash");
    append_canonical_json(text, without);
  } else {
    append_canonical_json(text, record);
  }
  return sha256_hex(text);
}

}  // namespace quellis
