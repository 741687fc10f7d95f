#include "firewall/firewall.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>

#include "common/fd.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "firewall/listing.hpp"

namespace quellis {
namespace {

constexpr std::string_view IPTABLES = "iptables";
constexpr std::string_view IP6TABLES = "ip6tables";
// ipset refuses longer names.
constexpr std::size_t IPSET_NAME_MAX = 31;
// Elements per "add element" statement in a batch: keeps each line of the batch short.
constexpr std::size_t NFT_ELEMENTS_PER_LINE = 1000;

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The kernel timeout an element gets; none when it must outlive the kernel's maximum (the
// daemon then ends it at its recorded expiry).
std::optional<std::chrono::seconds> kernel_timeout(std::optional<std::chrono::seconds> ttl) {
  if (!ttl || *ttl > KERNEL_TIMEOUT_MAX) {
    return std::nullopt;
  }
  return std::max(*ttl, std::chrono::seconds(1));
}

std::string nft_element(const std::string& address, std::optional<std::chrono::seconds> timeout) {
  return timeout ? fmt::format("{} timeout {}s", address, timeout->count()) : address;
}

// A batch file for "nft -f" / "ipset restore -file", removed when it goes out of scope.
class BatchFile {
 public:
  static Result<BatchFile> create(const std::filesystem::path& dir, std::string_view content) {
    std::string templ = (dir / "quellis-fw-XXXXXX").string();
    UniqueFd fd(::mkostemp(templ.data(), O_CLOEXEC));
    if (!fd) {
      return fail("cannot create a firewall batch in {}: {}", dir.string(), os_error_text(errno));
    }
    BatchFile file(templ);
    if (!write_all(fd.get(), content)) {
      return fail("cannot write firewall batch {}: {}", templ, os_error_text(errno));
    }
    return file;
  }
  BatchFile(BatchFile&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}
  BatchFile& operator=(BatchFile&&) = delete;
  ~BatchFile() {
    if (!m_path.empty()) {
      ::unlink(m_path.c_str());
    }
  }
  const std::string& path() const { return m_path; }

 private:
  explicit BatchFile(std::string path) : m_path(std::move(path)) {}
  std::string m_path;
};

// Only what block_target_family accepts reaches a tool; so unblocking a text that cannot be
// a target is a caller's mistake and never a command.
bool host_bits_zero(const unsigned char* bytes, int total_bits, int prefix) {
  for (int bit = prefix; bit < total_bits; ++bit) {
    if ((bytes[bit / 8] >> (7 - bit % 8)) & 1) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<IpFamily> block_target_family(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t slash = text.find('/');
  const std::string address(text.substr(0, slash));
  unsigned char buf[16];
  std::optional<IpFamily> family;
  if (::inet_pton(AF_INET, address.c_str(), buf) == 1) {
    family = IpFamily::V4;
  } else if (::inet_pton(AF_INET6, address.c_str(), buf) == 1) {
    family = IpFamily::V6;
  } else {
    return std::nullopt;
  }
  if (slash == std::string_view::npos) {
    return family;
  }
  const std::string_view len_text = text.substr(slash + 1);
  const int max_len = *family == IpFamily::V4 ? 32 : 128;
  if (len_text.empty() || len_text.size() > 3 ||
      !std::all_of(len_text.begin(), len_text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (len_text.size() > 1 && len_text[0] == '0')) {
    return std::nullopt;
  }
  const int len = std::stoi(std::string(len_text));
  if (len > max_len || !host_bits_zero(buf, max_len, len)) {
    return std::nullopt;
  }
  return family;
}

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

std::string Firewall::set_name(IpFamily family, SetKind kind) const {
  if (backend == FirewallBackend::Nftables) {
    return chain + (family == IpFamily::V4 ? "_v4" : "_v6") +
           (kind == SetKind::Networks ? "net" : "");
  }
  const std::string suffix = family == IpFamily::V4 ? "-v4" : "-v6";
  if (chain.size() + suffix.size() <= IPSET_NAME_MAX) {
    return chain + suffix;
  }
  // Two long chain names that share their first characters must still get distinct sets.
  std::uint32_t hash = 2166136261u;
  for (const unsigned char c : chain) {
    hash = (hash ^ c) * 16777619u;
  }
  return fmt::format("{}-{:08x}{}", chain.substr(0, IPSET_NAME_MAX - suffix.size() - 9), hash,
                     suffix);
}

std::string Firewall::set_for(const std::string& address, IpFamily family) const {
  return set_name(family, address.find('/') == std::string::npos ? SetKind::Addresses
                                                                  : SetKind::Networks);
}

std::vector<std::pair<IpFamily, std::string>> Firewall::all_sets() const {
  if (backend == FirewallBackend::Iptables) {
    return {{IpFamily::V4, set_name(IpFamily::V4)}, {IpFamily::V6, set_name(IpFamily::V6)}};
  }
  return {{IpFamily::V4, set_name(IpFamily::V4)},
          {IpFamily::V4, set_name(IpFamily::V4, SetKind::Networks)},
          {IpFamily::V6, set_name(IpFamily::V6)},
          {IpFamily::V6, set_name(IpFamily::V6, SetKind::Networks)}};
}

Result<CommandOutput> Firewall::run(const std::string& program,
                                    const std::vector<std::string>& args,
                                    std::string_view label) const {
  return run_command(*m_runner, program, args, label, command_timeout);
}

Result<CommandOutput> Firewall::run_batch(const std::string& program,
                                          std::vector<std::string> args,
                                          std::string_view content,
                                          std::string_view label) const {
  QUELLIS_TRY_ASSIGN(const BatchFile file, BatchFile::create(batch_dir, content));
  args.push_back(file.path());
  return run(program, args, label);
}

// --- setup ------------------------------------------------------------------------------

Result<> Firewall::setup() const {
  const Result<> r =
      backend == FirewallBackend::Nftables ? setup_nftables() : setup_iptables();
  if (r) {
    log::firewall()->info("Firewall: {}/{}", to_string(backend), chain);
  }
  return r;
}

Result<> Firewall::setup_nftables() const {
  const auto log = log::firewall();
  const std::string nft(NFT_PROGRAM);
  log->debug("Creating nftables table {}...", table);
  // "add" leaves existing objects (and their elements) as they are: set-up is idempotent.
  std::string create = fmt::format("add table inet {0}\nadd chain inet {0} {1} {2}\n", table,
                                   chain, NFT_CHAIN_SPEC);
  for (const auto& [family, set] : all_sets()) {
    const bool networks = set.ends_with("net");
    create += fmt::format("add set inet {} {} {{ type {}; flags {}timeout; }}\n", table, set,
                          family == IpFamily::V4 ? "ipv4_addr" : "ipv6_addr",
                          networks ? "interval, " : "");
  }
  if (auto r = run_batch(nft, {"-f"}, create, "nft setup"); !r) {
    log->warn("{}", r.error().message);
  }
  auto listing = run(nft, {"-a", "list", "chain", "inet", table, chain}, "nft verify chain");
  if (!listing) {
    log->error("Firewall setup failed: chain inet {}.{} not accessible", table, chain);
    return tl::unexpected(listing.error());
  }
  const ChainState state = parse_nft_chain(listing->stdout_text);

  // One transaction: the match rules, the migrated elements, then the old rules' removal,
  // so no source is ever let through in between.
  std::string batch;
  for (const auto& [family, set] : all_sets()) {
    if (!state.has_set_rule(family, set)) {
      batch += fmt::format("add rule inet {} {} {} saddr @{} drop\n", table, chain,
                           family == IpFamily::V4 ? "ip" : "ip6", set);
    }
  }
  std::map<std::string, std::set<std::string>> moving;  // set -> elements
  std::size_t migrated = 0;
  for (const PerAddressRule& rule : state.per_address) {
    if (block_target_family(rule.address) == rule.family) {
      moving[set_for(rule.address, rule.family)].insert(rule.address);
    }
  }
  for (const auto& [set, addresses] : moving) {
    std::vector<std::string> chunk;
    const auto flush = [&, &set = set] {
      if (!chunk.empty()) {
        batch += fmt::format("add element inet {} {} {{ {} }}\n", table, set, fmt::join(chunk, ", "));
        chunk.clear();
      }
    };
    for (const auto& a : addresses) {
      chunk.push_back(a);
      if (chunk.size() == NFT_ELEMENTS_PER_LINE) {
        flush();
      }
    }
    flush();
  }
  for (const PerAddressRule& rule : state.per_address) {
    if (!rule.handle.empty() && block_target_family(rule.address) == rule.family) {
      batch += fmt::format("delete rule inet {} {} handle {}\n", table, chain, rule.handle);
      ++migrated;
    }
  }
  if (batch.empty()) {
    return {};
  }
  if (auto r = run_batch(nft, {"-f"}, batch, "nft migrate"); !r) {
    log->error("{}", r.error().message);
    return tl::unexpected(r.error());
  }
  if (migrated > 0) {
    log->info("Migrated {} per-address drop rules into the block sets", migrated);
  }
  return {};
}

Result<> Firewall::setup_iptables() const {
  const auto log = log::firewall();
  const std::string ipset(IPSET_PROGRAM);
  const std::string create = fmt::format(
      "create {} hash:net family inet timeout 0 maxelem {}\n"
      "create {} hash:net family inet6 timeout 0 maxelem {}\n",
      set_name(IpFamily::V4), IPSET_MAX_ELEMENTS, set_name(IpFamily::V6), IPSET_MAX_ELEMENTS);
  // -exist: sets that are already there (with their elements) are kept as they are.
  if (auto r = run_batch(ipset, {"restore", "-exist", "-file"}, create, "ipset setup"); !r) {
    log->warn("{}", r.error().message);
  }
  std::vector<std::string> migrated_v4;
  std::vector<std::string> migrated_v6;
  Result<> v4 = setup_iptables_family(std::string(IPTABLES), IpFamily::V4, migrated_v4);
  Result<> v6 = setup_iptables_family(std::string(IP6TABLES), IpFamily::V6, migrated_v6);
  if (const std::size_t n = migrated_v4.size() + migrated_v6.size(); n > 0) {
    log->info("Migrated {} per-address drop rules into the block sets", n);
  }
  return v4 ? v6 : v4;
}

Result<> Firewall::setup_iptables_family(const std::string& tool, IpFamily family,
                                         std::vector<std::string>& migrated) const {
  const auto log = log::firewall();
  const std::string set = set_name(family);
  // Creating a chain that exists fails harmlessly; nothing to report.
  (void)run(tool, {"-N", chain}, tool + " create chain");
  auto listing = run(tool, {"-S", chain}, tool + " list chain");
  if (!listing) {
    log->error("{}", listing.error().message);
    return tl::unexpected(listing.error());
  }
  const ChainState state = parse_iptables_chain(listing->stdout_text, chain, family);
  if (!state.has_set_rule(family, set)) {
    if (auto r = run(tool, {"-A", chain, "-m", "set", "--match-set", set, "src", "-j", "DROP"},
                     tool + " add set rule");
        !r) {
      log->error("{}", r.error().message);
      return tl::unexpected(r.error());
    }
  }
  // Inserting unconditionally would pile up one more jump at every setup.
  if (!run(tool, {"-C", "INPUT", "-j", chain}, tool + " check jump")) {
    if (auto r = run(tool, {"-I", "INPUT", "-j", chain}, tool + " insert"); !r) {
      log->warn("{}", r.error().message);
      return tl::unexpected(r.error());
    }
  }
  std::vector<const PerAddressRule*> movable;
  for (const PerAddressRule& rule : state.per_address) {
    if (block_target_family(rule.address) == family) {
      movable.push_back(&rule);
    }
  }
  if (movable.empty()) {
    return {};
  }
  // The addresses go into the set before their rules go, so nothing is let through.
  std::string adds;
  std::string deletes = "*filter\n";
  for (const PerAddressRule* rule : movable) {
    adds += fmt::format("add {} {} timeout 0\n", set, rule->address);
    deletes += fmt::format("-D {} -s {} -j DROP\n", chain, rule->address);
  }
  deletes += "COMMIT\n";
  if (auto r = run_batch(std::string(IPSET_PROGRAM), {"restore", "-exist", "-file"}, adds,
                         "ipset migrate");
      !r) {
    log->error("{}", r.error().message);
    return tl::unexpected(r.error());
  }
  if (auto r = run_batch(tool + "-restore", {"--noflush"}, deletes, tool + " migrate"); !r) {
    log->error("{}", r.error().message);
    return tl::unexpected(r.error());
  }
  for (const PerAddressRule* rule : movable) {
    migrated.push_back(rule->address);
  }
  return {};
}

// --- block / unblock ------------------------------------------------------------------

Result<> Firewall::block(const std::string& address, std::optional<std::chrono::seconds> ttl,
                         const std::vector<std::string>& replacing) const {
  const auto log = log::firewall();
  if (dry_run) {
    log->info("[DRY-RUN] Would block {}", address);
    return {};
  }
  const auto family = block_target_family(address);
  if (!family) {
    log->error("Invalid IP '{}': {}", address, "invalid IP address syntax");
    return fail("Invalid IP '{}': {}", address, "invalid IP address syntax");
  }
  const auto timeout = kernel_timeout(ttl);
  if (!replacing.empty()) {
    return replace_narrower(address, *family, timeout, replacing);
  }
  const std::string set = set_for(address, *family);
  if (backend == FirewallBackend::Nftables) {
    // "add" leaves an existing element's timeout as it was; delete and add again in the
    // same transaction re-arms it. The first add makes the delete safe when it is new.
    const std::string element = "{ " + nft_element(address, timeout) + " }";
    auto r = run(std::string(NFT_PROGRAM),
                 {"add", "element", "inet", table, set, "{ " + address + " }", ";",
                  "delete", "element", "inet", table, set, "{ " + address + " }", ";",
                  "add", "element", "inet", table, set, element},
                 "nft block");
    if (!r) {
      log->error("{}", r.error().message);
      return tl::unexpected(r.error());
    }
    log->debug("Blocked {} in nftables (inet {}.{})", address, table, chain);
    return {};
  }
  // -exist: blocking again replaces the timeout instead of failing.
  auto r = run(std::string(IPSET_PROGRAM),
               {"-exist", "add", set, address, "timeout",
                std::to_string(timeout ? timeout->count() : 0)},
               "ipset block");
  if (!r) {
    log->error("{}", r.error().message);
    return tl::unexpected(r.error());
  }
  log->debug("Blocked {} in iptables", address);
  return {};
}

Result<> Firewall::replace_narrower(const std::string& address, IpFamily family,
                                    std::optional<std::chrono::seconds> timeout,
                                    const std::vector<std::string>& replacing) const {
  const auto log = log::firewall();
  std::map<std::string, std::vector<std::string>> by_set;  // set -> narrower elements
  std::vector<std::string> replaced;
  for (const std::string& narrower : replacing) {
    if (block_target_family(narrower) == family) {
      by_set[set_for(narrower, family)].push_back(narrower);
      replaced.push_back(narrower);
    }
  }
  const std::string target_set = set_for(address, family);
  Result<CommandOutput> r;
  if (backend == FirewallBackend::Nftables) {
    // nft has no "delete if present", and adding an element and deleting it again within one
    // transaction makes nft's own overlap check still count it against the wider network.
    // So the narrower elements are first made sure to exist (a no-op for those present; one
    // the kernel timed out returns for a minute at most, should the replacement fail), and
    // a second transaction deletes them and enters the network: nothing is let through in
    // between.
    std::string present;
    std::string replace;
    for (const auto& [set, elements] : by_set) {
      std::vector<std::string> brief;
      for (const auto& e : elements) {
        brief.push_back(e + " timeout 60s");
      }
      present += fmt::format("add element inet {} {} {{ {} }}\n", table, set, fmt::join(brief, ", "));
      replace += fmt::format("delete element inet {} {} {{ {} }}\n", table, set, fmt::join(elements, ", "));
    }
    replace += fmt::format("add element inet {} {} {{ {} }}\n", table, target_set,
                           nft_element(address, timeout));
    r = run_batch(std::string(NFT_PROGRAM), {"-f"}, present, "nft block (narrower present)");
    if (r) {
      r = run_batch(std::string(NFT_PROGRAM), {"-f"}, replace, "nft block replacing narrower");
    }
  } else {
    // hash:net holds overlapping networks: the network goes in first, so the narrower
    // elements leave only once it drops their sources; -exist forgives those timed out.
    std::string batch = fmt::format("add {} {} timeout {}\n", target_set, address,
                                    timeout ? timeout->count() : 0);
    for (const auto& [set, elements] : by_set) {
      for (const auto& e : elements) {
        batch += fmt::format("del {} {}\n", set, e);
      }
    }
    r = run_batch(std::string(IPSET_PROGRAM), {"restore", "-exist", "-file"}, batch,
                  "ipset block replacing narrower");
  }
  if (!r) {
    log->error("{}", r.error().message);
    return tl::unexpected(r.error());
  }
  log->info("Blocked {}, replacing {} narrower blocks it covers: {}", address, replaced.size(),
            fmt::join(replaced, ", "));
  return {};
}

Result<CommandOutput> Firewall::run_block_batch(const std::vector<BlockRequest>& requests,
                                                std::size_t first, std::size_t last) const {
  std::string batch;
  std::map<std::string, std::vector<std::string>> by_set;  // nft: set -> elements
  for (std::size_t i = first; i < last; ++i) {
    const BlockRequest& req = requests[i];
    const auto family = *block_target_family(req.address);
    const auto timeout = kernel_timeout(req.ttl);
    if (backend == FirewallBackend::Iptables) {
      batch += fmt::format("add {} {} timeout {}\n", set_for(req.address, family), req.address,
                           timeout ? timeout->count() : 0);
    } else {
      by_set[set_for(req.address, family)].push_back(nft_element(req.address, timeout));
    }
  }
  for (const auto& [set, elements] : by_set) {
    for (std::size_t at = 0; at < elements.size(); at += NFT_ELEMENTS_PER_LINE) {
      const auto end = std::min(elements.size(), at + NFT_ELEMENTS_PER_LINE);
      batch += fmt::format("add element inet {} {} {{ {} }}\n", table, set,
                           fmt::join(elements.begin() + static_cast<std::ptrdiff_t>(at),
                                     elements.begin() + static_cast<std::ptrdiff_t>(end), ", "));
    }
  }
  return backend == FirewallBackend::Nftables
             ? run_batch(std::string(NFT_PROGRAM), {"-f"}, batch, "nft block batch")
             : run_batch(std::string(IPSET_PROGRAM), {"restore", "-exist", "-file"}, batch,
                         "ipset block batch");
}

BlockBatchReport Firewall::block_each(const std::vector<BlockRequest>& requests) const {
  const auto log = log::firewall();
  BlockBatchReport report;
  if (dry_run) {
    for (const auto& r : requests) {
      log->info("[DRY-RUN] Would block {}", r.address);
    }
    report.applied = requests.size();
    return report;
  }
  std::vector<BlockRequest> valid;
  valid.reserve(requests.size());
  for (const BlockRequest& req : requests) {
    if (block_target_family(req.address)) {
      valid.push_back(req);
    } else {
      log->error("Invalid IP '{}': {}", req.address, "invalid IP address syntax");
      report.refused.push_back({req.address, "invalid IP address syntax"});
    }
  }
  // An nft transaction is all or nothing, and "ipset restore" stops at its first bad line:
  // either way one refused element takes others with it. Halving the refused part finds
  // each refused element in a few runs and enters the rest.
  std::vector<std::pair<std::size_t, std::size_t>> pending;
  if (!valid.empty()) {
    pending.emplace_back(0, valid.size());
  }
  std::size_t runs = 0;
  std::string last_error;
  while (!pending.empty()) {
    const auto [first, last] = pending.back();
    pending.pop_back();
    if (runs == BLOCK_BATCH_MAX_RUNS) {
      for (std::size_t i = first; i < last; ++i) {
        report.unresolved.push_back({valid[i].address, last_error});
      }
      continue;
    }
    auto r = run_block_batch(valid, first, last);
    ++runs;
    if (r) {
      report.applied += last - first;
      continue;
    }
    last_error = r.error().message;
    if (last - first > 1) {
      const std::size_t mid = first + (last - first) / 2;
      pending.emplace_back(mid, last);
      pending.emplace_back(first, mid);
      continue;
    }
    log->error("Block of {} refused: {}", valid[first].address, last_error);
    report.refused.push_back({valid[first].address, last_error});
  }
  if (!report.unresolved.empty()) {
    log->error("{} blocks not entered after {} tool runs ({} ...): {}", report.unresolved.size(), runs,
               report.unresolved.front().address, last_error);
  }
  return report;
}

Result<std::size_t> Firewall::block_all(const std::vector<BlockRequest>& requests) const {
  const BlockBatchReport report = block_each(requests);
  if (report.applied == 0 && !report.unresolved.empty()) {
    return fail("{}", report.unresolved.front().message);
  }
  if (report.applied == 0 &&
      std::any_of(report.refused.begin(), report.refused.end(),
                  [](const BlockRefusal& r) { return block_target_family(r.address).has_value(); })) {
    return fail("{}", report.refused.front().message);
  }
  return report.applied;
}

bool Firewall::unblock(const std::string& address) const {
  const auto log = log::firewall();
  if (dry_run) {
    log->debug("[DRY-RUN] Would unblock {}", address);
    return true;
  }
  const auto family = block_target_family(address);
  if (!family) {
    log->error("Invalid IP '{}': {}", address, "invalid IP address syntax");
    return false;
  }
  const std::string set = set_for(address, *family);
  if (backend == FirewallBackend::Nftables) {
    // The kernel may have timed the element out already, and nft has no "delete if
    // present": adding it first (a no-op when present) makes the delete always find it.
    const std::string element = "{ " + address + " }";
    auto r = run(std::string(NFT_PROGRAM),
                 {"add", "element", "inet", table, set, element, ";",
                  "delete", "element", "inet", table, set, element},
                 "nft unblock");
    if (r) {
      log->debug("Unblocked {}", address);
      return true;
    }
    log->warn("Failed to remove rule for {}: {}", address, r.error().message);
    return false;
  }
  // -exist: deleting an element that timed out already is not an error.
  auto r = run(std::string(IPSET_PROGRAM), {"-exist", "del", set, address}, "ipset unblock");
  if (!r) {
    log->warn("Failed to remove rule for {}: {}", address, r.error().message);
    return false;
  }
  log->debug("Unblocked {}", address);
  return true;
}

bool Firewall::unblock_all(const std::vector<std::string>& addresses) const {
  const auto log = log::firewall();
  if (dry_run) {
    for (const auto& a : addresses) {
      log->debug("[DRY-RUN] Would unblock {}", a);
    }
    return true;
  }
  std::string batch;
  std::map<std::string, std::vector<std::string>> by_set;
  for (const auto& address : addresses) {
    const auto family = block_target_family(address);
    if (!family) {
      log->error("Invalid IP '{}': {}", address, "invalid IP address syntax");
      continue;
    }
    if (backend == FirewallBackend::Iptables) {
      batch += fmt::format("del {} {}\n", set_for(address, *family), address);
    } else {
      by_set[set_for(address, *family)].push_back(address);
    }
  }
  for (const auto& [set, elements] : by_set) {
    for (std::size_t at = 0; at < elements.size(); at += NFT_ELEMENTS_PER_LINE) {
      const auto first = elements.begin() + static_cast<std::ptrdiff_t>(at);
      const auto last = elements.begin() +
                        static_cast<std::ptrdiff_t>(std::min(elements.size(), at + NFT_ELEMENTS_PER_LINE));
      // As in unblock: present or timed out already, the add makes the delete succeed.
      const std::string list = fmt::format("{}", fmt::join(first, last, ", "));
      batch += fmt::format("add element inet {0} {1} {{ {2} }}\ndelete element inet {0} {1} {{ {2} }}\n",
                           table, set, list);
    }
  }
  if (batch.empty()) {
    return true;
  }
  auto r = backend == FirewallBackend::Nftables
               ? run_batch(std::string(NFT_PROGRAM), {"-f"}, batch, "nft unblock batch")
               : run_batch(std::string(IPSET_PROGRAM), {"restore", "-exist", "-file"}, batch,
                           "ipset unblock batch");
  if (!r) {
    log->warn("Failed to remove {} blocks: {}", addresses.size(), r.error().message);
    return false;
  }
  return true;
}

// --- listing and checks -----------------------------------------------------------------

std::vector<BlockedEntry> Firewall::list_blocked_entries() const {
  const auto log = log::firewall();
  std::vector<BlockedEntry> out;
  for (const auto& [family, set] : all_sets()) {
    if (backend == FirewallBackend::Nftables) {
      auto r = run(std::string(NFT_PROGRAM), {"-j", "list", "set", "inet", table, set},
                   "nft list blocked");
      if (!r) {
        if (contains(r.error().message, "Operation not permitted")) {
          log->warn("Insufficient privileges to read nftables. Run with sudo or as root.");
        } else {
          log->error("{}", r.error().message);
        }
        return out;
      }
      auto entries = parse_nft_set_json(r->stdout_text);
      if (!entries) {
        log->error("{}", entries.error().message);
        return out;
      }
      out.insert(out.end(), entries->begin(), entries->end());
      continue;
    }
    auto r = run(std::string(IPSET_PROGRAM), {"save", set}, "ipset list blocked");
    if (!r) {
      log->error("{}", r.error().message);
      return out;
    }
    auto entries = parse_ipset_save(r->stdout_text, set);
    out.insert(out.end(), entries.begin(), entries.end());
  }
  return out;
}

std::vector<std::string> Firewall::list_blocked() const {
  std::vector<std::string> out;
  for (auto& e : list_blocked_entries()) {
    out.push_back(std::move(e.address));
  }
  return out;
}

Result<> Firewall::health_check() const {
  if (backend == FirewallBackend::Nftables) {
    // Any listing of rules or tables makes nft read every set element first (seconds at
    // 100,000 blocks); the chain list is cheap and proves the tool can read the ruleset.
    // That the chain and its rules are in place is what setup() reports.
    QUELLIS_TRY(run(std::string(NFT_PROGRAM), {"list", "chains", "inet"}, "nft health check"));
    return {};
  }
  QUELLIS_TRY(run(std::string(IPTABLES), {"-L", chain}, "iptables health check"));
  QUELLIS_TRY(run(std::string(IPSET_PROGRAM), {"list", "-n", set_name(IpFamily::V4)},
                  "ipset health check"));
  return {};
}

bool Firewall::layout_intact() const {
  if (dry_run) {
    return true;
  }
  if (backend == FirewallBackend::Nftables) {
    // Listing the chain's rules makes nft read every set they name, elements included:
    // seconds at 100,000 blocks, every minute. The chain list is cheap, and a reset of the
    // host's firewall (flush ruleset, a reloaded configuration) takes the chain with it.
    auto r = run(std::string(NFT_PROGRAM), {"list", "chains", "inet"}, "nft layout check");
    return r && nft_chain_listed(r->stdout_text, table, chain);
  }
  for (const auto& [tool, family] :
       {std::pair{std::string(IPTABLES), IpFamily::V4}, std::pair{std::string(IP6TABLES), IpFamily::V6}}) {
    if (!run(tool, {"-C", "INPUT", "-j", chain}, tool + " check jump") ||
        !run(tool, {"-C", chain, "-m", "set", "--match-set", set_name(family), "src", "-j", "DROP"},
             tool + " check set rule")) {
      return false;
    }
  }
  return true;
}

}  // namespace quellis
