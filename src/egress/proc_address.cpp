#include "egress/proc_address.hpp"

#include "engine/ip_text.hpp"

#include <charconv>
#include <vector>

namespace quellis {
namespace {

// Returns -1 for any byte that is not a hexadecimal digit, in either letter case.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// If either digit is bad, the whole byte becomes 0.
std::uint8_t hex_byte(std::string_view pair) {
  const int hi = hex_digit(pair[0]);
  const int lo = hex_digit(pair[1]);
  if (hi < 0 || lo < 0) {
    return 0;
  }
  return static_cast<std::uint8_t>(hi * 16 + lo);
}

// Example: "0050" gives 0x50 = 80. "10000" goes past 0xFFFF on its last digit and gives 0, as do
// an empty text and any non-hex digit.
std::uint16_t hex_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return 0;
  }
  std::uint32_t value = 0;
  for (const char c : text) {
    const int d = hex_digit(c);
    if (d < 0) {
      return 0;
    }
    value = value * 16 + static_cast<std::uint32_t>(d);
    if (value > 0xFFFF) {
      return 0;
    }
  }
  return static_cast<std::uint16_t>(value);
}

// One 32-bit word in host order: its bytes come from the digit pairs right to left.
void decode_word(std::string_view digits, std::uint8_t* out) {
  // Example: "0100007F" gives bytes 7F 00 00 01, which print as 127.0.0.1.
  out[0] = hex_byte(digits.substr(6, 2));
  out[1] = hex_byte(digits.substr(4, 2));
  out[2] = hex_byte(digits.substr(2, 2));
  out[3] = hex_byte(digits.substr(0, 2));
}

}  // namespace

ProcAddress decode_proc_address(std::string_view field) {
  const std::size_t colon = field.find(':');
  // A field with no colon or with several colons gets a zero address and a zero port.
  if (colon == std::string_view::npos || field.find(':', colon + 1) != std::string_view::npos) {
    return {"0.0.0.0", 0};
  }
  const std::string_view digits = field.substr(0, colon);
  ProcAddress out;
  out.port = hex_port(field.substr(colon + 1));
  if (digits.size() == 8) {
    std::uint8_t b[4];
    decode_word(digits, b);
    // Formatted by hand: every connection of every check passes here.
    char text[16];
    char* at = text;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) *at++ = '.';
      at = std::to_chars(at, text + sizeof text, b[i]).ptr;
    }
    out.address.assign(text, static_cast<std::size_t>(at - text));
  } else if (digits.size() == 32) {
    std::array<std::uint8_t, 16> bytes{};
    // Bytes are reversed only within each 32-bit word; the four words keep their order.
    for (std::size_t word = 0; word < 4; ++word) {
      decode_word(digits.substr(word * 8, 8), bytes.data() + word * 4);
    }
    out.address = format_ipv6(bytes, MappedTail::Dotted);
  } else {
    out.address = "0.0.0.0";
  }
  return out;
}

// Uses the same one-colon rule as decode_proc_address, so both give the same port for any field.
std::uint16_t decode_proc_port(std::string_view field) {
  const std::size_t colon = field.find(':');
  if (colon == std::string_view::npos || field.find(':', colon + 1) != std::string_view::npos) {
    return 0;
  }
  return hex_port(field.substr(colon + 1));
}

}  // namespace quellis
