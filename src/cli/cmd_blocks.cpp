// `blocks --list|--count`: the daemon's cached block list for unprivileged users, the
// firewall's own listing for root.
#include <nlohmann/json.hpp>

#include "cli/handlers.hpp"
#include "common/fs.hpp"
#include "common/report.hpp"
#include "config/config.hpp"
#include "firewall/firewall.hpp"

namespace quellis::cli {
namespace {

constexpr std::string_view CACHE_WARNING =
    "⚠️  Warning: State file not available. Run with sudo for live nftables query.\n";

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

}  // namespace

Result<int> cmd_blocks(const BlocksArgs& args, CommandContext& ctx) {
  QUELLIS_TRY_ASSIGN(const Config config, load_config(config_path(args.config, ctx.root), ctx.root));

  if (!ctx.is_root) {
    const auto cache = read_cache(ctx.root);
    if (cache && args.count) {
      ctx.out << cached_count(*cache) << '\n';
      return 0;
    }
    if (cache && args.list) {
      print_cached_list(*cache, config, ctx.out);
      return 0;
    }
    ctx.err << CACHE_WARNING;
  }

  const Firewall firewall(ctx.runner, config.actuator.backend, config.actuator.table,
                          config.actuator.chain, DryRun::No);
  const auto blocked = firewall.list_blocked();
  if (args.count) {
    ctx.out << blocked.size() << '\n';
  } else if (args.list) {
    ctx.out << SEPARATOR << "\n  Quellis v" << VERSION << " - Blocked IPs\n" << SEPARATOR << '\n';
    ctx.out << "  Backend: " << config.actuator.backend << '/' << config.actuator.chain << '\n';
    ctx.out << "  Total blocked: " << blocked.size() << "\n\n";
    if (blocked.empty()) {
      ctx.out << "  No IPs currently blocked.\n";
    }
    for (const auto& ip : blocked) {
      ctx.out << "    " << ip << '\n';
    }
    ctx.out << SEPARATOR << '\n';
  } else {
    ctx.out << "Usage: quellis blocks --list|--count\n";
  }
  return 0;
}

}  // namespace quellis::cli
