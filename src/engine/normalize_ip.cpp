#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "common/text.hpp"
#include "engine/classify.hpp"
#include "engine/ip_text.hpp"

namespace quellis {

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t i = 0;
  for (std::size_t octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && s[start] == '0')) return std::nullopt;
    out[octet] = static_cast<std::uint8_t>(value);
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

bool is_v4_mapped(const std::array<std::uint8_t, 16>& b) {
  static constexpr std::array<std::uint8_t, 12> MAPPED = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(MAPPED.begin(), MAPPED.end(), b.begin());
}

std::string format_ipv6(const std::array<std::uint8_t, 16>& b, MappedTail mapped_tail) {
  const bool dotted = mapped_tail == MappedTail::Dotted && is_v4_mapped(b);
  const int hex_words = dotted ? 6 : 8;
  std::array<unsigned, 8> words{};
  for (std::size_t i = 0; i < 8; ++i) words[i] = (b[2 * i] << 8) | b[2 * i + 1];
  // RFC 5952: compress the longest run (the first of equal ones) of two or more zero words.
  int best_start = -1;
  int best_len = 0;
  for (int i = 0; i < hex_words;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < hex_words && words[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = -1;
  std::string out;
  for (int i = 0; i < hex_words; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", words[i]);
  }
  if (dotted) {
    if (out.back() != ':') out += ':';
    out += fmt::format("{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  }
  return out;
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
  // inet_pton takes the RFC 4291 forms (with a dotted IPv4 tail, no zone, no leading
  // zeros in that tail) and nothing else.
  if (text.find(':') == std::string_view::npos || text.size() >= INET6_ADDRSTRLEN ||
      text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string z(text);
  std::array<std::uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET6, z.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

std::optional<std::string> canonical_ip(std::string_view text) {
  // parse_ipv4 takes only the canonical dotted form (no leading zeros, no other bytes), so
  // the text is already what formatting its octets would give.
  if (parse_ipv4(text)) return std::string(text);
  if (const auto v6 = parse_ipv6(text)) {
    // A dual-stack listener logs IPv4 peers as ::ffff:a.b.c.d. They are IPv4 packets: the
    // allowlist, the block table and the firewall's IPv4 rule must all see the same text.
    if (is_v4_mapped(*v6)) {
      return fmt::format("{}.{}.{}.{}", (*v6)[12], (*v6)[13], (*v6)[14], (*v6)[15]);
    }
    return format_ipv6(*v6);
  }
  return std::nullopt;
}

std::string normalize_ip(std::string_view text) {
  text = trim_unicode(text);
  if (auto canonical = canonical_ip(text)) return std::move(*canonical);
  return std::string(text);
}

}  // namespace quellis
