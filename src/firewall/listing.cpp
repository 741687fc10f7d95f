/*
 * Turns what nft, iptables and ipset print into data: a chain's set-match and per-address drop
 * rules, whether a chain sits in an inet table, and set elements with their remaining timeouts.
 * Each text reader splits the output with listing_lines and split_fields, then matches exact field
 * positions. Lines of any other shape are skipped, not reported. Only the JSON set reader can
 * fail, and only when the text is not JSON holding an "nftables" array. Nothing is kept between
 * calls.
 */
#include "firewall/listing.hpp"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace quellis {
namespace {

std::string_view without_host_length(std::string_view address, IpFamily family) {
  const std::string_view suffix = family == IpFamily::V4 ? "/32" : "/128";
  if (address.ends_with(suffix)) {
    address.remove_suffix(suffix.size());
  }
  return address;
}

std::optional<std::int64_t> to_int(std::string_view text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be one number: "30" gives 30, but "30s" or an empty text gives nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return v;
}

std::optional<std::chrono::seconds> remaining(std::optional<std::int64_t> seconds) {
  // Zero, negative or missing all mean the element never times out, as ipset's "timeout 0" does.
  if (!seconds || *seconds <= 0) {
    return std::nullopt;
  }
  return std::chrono::seconds(*seconds);
}

// A set element as nft's JSON writes it: "addr", {"prefix": {"addr", "len"}} or
// {"range": [a, b]}; nullopt for anything else.
std::optional<std::string> element_text(const nlohmann::json& val) {
  if (val.is_string()) {
    return val.get<std::string>();
  }
  if (!val.is_object()) {
    return std::nullopt;
  }
  if (const auto p = val.find("prefix"); p != val.end() && p->is_object()) {
    const auto addr = p->find("addr");
    const auto len = p->find("len");
    if (addr != p->end() && addr->is_string() && len != p->end() && len->is_number_unsigned()) {
      return addr->get<std::string>() + "/" + std::to_string(len->get<unsigned>());
    }
    return std::nullopt;
  }
  if (const auto r = val.find("range"); r != val.end() && r->is_array() && r->size() == 2 &&
                                         (*r)[0].is_string() && (*r)[1].is_string()) {
    // A two-ended range is written "a-b".
    return (*r)[0].get<std::string>() + "-" + (*r)[1].get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> listing_lines(std::string_view output) {
  const std::string text = utf8_lossy(output);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Stopping when start reaches the end means a final line feed adds no empty last line.
  // "a\r\nb\n" gives "a" and "b", while a blank line in the middle stays as an empty string.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) {
      end = text.size();
    }
    std::string_view line(text.data() + start, end - start);
    // A carriage return is removed only before a line feed, so a last piece with no line feed
    // keeps it.
    if (!last && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size()) {
      // Any width of Unicode space separates fields, not only ASCII blanks. An empty or all-space
      // line gives no fields.
      const std::size_t n = unicode_space_len(line.substr(i));
      if (n == 0) {
        break;
      }
      i += n;
    }
    const std::size_t start = i;
    while (i < line.size() && unicode_space_len(line.substr(i)) == 0) {
      ++i;
    }
    if (i > start) {
      fields.push_back(line.substr(start, i - start));
    }
  }
  return fields;
}

bool ChainState::has_set_rule(IpFamily family, std::string_view set) const {
  for (const auto& [f, name] : set_rules) {
    if (f == family && name == set) {
      return true;
    }
  }
  return false;
}

ChainState parse_nft_chain(std::string_view output) {
  ChainState state;
  for (const auto& line : listing_lines(output)) {
    const auto fields = split_fields(line);
    // "ip saddr X drop [# handle N]": exactly this shape, nothing else in the rule.
    if (fields.size() < 4 || fields[1] != "saddr" || fields[3] != "drop" ||
        (fields[0] != "ip" && fields[0] != "ip6")) {
      continue;
    }
    // The checks above leave only "ip" or "ip6" here.
    const IpFamily family = fields[0] == "ip" ? IpFamily::V4 : IpFamily::V6;
    const std::string_view source = fields[2];
    if (source.starts_with('@')) {
      // "@blocked" records the set name "blocked", without the '@'.
      state.set_rules.emplace_back(family, std::string(source.substr(1)));
      continue;
    }
    std::string handle;
    // A handle is taken only when the rule ends with exactly "# handle N" after the verdict.
    // Otherwise the handle stays empty.
    if (fields.size() == 7 && fields[4] == "#" && fields[5] == "handle") {
      handle = std::string(fields[6]);
    }
    state.per_address.push_back({family, std::string(source), std::move(handle)});
  }
  return state;
}

ChainState parse_iptables_chain(std::string_view output, std::string_view chain, IpFamily family) {
  ChainState state;
  for (const auto& line : listing_lines(output)) {
    const auto f = split_fields(line);
    if (f.size() < 2 || f[0] != "-A" || f[1] != chain) {
      continue;
    }
    // Both shapes are matched by exact field count, so a rule with any extra option is neither a
    // set rule nor a per-address rule.
    if (f.size() == 9 && f[2] == "-m" && f[3] == "set" && f[4] == "--match-set" &&
        f[6] == "src" && f[7] == "-j" && f[8] == "DROP") {
      state.set_rules.emplace_back(family, std::string(f[5]));
    } else if (f.size() == 6 && f[2] == "-s" && f[4] == "-j" && f[5] == "DROP") {
      state.per_address.push_back({family, std::string(without_host_length(f[3], family)), {}});
    }
  }
  return state;
}

bool nft_chain_listed(std::string_view output, std::string_view table, std::string_view chain) {
  bool in_table = false;
  for (const auto& line : listing_lines(output)) {
    const auto f = split_fields(line);
    // Every table header resets the flag, so a chain of the same name in a later non-inet table,
    // or in another inet table, does not count.
    if (f.size() == 4 && f[0] == "table" && f[3] == "{") {
      in_table = f[1] == "inet" && f[2] == table;
    } else if (in_table && f.size() == 3 && f[0] == "chain" && f[1] == chain && f[2] == "{") {
      return true;
    }
  }
  return false;
}

Result<std::vector<BlockedEntry>> parse_nft_set_json(std::string_view output) {
  // Whitespace-only output is treated like empty output rather than as a JSON error.
  if (trim_ascii(output).empty()) {
    return std::vector<BlockedEntry>{};  // nothing printed: nothing listed
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(output);
  } catch (const nlohmann::json::exception& e) {
    return fail("unreadable set listing: {}", e.what());
  }
  // find is called only on an object. The second check repeats is_object so a non-object document
  // fails, not crashes.
  const auto items = doc.is_object() ? doc.find("nftables") : doc.end();
  if (!doc.is_object() || items == doc.end() || !items->is_array()) {
    return fail("unreadable set listing: no \"nftables\" array");
  }
  std::vector<BlockedEntry> out;
  for (const auto& item : *items) {
    const auto set = item.is_object() ? item.find("set") : item.end();
    if (!item.is_object() || set == item.end() || !set->is_object()) {
      continue;
    }
    const auto elems = set->find("elem");
    if (elems == set->end() || !elems->is_array()) {
      continue;  // an empty set has no "elem" member
    }
    for (const auto& e : *elems) {
      std::optional<std::string> text;
      std::optional<std::int64_t> expires;
      // Elements with a timeout come wrapped as {"elem": {"val": ..., "expires": N}}, while plain
      // ones are the bare value.
      if (e.is_object() && e.contains("elem") && e["elem"].is_object()) {
        const auto& inner = e["elem"];
        if (inner.contains("val")) {
          text = element_text(inner["val"]);
        }
        if (inner.contains("expires") && inner["expires"].is_number_integer()) {
          expires = inner["expires"].get<std::int64_t>();
        }
      } else {
        text = element_text(e);
      }
      if (text) {
        // nft writes "expires" only for elements that time out; 0 means within a second.
        out.push_back({std::move(*text), expires ? std::optional(std::chrono::seconds(
                                                       std::max<std::int64_t>(*expires, 1)))
                                                 : std::nullopt});
      }
    }
  }
  return out;
}

std::vector<BlockedEntry> parse_ipset_save(std::string_view output, std::string_view set) {
  std::vector<BlockedEntry> out;
  for (const auto& line : listing_lines(output)) {
    const auto f = split_fields(line);
    if (f.size() < 3 || f[0] != "add" || f[1] != set) {
      continue;
    }
    std::optional<std::int64_t> timeout;
    // Only the options after the address are scanned, in pairs. A later "timeout" overrides an
    // earlier one, and a non-numeric value means no timeout.
    for (std::size_t i = 3; i + 1 < f.size(); ++i) {
      if (f[i] == "timeout") {
        timeout = to_int(f[i + 1]);
      }
    }
    out.push_back({std::string(f[2]), remaining(timeout)});
  }
  return out;
}

}  // namespace quellis
