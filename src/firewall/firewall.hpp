#pragma once
// The firewall actuator: drops source addresses through the host's own tools, run as child
// processes; it never talks to the kernel itself. Blocked sources live as elements of
// kernel sets matched by fixed drop rules in the chain, so the cost per packet does not
// grow with the number of blocks.
//   nftables: hash sets "{chain}_v4" / "{chain}_v6" (flags timeout) for addresses, and
//             interval sets "{chain}_v4net" / "{chain}_v6net" (flags interval, timeout) for
//             networks, each with one "ip|ip6 saddr @SET drop" rule. Addresses stay out of
//             the interval sets because nft reads a whole interval set back into memory for
//             every change to it: at 100,000 elements one block took seconds instead of ms.
//   iptables: one ipset hash:net set per family with timeout support (addresses and
//             networks alike), one "-m set --match-set SET src -j DROP" rule per family.
// A block carries its remaining lifetime as the element's kernel timeout, so it ends even
// while the daemon is down. The kernel sets are the record of what is blocked; list_blocked
// reads them back.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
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

enum class IpFamily { V4, V6 };

/// Which set of a family holds a target: plain addresses, or networks ("addr/len").
enum class SetKind { Addresses, Networks };

/// The family of a block target: a plain address, or a network "addr/len" whose host bits
/// are zero (IPv6 sources may be blocked by prefix). Standard textual forms only: no white
/// space, zone suffix or brackets. nullopt when the text is neither.
std::optional<IpFamily> block_target_family(std::string_view text);

/// nft is always run by this absolute path; iptables, ip6tables and ipset through PATH.
inline constexpr std::string_view NFT_PROGRAM = "/usr/sbin/nft";
inline constexpr std::string_view IPSET_PROGRAM = "ipset";

/// The chain definition handed to nft as one argument.
inline constexpr std::string_view NFT_CHAIN_SPEC =
    "{ type filter hook input priority -100; policy accept; }";

/// Room for every address an internet-facing host collects; ipset's default is 65536.
inline constexpr std::uint32_t IPSET_MAX_ELEMENTS = 4'194'304;

/// The longest kernel timeout given to an element. ipset refuses more than 2147483 s
/// (nft somewhat more); a longer block is entered without a kernel timeout and ended by the
/// daemon's own expiry (kept in blocks.json across restarts), so it never ends early.
inline constexpr std::chrono::seconds KERNEL_TIMEOUT_MAX{2'147'483};

/// A hung tool must not freeze the daemon: after this the child is killed and reaped and
/// the call fails like any other failed command.
inline constexpr std::chrono::milliseconds FIREWALL_COMMAND_TIMEOUT{30'000};

/// One element read back from a kernel set.
struct BlockedEntry {
  std::string address;
  /// Remaining kernel timeout; none when the element never times out.
  std::optional<std::chrono::seconds> expires_in;
  bool operator==(const BlockedEntry&) const = default;
};

/// One element to enter: `ttl` none means permanent.
struct BlockRequest {
  std::string address;
  std::optional<std::chrono::seconds> ttl;
};

/// An element the kernel (or the syntax check) would not take, with the reason.
struct BlockRefusal {
  std::string address;
  std::string message;
  bool operator==(const BlockRefusal&) const = default;
};

/// What became of a batch of blocks: how many the kernel took, each element it refused on
/// its own, and the elements of parts still refused whole when the run budget was spent
/// (not known to be at fault themselves).
struct BlockBatchReport {
  std::size_t applied = 0;
  std::vector<BlockRefusal> refused;
  std::vector<BlockRefusal> unresolved;
};

/// A batch the tool refuses is split in halves and each half tried again, so that one bad
/// element costs about two runs per halving instead of voiding the rest. Past this many
/// runs (a tool that refuses everything) the remaining parts are left unresolved.
inline constexpr std::size_t BLOCK_BATCH_MAX_RUNS = 64;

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
  /// Where batches for "nft -f" and "ipset restore -file" are written (mode 0600, unique
  /// name, removed after the run): the runner gives children no standard input.
  std::filesystem::path batch_dir = "/tmp";

  /// Prepares chain, sets and match rules (iptables: in both iptables and ip6tables, with
  /// the INPUT jump) and migrates per-address drop rules of the earlier one-rule-per-address
  /// layout into the sets, logging how many. Idempotent; runs in dry-run mode too.
  /// Problems are logged; the result says whether the layout is in place afterwards.
  Result<> setup() const;

  /// Enters `address` (an address or network, see block_target_family) with a kernel
  /// timeout of `ttl` (none: permanent); blocking it again re-arms the timeout. Dry run
  /// only logs and succeeds. An invalid target or a failing tool is logged at ERROR and
  /// returned with the tool's message.
  ///
  /// `replacing` names narrower elements that `address` covers (after the IPv6 prefix length
  /// was shortened): they leave their sets in the same transaction that enters `address`,
  /// since an nft interval set refuses a network overlapping one it holds. Those already
  /// gone from the kernel (timed out) are no obstacle.
  Result<> block(const std::string& address,
                 std::optional<std::chrono::seconds> ttl = std::nullopt,
                 const std::vector<std::string>& replacing = {}) const;

  /// Enters many elements in batches (re-applying a table after the firewall was reset).
  /// A refused batch is split so that each refusal stays with its own element (see
  /// BLOCK_BATCH_MAX_RUNS); every refusal, and every invalid target, is logged at ERROR
  /// naming the element and listed in the report.
  BlockBatchReport block_each(const std::vector<BlockRequest>& requests) const;

  /// block_each as a count: how many the kernel took; an error only when valid requests
  /// were refused and the kernel took none.
  Result<std::size_t> block_all(const std::vector<BlockRequest>& requests) const;

  /// Removes `address` from its set. True also when it was not there (expired in the
  /// kernel, or never blocked); false when the tool failed otherwise or the text is invalid.
  bool unblock(const std::string& address) const;

  /// unblock for many targets in one batch (expiring thousands at once must not stall the
  /// daemon for a tool run each). Invalid targets are logged and skipped. False when the
  /// batch failed.
  bool unblock_all(const std::vector<std::string>& addresses) const;

  /// The elements of both sets with their remaining kernel timeouts (IPv4 set first). A
  /// failing listing is logged and yields what was read before it.
  std::vector<BlockedEntry> list_blocked_entries() const;
  /// The addresses of list_blocked_entries, as the tool printed them.
  std::vector<std::string> list_blocked() const;

  /// Whether the tools can read the firewall: success, or the error text of the first
  /// failing check command. The layout itself is setup()'s to report.
  Result<> health_check() const;

  /// Whether the chain, its match rules and (iptables) the INPUT jumps are all present:
  /// the firewall may have been reset under the daemon. Runs no command in dry-run mode.
  bool layout_intact() const;

  /// The name of the set holding targets of `family` and `kind`: "{chain}_v4",
  /// "{chain}_v4net", ... with nftables; "{chain}-v4" for both kinds with ipset (names
  /// shortened to fit its 31-character limit).
  std::string set_name(IpFamily family, SetKind kind = SetKind::Addresses) const;
  /// The set that holds `address` (a valid target of `family`).
  std::string set_for(const std::string& address, IpFamily family) const;

  CommandRunner& runner() const { return *m_runner; }

 private:
  Result<CommandOutput> run(const std::string& program, const std::vector<std::string>& args,
                            std::string_view label) const;
  Result<CommandOutput> run_batch(const std::string& program, std::vector<std::string> args,
                                  std::string_view content, std::string_view label) const;
  /// One run of the tool entering every request of [first, last).
  Result<CommandOutput> run_block_batch(const std::vector<BlockRequest>& requests,
                                        std::size_t first, std::size_t last) const;
  Result<> replace_narrower(const std::string& address, IpFamily family,
                            std::optional<std::chrono::seconds> timeout,
                            const std::vector<std::string>& replacing) const;
  /// Every (family, set) the chain matches, in listing order.
  std::vector<std::pair<IpFamily, std::string>> all_sets() const;
  Result<> setup_nftables() const;
  Result<> setup_iptables() const;
  Result<> setup_iptables_family(const std::string& tool, IpFamily family,
                                 std::vector<std::string>& migrated) const;

  CommandRunner* m_runner;
};

}  // namespace quellis
