#pragma once
// The firewall actuator: drops source addresses through the host's own tools (nft, or
// iptables and ip6tables), run as child processes; it never talks to the kernel itself.
// The firewall is the only record of what is blocked; list_blocked reads it back.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/command_runner.hpp"
#include "common/error.hpp"

namespace quellis {

enum class FirewallBackend { Nftables, Iptables };

/// "Nftables" or "Iptables", as log lines show the back end.
std::string_view to_string(FirewallBackend backend);

/// Exactly "nftables" selects nft; every other text (other case, empty) selects iptables.
FirewallBackend parse_firewall_backend(std::string_view name);

/// Whether block and unblock act or only log what they would do.
enum class DryRun { No, Yes };

/// nft is always run by this absolute path; iptables and ip6tables are found through PATH.
inline constexpr std::string_view NFT_PROGRAM = "/usr/sbin/nft";

/// The chain definition handed to "nft add chain" as one argument.
inline constexpr std::string_view NFT_CHAIN_SPEC =
    "{ type filter hook input priority -100; policy accept; }";

/// A hung tool must not freeze the daemon: after this the child is killed and reaped and
/// the call fails like any other failed command.
inline constexpr std::chrono::milliseconds FIREWALL_COMMAND_TIMEOUT{30'000};

/// The actuator's configuration plus the runner it drives the tools through. Operations
/// never change these fields; they may be called in any order and any number of times.
class Firewall {
 public:
  /// `backend_name` is read with parse_firewall_backend. `runner` must outlive the value.
  Firewall(CommandRunner& runner, std::string_view backend_name, std::string table,
           std::string chain, DryRun dry_run);

  std::string table;
  std::string chain;
  FirewallBackend backend;
  bool dry_run;
  /// Bound on every tool run; tests shorten it.
  std::chrono::milliseconds command_timeout = FIREWALL_COMMAND_TIMEOUT;

  /// Prepares the table and chain (nftables) or the chain and its INPUT jump in both
  /// iptables and ip6tables; runs in dry-run mode too. Problems are logged, never returned.
  void setup() const;

  /// Adds one drop rule for `address` (a plain IPv4 or IPv6 address). Invalid addresses
  /// are logged and never reach a tool; dry run only logs. Problems are logged.
  void block(const std::string& address) const;

  /// Removes every drop rule of `address`. Returns false when the rules could not be found
  /// (nftables listing failed) or, with iptables, when a deletion failed for any reason
  /// other than "no such rule left"; true otherwise, also when nothing matched.
  bool unblock(const std::string& address) const;

  /// The source texts the chain drops, in the tools' order, duplicates kept (with iptables
  /// the IPv4 table, then the IPv6 table). A table whose listing fails contributes nothing.
  std::vector<std::string> list_blocked() const;

  /// Success, or the error text of the first failing check command.
  Result<> health_check() const;

  CommandRunner& runner() const { return *m_runner; }

 private:
  Result<CommandOutput> run(const std::string& program, const std::vector<std::string>& args,
                            std::string_view label) const;
  void setup_nftables() const;
  void setup_iptables_family(const std::string& tool) const;
  bool unblock_nftables(const std::string& address) const;
  bool unblock_iptables(const std::string& address) const;

  CommandRunner* m_runner;
};

}  // namespace quellis
