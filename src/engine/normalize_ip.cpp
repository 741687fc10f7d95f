#include <arpa/inet.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <cstdint>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "common/text.hpp"
#include "engine/classify.hpp"
#include "engine/ip_text.hpp"

namespace quellis {

namespace {

// Bit i set where byte i of the `width` bytes at `p` is a dot, or a digit.
struct ByteClasses {
  std::uint32_t dots = 0;
  std::uint32_t digits = 0;
};

template <std::size_t Width>
ByteClasses classes_of(const char* p) {
#if defined(__SSE2__)
  // Loaded as one word straight from the text: a stack copy read back as a vector would
  // stall on store forwarding.
  std::conditional_t<Width == 8, std::uint64_t, std::uint32_t> word;
  std::memcpy(&word, p, Width);
  const __m128i v = Width == 8 ? _mm_cvtsi64_si128(static_cast<long long>(word))
                               : _mm_cvtsi32_si128(static_cast<int>(word));
  const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
  const auto in_width = static_cast<std::uint32_t>((1U << Width) - 1);
  return {static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('.')))) & in_width,
          static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d))) &
              in_width};
#else
  ByteClasses out;
  for (std::size_t i = 0; i < Width; ++i) {
    out.dots |= static_cast<std::uint32_t>(p[i] == '.') << i;
    out.digits |= static_cast<std::uint32_t>(p[i] >= '0' && p[i] <= '9') << i;
  }
  return out;
#endif
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view s) {
  // Every event's address is parsed here, several times on its way through the pipeline,
  // so the shape is checked on all bytes at once: which are digits, which are dots. Two
  // overlapping loads, one from each end, cover the 7 to 15 bytes without reading past them.
  const std::size_t n = s.size();
  if (n < 7 || n > 15) return std::nullopt;  // "0.0.0.0" to "255.255.255.255"
  const char* p = s.data();
  ByteClasses head;
  ByteClasses tail;
  std::size_t tail_at = 0;
  if (n >= 8) {
    head = classes_of<8>(p);
    tail_at = n - 8;
    tail = classes_of<8>(p + tail_at);
  } else {
    head = classes_of<4>(p);
    tail_at = n - 4;
    tail = classes_of<4>(p + tail_at);
  }
  std::uint32_t dots = head.dots | (tail.dots << tail_at);
  const std::uint32_t digits = head.digits | (tail.digits << tail_at);
  if ((dots | digits) != (std::uint32_t{1} << n) - 1) return std::nullopt;
  // The octets gather in a register: four byte stores read back as one word would stall.
  std::uint32_t packed = 0;
  std::size_t start = 0;
  for (std::size_t octet = 0; octet < 4; ++octet) {
    // A missing dot gives 32 here (a length no octet has); a fifth one is left in `dots`.
    const std::size_t end = octet < 3 ? static_cast<std::size_t>(std::countr_zero(dots)) : n;
    if (octet < 3) {
      dots &= dots - 1;
    } else if (dots != 0) {
      return std::nullopt;
    }
    const std::size_t len = end - start;
    if (len == 0 || len > 3) return std::nullopt;
    unsigned value = static_cast<unsigned char>(p[start]) - '0';
    if (len > 1) {
      if (value == 0) return std::nullopt;  // a leading zero
      for (std::size_t i = start + 1; i < end; ++i) value = value * 10 + (static_cast<unsigned char>(p[i]) - '0');
      if (value > 255) return std::nullopt;
    }
    packed |= value << (8 * octet);
    start = end + 1;
  }
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(packed >> (8 * i));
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
