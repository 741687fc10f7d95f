#include "pipeline/allowlist.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "engine/classify.hpp"
#include "engine/ip_text.hpp"

namespace quellis {
namespace {

bool parse_prefix(std::string_view text, unsigned max, unsigned& out) {
  if (text.empty() || text.size() > 3) {
    return false;
  }
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  unsigned v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  if (v > max) {
    return false;
  }
  out = v;
  return true;
}

bool parse_address(std::string_view text, bool v6, std::array<std::uint8_t, 16>& out) {
  if (text.find('\0') != std::string_view::npos) {
    return false;
  }
  out.fill(0);
  if (!v6) {
    // The same acceptance as inet_pton's (no leading zeros, four octets), without a copy.
    const auto v4 = parse_ipv4(text);
    if (v4) std::copy(v4->begin(), v4->end(), out.begin());
    return v4.has_value();
  }
  const std::string s(text);
  return ::inet_pton(AF_INET6, s.c_str(), out.data()) == 1;
}

bool prefix_matches(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                    unsigned prefix) {
  const unsigned whole = prefix / 8;
  if (std::memcmp(a.data(), b.data(), whole) != 0) {
    return false;
  }
  const unsigned rest = prefix % 8;
  if (rest == 0) {
    return true;
  }
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// ::ffff:a.b.c.d/p with p >= 96 is the IPv4 network a.b.c.d/(p - 96): mapped addresses
// are normalised to IPv4 everywhere, so the network must be too.
AllowlistNetwork unmap(AllowlistNetwork net) {
  static constexpr std::array<std::uint8_t, 12> MAPPED = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!net.v6 || net.prefix < 96 || !std::equal(MAPPED.begin(), MAPPED.end(), net.address.begin())) {
    return net;
  }
  AllowlistNetwork v4;
  std::copy(net.address.begin() + 12, net.address.end(), v4.address.begin());
  v4.prefix = net.prefix - 96;
  return v4;
}

}  // namespace

bool networks_overlap(const AllowlistNetwork& a, const AllowlistNetwork& b) {
  return a.v6 == b.v6 && prefix_matches(a.address, b.address, std::min(a.prefix, b.prefix));
}

std::optional<AllowlistNetwork> parse_network(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view addr = text.substr(0, slash);
  const std::string_view len = text.substr(slash + 1);
  AllowlistNetwork net;
  if (parse_address(addr, false, net.address) && parse_prefix(len, 32, net.prefix)) {
    net.v6 = false;
    return net;
  }
  if (parse_address(addr, true, net.address) && parse_prefix(len, 128, net.prefix)) {
    net.v6 = true;
    return unmap(net);
  }
  return std::nullopt;
}

Allowlist::Allowlist(std::filesystem::path path) : m_path(std::move(path)) {}

AllowlistCounts Allowlist::load_allowlist() {
  m_addresses.clear();
  m_networks.clear();
  m_address_networks.clear();
  const auto mtime = mtime_ns(m_path);
  if (!mtime) {
    return {};
  }
  m_mtime = mtime;
  auto text = read_file(m_path);
  if (!text) {
    return {};
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view raw = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!is_valid_utf8(raw)) {
      continue;
    }
    const std::string_view line = trim_unicode(raw);
    if (line.empty() || line.front() == '#') {
      continue;
    }
    if (line.find('/') != std::string_view::npos) {
      if (auto net = parse_network(line)) {
        m_networks.push_back(*net);
      }
      continue;
    }
    std::string address = normalize_ip(line);
    if (auto net = parse_network(address + (address.find(':') == std::string::npos ? "/32" : "/128"))) {
      m_address_networks.push_back(*net);
    }
    m_addresses.insert(std::move(address));
  }
  return counts();
}

bool Allowlist::reload_if_changed() {
  const auto mtime = mtime_ns(m_path);
  if (!mtime || (m_mtime && *mtime <= *m_mtime)) {
    return false;
  }
  load_allowlist();
  return true;
}

bool Allowlist::is_allowed(std::string_view address) const {
  if (address.find('/') != std::string_view::npos) {
    // A network (the daemon's key for an IPv6 prefix): blocking it must not block any
    // allowlisted address or network inside it, nor one that holds it.
    const auto query = parse_network(address);
    if (!query) return m_addresses.find(address) != m_addresses.end();
    const auto hit = [&](const AllowlistNetwork& net) { return networks_overlap(*query, net); };
    return std::any_of(m_networks.begin(), m_networks.end(), hit) ||
           std::any_of(m_address_networks.begin(), m_address_networks.end(), hit);
  }
  if (m_addresses.find(address) != m_addresses.end()) {
    return true;
  }
  const auto in_networks = [&](const std::array<std::uint8_t, 16>& bytes, bool v6) {
    return std::any_of(m_networks.begin(), m_networks.end(), [&](const AllowlistNetwork& net) {
      return net.v6 == v6 && prefix_matches(bytes, net.address, net.prefix);
    });
  };
  std::array<std::uint8_t, 16> bytes{};
  // Dotted IPv4 parses only in its canonical spelling (no leading zero, no space), the form
  // entries are kept in, so the lookup above was the whole text test. This is every event
  // of an IPv4 flood: no normalised copy is made for it.
  if (parse_address(address, false, bytes)) {
    return in_networks(bytes, false);
  }
  // Entries are normalised (a mapped address to IPv4); the query is held to the same form.
  const std::string normalized = normalize_ip(address);
  if (m_addresses.find(normalized) != m_addresses.end()) {
    return true;
  }
  if (parse_address(normalized, false, bytes)) {
    return in_networks(bytes, false);
  }
  return parse_address(normalized, true, bytes) && in_networks(bytes, true);
}

}  // namespace quellis
