// `blocks --list|--count [--json]`: the daemon's cached block list for unprivileged users,
// the firewall's own listing for root. What could not be read is a failure (exit status 1)
// with no number printed, never an empty list or a count of 0.
#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "cli/grammar.hpp"
#include "cli/handlers.hpp"
#include "common/fs.hpp"
#include "common/report.hpp"
#include "common/time_text.hpp"
#include "config/config.hpp"
#include "escalation/escalation_ledger.hpp"
#include "firewall/firewall.hpp"

namespace quellis::cli {
namespace {

// Returns nullopt both when blocks.json cannot be read and when it is not valid JSON, so the
// caller treats the two cases the same way.
std::optional<nlohmann::json> read_cache(const Root& root) {
  auto text = read_file(root.state_file("blocks.json"));
  if (!text) {
    return std::nullopt;
  }
  try {
    return nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Looks up a key without throwing: a non-object and a missing key both give nullptr, which lets
// every accessor below tolerate a malformed cache.
const nlohmann::json* member(const nlohmann::json& doc, const char* key) {
  if (!doc.is_object()) {
    return nullptr;
  }
  const auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

std::uint64_t cached_count(const nlohmann::json& doc) {
  const auto* count = member(doc, "count");
  // A missing, negative or non-integer count reads as 0.
  return count != nullptr && count->is_number_unsigned() ? count->get<std::uint64_t>() : 0;
}

std::string text_or(const nlohmann::json* value, std::string_view fallback) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

// What the block list shows beside each address: the rule of its latest decision in the
// audit log, and its escalation level from the offence ledger. "?" when unknown.
struct BlockDetail {
  std::string rule = "?";
  std::string level = "?";
};
using BlockDetails = std::map<std::string, BlockDetail, std::less<>>;

BlockDetails block_details(const Root& root, const Config& config, const std::set<std::string>& ips) {
  BlockDetails out;
  // Every requested address gets an entry up front, so later lookups, including details.at in the
  // root listing, always find one.
  for (const auto& ip : ips) out[ip];
  // An empty set skips reading both the ledger and the audit log, so the count-only paths do no
  // extra work.
  if (ips.empty()) return out;
  if (const auto text = read_file(root.state_file("escalation.json"))) {
    if (auto offenses = parse_offenses(*text)) {
      for (auto& [ip, times] : *offenses) {
        const auto it = out.find(ip);
        // Addresses not being listed, and ones with no offence times, keep level "?".
        if (it == out.end() || times.empty()) continue;
        // The level the latest offence was given: assessed against the offences before it.
        std::sort(times.begin(), times.end());
        const std::int64_t latest = times.back();
        times.pop_back();
        // Offence times {300, 100, 200} sort to {100, 200, 300}; 300 becomes latest and {100, 200}
        // are the earlier offences it is assessed against.
        it->second.level = assess_offenses(times, 0, latest).level_name;
      }
    }
  }
  // One pass over the current log; only the latest decision per listed address is kept.
  std::ifstream log(config.audit.path);
  // If the audit log cannot be opened the loop never runs and every rule stays "?".
  for (std::string line; std::getline(log, line);) {
    // A plain substring check skips most lines before any JSON parsing.
    if (line.find("\"decision\"") == std::string::npos) continue;
    // With exceptions off, a malformed line parses to a discarded value, and the is_object check
    // then skips it.
    const auto rec = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!rec.is_object()) continue;
    const auto type = rec.find("type");
    const auto ip = rec.find("ip");
    const auto rule = rec.find("rule");
    if (type == rec.end() || *type != "decision" || ip == rec.end() || !ip->is_string() || rule == rec.end() ||
        !rule->is_string()) {
      continue;
    }
    // Later lines overwrite earlier ones, so the rule kept comes from the last matching decision
    // in file order.
    if (const auto it = out.find(ip->get_ref<const std::string&>()); it != out.end()) {
      it->second.rule = rule->get<std::string>();
    }
  }
  return out;
}

std::string time_left(std::optional<std::int64_t> seconds) {
  if (!seconds) return "no expiry";
  // A negative time, meaning the block is already past its expiry, shows as "0m 0s left".
  const std::int64_t s = std::max<std::int64_t>(*seconds, 0);
  // 90061 s gives "1d 1h left", 3725 s gives "1h 2m left" and 59 s gives "0m 59s left"; each tier
  // drops the smallest unit.
  if (s >= 86400) return fmt::format("{}d {}h left", s / 86400, s % 86400 / 3600);
  if (s >= 3600) return fmt::format("{}h {}m left", s / 3600, s % 3600 / 60);
  return fmt::format("{}m {}s left", s / 60, s % 60);
}

void print_cached_list(const nlohmann::json& doc, const Config& config, const BlockDetails& details, TimePoint now,
                       std::ostream& out) {
  out << SEPARATOR << "\n  Quellis v" << VERSION << " - Blocked IPs (cached)\n" << SEPARATOR << '\n';
  out << "  Backend: " << config.actuator.backend << '/' << config.actuator.chain << '\n';
  // The total is the cache's own count field, not the number of entries printed below.
  out << "  Total blocked: " << cached_count(doc) << '\n';
  out << "  Last updated: " << text_or(member(doc, "updated"), "unknown") << "\n\n";
  if (const auto* blocks = member(doc, "blocks"); blocks != nullptr && blocks->is_array()) {
    if (blocks->empty()) {
      out << "  No IPs currently blocked.\n";
    }
    for (const auto& entry : *blocks) {
      const std::string ip = text_or(member(entry, "ip"), "?");
      const std::string expires = text_or(member(entry, "expires"), "?");
      std::optional<std::int64_t> left;
      // An expiry text that does not parse prints "?" for the time left instead of a guessed
      // value.
      if (const auto at = parse_rfc3339(expires)) {
        left = std::chrono::duration_cast<std::chrono::seconds>(*at - now).count();
      }
      const auto it = details.find(ip);
      const BlockDetail detail = it != details.end() ? it->second : BlockDetail{};
      out << "    " << ip << " (expires: " << expires << "; " << (left ? time_left(left) : "?")
          << "; rule: " << detail.rule << "; level: " << detail.level << ")\n";
    }
  }
  out << "\n  ℹ️  Run with sudo for live nftables query.\n" << SEPARATOR << '\n';
}

// One JSON document for both sources: the addresses and, where known, the seconds left.
nlohmann::json blocks_document(std::string_view source, const std::vector<std::pair<std::string, std::optional<std::int64_t>>>& blocks,
                               bool with_list, const BlockDetails& details) {
  // count is the number of pairs passed in, so for the cache it counts the usable entries rather
  // than echoing the cache's count field.
  nlohmann::json doc = {{"count", blocks.size()}, {"source", source}};
  // with_list is false for --count, which leaves a document holding only count and source.
  if (with_list) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [ip, left] : blocks) {
      const auto it = details.find(ip);
      const BlockDetail detail = it != details.end() ? it->second : BlockDetail{};
      // An unknown time left becomes JSON null rather than being left out.
      list.push_back({{"ip", ip},
                      {"seconds_left", left ? nlohmann::json(*left) : nlohmann::json(nullptr)},
                      {"rule", detail.rule},
                      {"level", detail.level}});
    }
    doc["blocks"] = std::move(list);
  }
  return doc;
}

std::vector<std::pair<std::string, std::optional<std::int64_t>>> cached_blocks(const nlohmann::json& doc, TimePoint now) {
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> out;
  if (const auto* blocks = member(doc, "blocks"); blocks != nullptr && blocks->is_array()) {
    for (const auto& entry : *blocks) {
      const auto* ip = member(entry, "ip");
      // An entry without a string ip is dropped, while an unparsable expiry keeps the entry with
      // no time left.
      if (ip == nullptr || !ip->is_string()) continue;
      std::optional<std::int64_t> left;
      if (const auto at = parse_rfc3339(text_or(member(entry, "expires"), ""))) {
        left = std::chrono::duration_cast<std::chrono::seconds>(*at - now).count();
      }
      out.emplace_back(ip->get<std::string>(), left);
    }
  }
  return out;
}

}  // namespace

// The source depends on privilege: unprivileged callers read the cached file and root queries the
// firewall. Within each source --json is checked before --count, and --count before --list.
Result<int> cmd_blocks(const BlocksArgs& args, CommandContext& ctx) {
  if (!args.list && !args.count) {
    ctx.err << "Usage: quellis blocks --list|--count [--json]\n";
    return EXIT_USAGE;
  }
  QUELLIS_TRY_ASSIGN(const Config config, load_config(config_path(args.config, ctx.root), ctx.root));

  if (!ctx.is_root) {
    const auto cache = read_cache(ctx.root);
    if (!cache) {
      // Without privileges the firewall cannot be listed either: say so instead of
      // printing an empty list.
      ctx.err << fmt::format("{} Cannot read {}: run as root for the firewall's own listing\n", MARK_FAIL,
                             ctx.root.state_file("blocks.json").string());
      return 1;
    }
    if (args.json) {
      const auto blocks = cached_blocks(*cache, ctx.clock.now());
      std::set<std::string> ips;
      // Details are gathered only for --list, so --count --json reads neither the ledger nor the
      // audit log.
      if (args.list) for (const auto& b : blocks) ips.insert(b.first);
      ctx.out << blocks_document("record", blocks, args.list, block_details(ctx.root, config, ips)).dump(2) << '\n';
      return 0;
    }
    if (args.count) {
      ctx.out << cached_count(*cache) << '\n';
      return 0;
    }
    std::set<std::string> ips;
    for (const auto& b : cached_blocks(*cache, ctx.clock.now())) ips.insert(b.first);
    print_cached_list(*cache, config, block_details(ctx.root, config, ips), ctx.clock.now(), ctx.out);
    return 0;
  }

  const Firewall firewall(ctx.runner, config.actuator.backend, config.actuator.table,
                          config.actuator.chain, DryRun::No);
  const auto listed = firewall.query_blocked_entries();
  // A failed live query exits 1 and does not fall back to the cache.
  if (!listed) {
    ctx.err << fmt::format("{} Firewall query failed: {}\n", MARK_FAIL, listed.error().message);
    return 1;
  }
  std::vector<std::string> blocked;
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> with_time;
  for (const BlockedEntry& e : *listed) {
    blocked.push_back(e.address);
    // An entry without expires_in gets no time, which the text listing prints as "no expiry".
    with_time.emplace_back(e.address, e.expires_in ? std::optional<std::int64_t>(e.expires_in->count()) : std::nullopt);
  }
  std::set<std::string> ips;
  if (args.list) ips.insert(blocked.begin(), blocked.end());
  const BlockDetails details = block_details(ctx.root, config, ips);
  if (args.json) {
    ctx.out << blocks_document("firewall", with_time, args.list, details).dump(2) << '\n';
  } else if (args.count) {
    ctx.out << blocked.size() << '\n';
  } else if (args.list) {
    ctx.out << SEPARATOR << "\n  Quellis v" << VERSION << " - Blocked IPs\n" << SEPARATOR << '\n';
    ctx.out << "  Backend: " << config.actuator.backend << '/' << config.actuator.chain << '\n';
    ctx.out << "  Total blocked: " << blocked.size() << "\n\n";
    if (blocked.empty()) {
      ctx.out << "  No IPs currently blocked.\n";
    }
    for (const auto& [ip, left] : with_time) {
      // at cannot miss here, because this branch runs only with --list, and --list put every
      // listed address into ips.
      const BlockDetail& detail = details.at(ip);
      ctx.out << "    " << ip << " (" << time_left(left) << "; rule: " << detail.rule << "; level: " << detail.level
              << ")\n";
    }
    ctx.out << SEPARATOR << '\n';
  }
  return 0;
}

}  // namespace quellis::cli
