/*
 * Keeps the blocked entries in three structures that insert and remove always update together:
 * m_entries owns each text and expiry, m_exact views those nodes for hashed lookups by text, and
 * m_nets with m_lengths index every entry that parses as an address or network. covering and
 * covering_wider probe m_nets once per stored (family, length), and covered_by walks one
 * contiguous range of it. blocks_json and save_blocks write the table as JSON through an atomic
 * replace, and parse_blocks_json reads such text back as address-to-expiry pairs.
 */
#include "pipeline/block_table.hpp"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/time_text.hpp"
#include "engine/ip_text.hpp"

namespace quellis {

namespace {

// Zeroes every bit from position len on: for len 20, byte 2 is masked with ~(0xFF >> 4), keeping
// its top four bits, and bytes 3 to 15 become zero; for len 128 the loop starts at 16 and changes
// nothing.
void clear_host_bits(std::array<std::uint8_t, 16>& bytes, unsigned len) {
  // Byte by byte: every event's block check runs this once per stored prefix length.
  for (unsigned byte = len / 8; byte < 16; ++byte) {
    const unsigned keep = byte == len / 8 ? len % 8 : 0;
    bytes[byte] = static_cast<std::uint8_t>(bytes[byte] & ~(0xFFu >> keep));
  }
}

// Canonical IPv4 text as inet_ntop writes it: four decimal parts 0 to 255, no leading zero.
bool is_dotted_quad(std::string_view text) {
  unsigned parts = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    ++parts;
    if (i == text.size()) return parts == 4;
    if (text[i] != '.' || parts == 4) return false;
    ++i;
  }
}

}  // namespace

std::optional<BlockTable::Net> BlockTable::parse_net(std::string_view text) {
  // Every event's source is checked: its canonical IPv4 text is read without a copy for
  // inet_pton (which takes the same texts and gives the same bytes).
  if (const auto v4 = parse_ipv4(text)) {
    Net net;
    net.family = 4;
    std::copy(v4->begin(), v4->end(), net.bytes.begin());
    net.len = 32;
    return net;
  }
  const std::size_t slash = text.find('/');
  const std::string address(text.substr(0, slash));
  Net net;
  unsigned max_len = 0;
  if (::inet_pton(AF_INET, address.c_str(), net.bytes.data()) == 1) {
    net.family = 4;
    max_len = 32;
  } else if (::inet_pton(AF_INET6, address.c_str(), net.bytes.data()) == 1) {
    net.family = 6;
    max_len = 128;
  } else {
    return std::nullopt;
  }
  unsigned len = max_len;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    // At most three digits keeps the accumulated length far from overflow; "addr/" with nothing
    // after the slash is no network.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    len = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      len = len * 10 + static_cast<unsigned>(c - '0');
    }
    if (len > max_len) return std::nullopt;
  }
  clear_host_bits(net.bytes, len);
  net.len = static_cast<std::uint8_t>(len);
  return net;
}

// The copied m_exact would point into other's nodes, so the index is rebuilt over this table's own
// m_entries.
BlockTable::BlockTable(const BlockTable& other)
    : m_entries(other.m_entries),
      m_nets(other.m_nets),
      m_lengths(other.m_lengths),
      m_v4_spelled_apart(other.m_v4_spelled_apart) {
  for (const auto& [ip, expiry] : m_entries) m_exact.emplace(ip, &expiry);
}

BlockTable& BlockTable::operator=(const BlockTable& other) {
  if (this != &other) {
    // The copy is made before anything changes, so if it throws this table stays as it was.
    BlockTable copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void BlockTable::insert(const std::string& ip, TimePoint expiry) {
  const auto [it, added] = m_entries.insert_or_assign(ip, expiry);
  // A present text only gets its new expiry; m_exact already points at that node, and the network
  // indexes are unchanged.
  if (!added) return;
  m_exact.emplace(it->first, &it->second);
  const auto net = parse_net(ip);
  if (net && net->family == 4 && net->len == 32 && !is_dotted_quad(ip)) ++m_v4_spelled_apart;
  // A second spelling of an indexed network fails to emplace and is not counted, so m_lengths
  // counts exactly the entries of m_nets.
  if (net && m_nets.emplace(*net, ip).second) {
    ++m_lengths[{net->family, net->len}];
  }
}

bool BlockTable::remove(const std::string& ip) {
  const auto entry = m_entries.find(ip);
  if (entry == m_entries.end()) return false;
  // The m_exact key views the node's own string, so it must go before the node is erased.
  m_exact.erase(std::string_view(entry->first));
  m_entries.erase(entry);
  if (const auto net = parse_net(ip); net && net->family == 4 && net->len == 32 && !is_dotted_quad(ip)) {
    --m_v4_spelled_apart;
  }
  if (const auto net = parse_net(ip)) {
    // Two spellings of one network share an index slot: only the one indexed frees it.
    if (const auto it = m_nets.find(*net); it != m_nets.end() && it->second == ip) {
      m_nets.erase(it);
      if (const auto n = m_lengths.find({net->family, net->len}); n != m_lengths.end() && --n->second == 0) {
        m_lengths.erase(n);
      }
    }
  }
  return true;
}

std::optional<std::string> BlockTable::covering(std::string_view target) const {
  if (m_exact.contains(target)) return std::string(target);
  // m_lengths is ordered by family, then length, so the first key at or after (4, 0) is the
  // shortest stored IPv4 length; when it is 32, or no IPv4 key exists, only_whole_v4 holds.
  if (m_v4_spelled_apart == 0 && only_whole_v4() && is_dotted_quad(target)) return std::nullopt;
  return find_covering(target, false);
}

bool BlockTable::only_whole_v4() const {
  const auto it = m_lengths.lower_bound({4, 0});
  return it == m_lengths.end() || it->first.first != 4 || it->first.second == 32;
}

std::optional<std::string> BlockTable::covering_wider(std::string_view target) const {
  return find_covering(target, true);
}

// Lengths come in ascending order, so the widest network is tried first. For target 2001:db8::5
// with lengths (6,48), (6,64) and (6,128) stored, it probes the /48, then the /64, then the /128;
// wider_only stops before the target's own length. The returned text is the spelling that holds
// the index slot.
std::optional<std::string> BlockTable::find_covering(std::string_view target, bool wider_only) const {
  const auto net = parse_net(target);
  if (!net) return std::nullopt;
  // Few distinct lengths are ever stored (the configured prefix, now and before, and whole
  // addresses): one lookup per length, widest first.
  for (auto it = m_lengths.lower_bound({net->family, 0}); it != m_lengths.end(); ++it) {
    const auto [family, len] = it->first;
    if (family != net->family || len > net->len || (wider_only && len == net->len)) break;
    Net probe = *net;
    clear_host_bits(probe.bytes, len);
    probe.len = len;
    if (const auto found = m_nets.find(probe); found != m_nets.end()) return found->second;
  }
  return std::nullopt;
}

std::vector<std::string> BlockTable::covered_by(std::string_view target) const {
  std::vector<std::string> out;
  const auto net = parse_net(target);
  if (!net) return out;
  std::array<std::uint8_t, 16> last = net->bytes;
  for (unsigned bit = net->len; bit < (net->family == 4 ? 32u : 128u); ++bit) {
    last[bit / 8] = static_cast<std::uint8_t>(last[bit / 8] | (0x80u >> (bit % 8)));
  }
  for (auto it = m_nets.lower_bound(Net{net->family, net->bytes, 0});
       it != m_nets.end() && it->first.family == net->family && it->first.bytes <= last; ++it) {
    if (it->first.len > net->len) out.push_back(it->second);
  }
  return out;
}

// Matches the exact text only; coverage by a network is the business of covering.
std::optional<TimePoint> BlockTable::expiry(std::string_view ip) const {
  const auto it = m_exact.find(ip);
  if (it == m_exact.end()) {
    return std::nullopt;
  }
  return *it->second;
}

std::vector<std::string> BlockTable::expired(TimePoint now) const {
  std::vector<std::string> out;
  for (const auto& [ip, expiry] : m_entries) {
    // An entry expiring exactly at now counts as expired.
    if (expiry <= now) {
      out.push_back(ip);
    }
  }
  return out;
}

std::string blocks_json(const BlockTable& table, TimePoint now) {
  nlohmann::json blocks = nlohmann::json::array();
  for (const auto& [ip, expiry] : table.entries()) {
    blocks.push_back({{"expires", format_rfc3339_local(expiry)}, {"ip", ip}});
  }
  const nlohmann::json doc = {
      {"blocks", std::move(blocks)},
      {"count", table.count()},
      {"updated", format_rfc3339_utc(now)},
  };
  // Addresses come from log lines; never let a stray byte make the dump throw.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<FileStamp> save_blocks(const BlockTable& table,
                                     const std::filesystem::path& state_file, TimePoint now) {
  // On success the stamp of the written file is returned; on failure the step that failed picks
  // the log level.
  auto r = replace_file_unique(state_file, blocks_json(table, now), 0644);
  if (r) {
    return *r;
  }
  const auto log = log::daemon();
  const std::string error = os_error_text(r.error().errnum);
  switch (r.error().step) {
    case AtomicWriteStep::Create:
      log->debug("Failed to create blocks state file: {} (may be read-only)", error);
      break;
    case AtomicWriteStep::Write:
    case AtomicWriteStep::Sync:
      log->warn("Failed to write blocks state: {}", error);
      break;
    case AtomicWriteStep::Rename:
      log->warn("Failed to rename blocks state file: {}", error);
      break;
  }
  return std::nullopt;
}

Result<std::map<std::string, std::optional<TimePoint>>> parse_blocks_json(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail("blocks state is not JSON: {}", e.what());
  }
  if (!doc.is_object() || !doc.contains("blocks") || !doc["blocks"].is_array()) {
    return fail("blocks state has no \"blocks\" array");
  }
  std::map<std::string, std::optional<TimePoint>> out;
  for (const auto& entry : doc["blocks"]) {
    if (!entry.is_object() || !entry.contains("ip") || !entry["ip"].is_string()) {
      continue;
    }
    std::optional<TimePoint> expiry;
    if (entry.contains("expires") && entry["expires"].is_string()) {
      expiry = parse_rfc3339(entry["expires"].get<std::string>());
    }
    // For a repeated "ip" the later element wins; an expiry stays empty when "expires" is missing
    // or not text, otherwise it is what parse_rfc3339 gives.
    out[entry["ip"].get<std::string>()] = expiry;
  }
  return out;
}

}  // namespace quellis
