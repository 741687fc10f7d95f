#include "circuit_breaker/breaker_state.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

namespace quellis {
namespace {

using nlohmann::json;

std::optional<PendingEntry> parse_entry(const json& value) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  const auto detections = value.find("detections");
  const auto first_seen = value.find("first_seen");
  const auto hosts = value.find("hosts");
  if (detections == value.end() || !detections->is_number_unsigned() ||
      detections->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  if (first_seen == value.end() || !first_seen->is_number()) {
    return std::nullopt;
  }
  if (hosts == value.end() || !hosts->is_array()) {
    return std::nullopt;
  }
  PendingEntry entry;
  entry.detections = static_cast<std::uint32_t>(detections->get<std::uint64_t>());
  entry.first_seen = first_seen->get<double>();
  for (const json& host : *hosts) {
    if (!host.is_string()) {
      return std::nullopt;
    }
    entry.hosts.push_back(host.get<std::string>());
  }
  return entry;
}

void read_addresses(const json& doc, const char* key, std::set<std::string>& out) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) {
    return;
  }
  for (const json& item : *it) {
    if (item.is_string()) {
      out.insert(item.get<std::string>());
    }
  }
}

void read_texts(const json& doc, const char* key, std::map<std::string, std::string>& out) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_object()) {
    return;
  }
  for (const auto& [ip, value] : it->items()) {
    if (value.is_string()) {
      out.emplace(ip, value.get<std::string>());
    }
  }
}

}  // namespace

namespace {

// The file is rewritten whenever an import pass changes anything, and holds up to
// max_tracked_imports addresses in four members: written straight into one string rather
// than through a document tree, which costs several times more in allocations. The text is
// the same the JSON library's compact dump gives (sorted keys, no spaces); anything this
// writer does not spell itself (escapes, numbers with fractions) the library spells.
class StateWriter {
 public:
  explicit StateWriter(std::size_t reserve) { m_out.reserve(reserve); }

  void string(const std::string& text) {
    // Printable ASCII other than the quote and backslash is written as is by the library.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u >= 0x20 && u < 0x7f && c != '"' && c != '\\';
    });
    if (plain) {
      m_out += '"';
      m_out += text;
      m_out += '"';
    } else {
      // Addresses and host names from the fleet are valid UTF-8 (the JSON reader checks),
      // but an operator's argument may not be: replace rather than lose the whole file.
      m_out += json(text).dump(-1, ' ', false, json::error_handler_t::replace);
    }
  }
  void key(const std::string& name) {
    string(name);
    m_out += ':';
  }
  void raw(std::string_view text) { m_out += text; }
  void number(std::uint64_t value) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    m_out.append(buf, end);
  }
  void number(double value) { m_out += json(value).dump(); }
  template <typename Items, typename Each>
  void list(char open, const Items& items, Each each) {
    m_out += open;
    bool first = true;
    for (const auto& item : items) {
      if (!first) {
        m_out += ',';
      }
      first = false;
      each(item);
    }
    m_out += open == '[' ? ']' : '}';
  }
  std::string take() { return std::move(m_out); }

 private:
  std::string m_out;
};

}  // namespace

std::string serialize_state(const BreakerState& state) {
  // About what one address costs in each member: enough to write without regrowing.
  const std::size_t addresses = state.imported.size() + state.imported_at.size() +
                                state.imported_hosts.size() + state.pending.size() +
                                state.propagated.size() + state.unbanned.size();
  StateWriter w(64 + addresses * 48);
  const auto text_member = [&w](const auto& kv) {
    w.key(kv.first);
    w.string(kv.second);
  };
  w.raw("{\"imported\":");
  w.list('[', state.imported, [&w](const std::string& ip) { w.string(ip); });
  w.raw(",\"imported_at\":");
  w.list('{', state.imported_at, text_member);
  w.raw(",\"imported_hosts\":");
  w.list('{', state.imported_hosts, text_member);
  w.raw(",\"pending\":");
  w.list('{', state.pending, [&w](const auto& kv) {
    w.key(kv.first);
    w.raw("{\"detections\":");
    w.number(std::uint64_t{kv.second.detections});
    w.raw(",\"first_seen\":");
    w.number(kv.second.first_seen);
    w.raw(",\"hosts\":");
    w.list('[', kv.second.hosts, [&w](const std::string& host) { w.string(host); });
    w.raw("}");
  });
  w.raw(",\"propagated\":");
  w.list('[', state.propagated, [&w](const std::string& ip) { w.string(ip); });
  w.raw(",\"unbanned\":");
  w.list('{', state.unbanned, [&w](const auto& kv) {
    w.key(kv.first);
    w.raw("{\"host\":");
    w.string(kv.second.host);
    w.raw(",\"timestamp\":");
    w.string(kv.second.timestamp);
    w.raw("}");
  });
  w.raw("}");
  return w.take();
}

std::optional<BreakerState> parse_state(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  if (!doc.is_object()) {
    return std::nullopt;
  }
  BreakerState state;
  if (const auto pending = doc.find("pending"); pending != doc.end() && pending->is_object()) {
    for (const auto& [ip, value] : pending->items()) {
      if (auto entry = parse_entry(value)) {
        state.pending.emplace(ip, std::move(*entry));
      }
    }
  }
  read_addresses(doc, "propagated", state.propagated);
  read_addresses(doc, "imported", state.imported);
  read_texts(doc, "imported_at", state.imported_at);
  read_texts(doc, "imported_hosts", state.imported_hosts);
  if (const auto unbanned = doc.find("unbanned"); unbanned != doc.end() && unbanned->is_object()) {
    for (const auto& [ip, value] : unbanned->items()) {
      if (!value.is_object()) {
        continue;
      }
      const auto host = value.find("host");
      const auto timestamp = value.find("timestamp");
      // An entry missing its details still keeps the address out of imports: losing the
      // operator's decision is worse than showing it without them.
      state.unbanned.emplace(
          ip, UnbanEntry{timestamp != value.end() && timestamp->is_string() ? timestamp->get<std::string>() : "",
                         host != value.end() && host->is_string() ? host->get<std::string>() : ""});
    }
  }
  return state;
}

}  // namespace quellis
