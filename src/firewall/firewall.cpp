#include "firewall/firewall.hpp"

#include <arpa/inet.h>

#include <optional>

#include "common/log.hpp"
#include "firewall/listing.hpp"

namespace quellis {
namespace {

constexpr std::string_view IPTABLES = "iptables";
constexpr std::string_view IP6TABLES = "ip6tables";

// Deleting rule after rule must end even if the tool kept answering success (a runner
// that always succeeds, or rules re-added as fast as they go).
constexpr int MAX_DELETIONS_PER_UNBLOCK = 4096;

enum class IpFamily { V4, V6 };

// Standard textual forms only: no white space, prefix length, zone suffix or brackets.
std::optional<IpFamily> ip_family(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string s(text);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) {
    return IpFamily::V4;
  }
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    return IpFamily::V6;
  }
  return std::nullopt;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// iptables exits with 1 for "other errors, including no matching rule"; only the texts
// it prints for a missing rule or chain mean that nothing of the address is left.
bool no_rule_left(const Error& error) {
  return contains(error.message, "exit=exit status: 1,") &&
         (contains(error.message, "does a matching rule exist") ||
          contains(error.message, "No chain/target/match by that name"));
}

}  // namespace

std::string_view to_string(FirewallBackend backend) {
  return backend == FirewallBackend::Nftables ? "Nftables" : "Iptables";
}

FirewallBackend parse_firewall_backend(std::string_view name) {
  return name == "nftables" ? FirewallBackend::Nftables : FirewallBackend::Iptables;
}

Firewall::Firewall(CommandRunner& runner, std::string_view backend_name, std::string table_name,
                   std::string chain_name, DryRun dry)
    : table(std::move(table_name)),
      chain(std::move(chain_name)),
      backend(parse_firewall_backend(backend_name)),
      dry_run(dry == DryRun::Yes),
      m_runner(&runner) {}

Result<CommandOutput> Firewall::run(const std::string& program,
                                    const std::vector<std::string>& args,
                                    std::string_view label) const {
  return run_command(*m_runner, program, args, label, command_timeout);
}

void Firewall::setup() const {
  if (backend == FirewallBackend::Nftables) {
    setup_nftables();
    return;
  }
  setup_iptables_family(std::string(IPTABLES));
  // Without its own chain and jump every IPv6 block would fail.
  setup_iptables_family(std::string(IP6TABLES));
  log::firewall()->info("Firewall: {}/{}", to_string(backend), chain);
}

void Firewall::setup_nftables() const {
  const auto log = log::firewall();
  const std::string nft(NFT_PROGRAM);
  log->debug("Creating nftables table {}...", table);
  if (auto r = run(nft, {"add", "table", "inet", table}, "nft add table");
      !r && !contains(r.error().message, "File exists")) {
    log->warn("{}", r.error().message);
  }
  if (auto r = run(nft, {"add", "chain", "inet", table, chain, std::string(NFT_CHAIN_SPEC)},
                   "nft add chain");
      !r && !contains(r.error().message, "File exists")) {
    log->warn("{}", r.error().message);
  }
  if (!run(nft, {"list", "chain", "inet", table, chain}, "nft verify chain")) {
    log->error("Firewall setup failed: chain inet {}.{} not accessible", table, chain);
    return;
  }
  log->info("Firewall: {}/{}", to_string(backend), chain);
}

void Firewall::setup_iptables_family(const std::string& tool) const {
  // Creating a chain that exists fails harmlessly; nothing to report.
  (void)run(tool, {"-N", chain}, tool + " create chain");
  // Inserting unconditionally would pile up one more jump at every setup.
  if (run(tool, {"-C", "INPUT", "-j", chain}, tool + " check jump")) {
    return;
  }
  if (auto r = run(tool, {"-I", "INPUT", "-j", chain}, tool + " insert"); !r) {
    log::firewall()->warn("{}", r.error().message);
  }
}

void Firewall::block(const std::string& address) const {
  const auto log = log::firewall();
  if (dry_run) {
    log->info("[DRY-RUN] Would block {}", address);
    return;
  }
  const auto family = ip_family(address);
  if (!family) {
    log->error("Invalid IP '{}': {}", address, "invalid IP address syntax");
    return;
  }
  if (backend == FirewallBackend::Nftables) {
    const std::string fam = *family == IpFamily::V4 ? "ip" : "ip6";
    auto r = run(std::string(NFT_PROGRAM), {"add", "rule", "inet", table, chain, fam, "saddr", address, "drop"},
                 "nft block");
    if (r) {
      log->debug("Blocked {} in nftables (inet {}.{})", address, table, chain);
    } else {
      log->error("{}", r.error().message);
    }
    return;
  }
  const std::string tool(*family == IpFamily::V4 ? IPTABLES : IP6TABLES);
  auto r = run(tool, {"-A", chain, "-s", address, "-j", "DROP"}, "iptables block");
  if (r) {
    log->debug("Blocked {} in iptables", address);
  } else {
    log->error("{}", r.error().message);
  }
}

bool Firewall::unblock(const std::string& address) const {
  if (dry_run) {
    log::firewall()->debug("[DRY-RUN] Would unblock {}", address);
    return true;
  }
  return backend == FirewallBackend::Nftables ? unblock_nftables(address)
                                              : unblock_iptables(address);
}

bool Firewall::unblock_nftables(const std::string& address) const {
  const auto log = log::firewall();
  const std::string nft(NFT_PROGRAM);
  auto listing = run(nft, {"-a", "list", "chain", "inet", table, chain}, "nft list for unblock");
  if (!listing) {
    log->error("{}", listing.error().message);
    return false;
  }
  // Handles are looked up afresh every time: they change when rules are re-added.
  for (const auto& handle : parse_nft_handles(listing->stdout_text, address)) {
    auto r = run(nft, {"delete", "rule", "inet", table, chain, "handle", handle}, "nft delete rule");
    if (r) {
      log->debug("Unblocked {} (handle {})", address, handle);
    } else {
      log->warn("Failed to remove rule for {}: {}", address, r.error().message);
    }
  }
  return true;
}

bool Firewall::unblock_iptables(const std::string& address) const {
  const auto log = log::firewall();
  // The address picks the table block() used; a listed network such as 10.0.0.0/8 (a rule
  // adopted from the chain) is not an address but still names its family by its colons.
  const auto family = ip_family(address);
  const bool v6 = family ? *family == IpFamily::V6 : contains(address, ":");
  const std::string tool(v6 ? IP6TABLES : IPTABLES);
  // block() appends one rule per call, so delete until the tool says none is left.
  for (int i = 0; i < MAX_DELETIONS_PER_UNBLOCK; ++i) {
    auto r = run(tool, {"-D", chain, "-s", address, "-j", "DROP"}, tool + " unblock");
    if (r) {
      log->debug("Unblocked {} ({} rule deleted)", address, tool);
      continue;
    }
    if (no_rule_left(r.error())) {
      return true;
    }
    log->warn("Failed to remove rule for {}: {}", address, r.error().message);
    return false;
  }
  log->warn("Failed to remove rule for {}: still present after {} deletions", address,
            MAX_DELETIONS_PER_UNBLOCK);
  return false;
}

std::vector<std::string> Firewall::list_blocked() const {
  const auto log = log::firewall();
  if (backend == FirewallBackend::Nftables) {
    auto r = run(std::string(NFT_PROGRAM), {"-a", "list", "chain", "inet", table, chain},
                 "nft list blocked");
    if (!r) {
      if (contains(r.error().message, "Operation not permitted")) {
        log->warn("Insufficient privileges to read nftables. Run with sudo or as root.");
      } else {
        log->error("{}", r.error().message);
      }
      return {};
    }
    return parse_nft_blocked(r->stdout_text);
  }
  std::vector<std::string> out;
  for (const std::string_view tool : {IPTABLES, IP6TABLES}) {
    const std::string program(tool);
    auto r = run(program, {"-L", chain, "-n"}, program + " list");
    if (!r) {
      log->error("{}", r.error().message);
      continue;
    }
    auto entries = parse_iptables_blocked(r->stdout_text);
    out.insert(out.end(), entries.begin(), entries.end());
  }
  return out;
}

Result<> Firewall::health_check() const {
  if (backend == FirewallBackend::Nftables) {
    const std::string nft(NFT_PROGRAM);
    QUELLIS_TRY(run(nft, {"list", "tables"}, "nft health check"));
    QUELLIS_TRY(run(nft, {"list", "chain", "inet", table, chain}, "nft chain check"));
    return {};
  }
  QUELLIS_TRY(run(std::string(IPTABLES), {"-L", chain}, "iptables health check"));
  return {};
}

}  // namespace quellis
