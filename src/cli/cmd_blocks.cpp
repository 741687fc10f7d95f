// `blocks --list|--count [--json]`: the daemon's cached block list for unprivileged users,
// the firewall's own listing for root. What could not be read is a failure (exit status 1)
// with no number printed, never an empty list or a count of 0.
#include <nlohmann/json.hpp>

#include "cli/grammar.hpp"
#include "cli/handlers.hpp"
#include "common/fs.hpp"
#include "common/report.hpp"
#include "common/time_text.hpp"
#include "config/config.hpp"
#include "firewall/firewall.hpp"

namespace quellis::cli {
namespace {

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

const nlohmann::json* member(const nlohmann::json& doc, const char* key) {
  if (!doc.is_object()) {
    return nullptr;
  }
  const auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

std::uint64_t cached_count(const nlohmann::json& doc) {
  const auto* count = member(doc, "count");
  return count != nullptr && count->is_number_unsigned() ? count->get<std::uint64_t>() : 0;
}

std::string text_or(const nlohmann::json* value, std::string_view fallback) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

void print_cached_list(const nlohmann::json& doc, const Config& config, std::ostream& out) {
  out << SEPARATOR << "\n  Quellis v" << VERSION << " - Blocked IPs (cached)\n" << SEPARATOR << '\n';
  out << "  Backend: " << config.actuator.backend << '/' << config.actuator.chain << '\n';
  out << "  Total blocked: " << cached_count(doc) << '\n';
  out << "  Last updated: " << text_or(member(doc, "updated"), "unknown") << "\n\n";
  if (const auto* blocks = member(doc, "blocks"); blocks != nullptr && blocks->is_array()) {
    if (blocks->empty()) {
      out << "  No IPs currently blocked.\n";
    }
    for (const auto& entry : *blocks) {
      out << "    " << text_or(member(entry, "ip"), "?") << " (expires: "
          << text_or(member(entry, "expires"), "?") << ")\n";
    }
  }
  out << "\n  ℹ️  Run with sudo for live nftables query.\n" << SEPARATOR << '\n';
}

// One JSON document for both sources: the addresses and, where known, the seconds left.
nlohmann::json blocks_document(std::string_view source, const std::vector<std::pair<std::string, std::optional<std::int64_t>>>& blocks,
                               bool with_list) {
  nlohmann::json doc = {{"count", blocks.size()}, {"source", source}};
  if (with_list) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [ip, left] : blocks) {
      list.push_back({{"ip", ip}, {"seconds_left", left ? nlohmann::json(*left) : nlohmann::json(nullptr)}});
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
      ctx.out << blocks_document("record", blocks, args.list).dump(2) << '\n';
      return 0;
    }
    if (args.count) {
      ctx.out << cached_count(*cache) << '\n';
      return 0;
    }
    print_cached_list(*cache, config, ctx.out);
    return 0;
  }

  const Firewall firewall(ctx.runner, config.actuator.backend, config.actuator.table,
                          config.actuator.chain, DryRun::No);
  const auto listed = firewall.query_blocked_entries();
  if (!listed) {
    ctx.err << fmt::format("{} Firewall query failed: {}\n", MARK_FAIL, listed.error().message);
    return 1;
  }
  std::vector<std::string> blocked;
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> with_time;
  for (const BlockedEntry& e : *listed) {
    blocked.push_back(e.address);
    with_time.emplace_back(e.address, e.expires_in ? std::optional<std::int64_t>(e.expires_in->count()) : std::nullopt);
  }
  if (args.json) {
    ctx.out << blocks_document("firewall", with_time, args.list).dump(2) << '\n';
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
      ctx.out << "    " << ip;
      if (left) ctx.out << fmt::format(" ({}s left)", *left);
      ctx.out << '\n';
    }
    ctx.out << SEPARATOR << '\n';
  }
  return 0;
}

}  // namespace quellis::cli
