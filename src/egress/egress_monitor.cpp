/*
 * Judges discovered outbound connections against the deny list, the allow list and the learned
 * baseline, and keeps the resulting alerts in a bounded list guarded by a mutex. check_connections
 * and learn_snapshot both run discovery with the monitor's socket-owner cache, then pass the
 * connections to judge_connections or learn_connections. learn_connections extends the in-memory
 * baseline and rewrites the baseline file under the root in one atomic step. load_egress_monitor
 * reads the kernel's port floor and network namespace, then the policy and baseline files. A file
 * that is missing, unreadable or not valid UTF-8 gives the built-in policy or an empty baseline.
 */
#include "egress/egress_monitor.hpp"

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/time_text.hpp"
#include "egress/proc_text.hpp"

namespace quellis {

std::string egress_violation_message(const EgressAlert& alert) {
  return fmt::format("EGRESS VIOLATION: {} -> {}:{}", alert.process, alert.remote_ip,
                     alert.remote_port);
}

nlohmann::json egress_audit_record(const EgressAlert& alert) {
  return {{"type", "egress_alert"},
          {"severity", alert.severity},
          {"process", alert.process},
          {"remote_ip", alert.remote_ip},
          {"remote_port", alert.remote_port},
          {"reason", alert.reason}};
}

EgressMonitor::EgressMonitor(Root root, DiscoverySettings settings, NameSet deny, NameSet allow,
                             EgressBaseline baseline)
    : m_root(std::move(root)),
      m_settings(std::move(settings)),
      m_deny(std::move(deny)),
      m_allow(std::move(allow)),
      m_baseline(std::move(baseline)) {}

std::vector<EgressAlert> EgressMonitor::check_connections(TimePoint now) {
  // Passing the owner cache lets discovery confirm sockets whose owners it found in the previous
  // check instead of searching every process again.
  return judge_connections(discover_connections(m_root, m_settings, m_owners), now);
}

std::vector<EgressAlert> EgressMonitor::judge_connections(const std::vector<Connection>& connections,
                                                          TimePoint now) {
  std::vector<EgressAlert> found;
  // Formatted lazily inside the lambda, so a pass without alerts never formats a time, and every
  // alert of one pass carries the same text.
  std::string timestamp;
  const auto alert = [&](const Connection& c, std::string_view type, std::string_view severity,
                         std::string_view reason) {
    if (timestamp.empty()) timestamp = format_rfc3339_utc(now);
    // The loop calls this lambda only after it has skipped connections without a process, so the
    // dereference always has a value.
    found.push_back({std::string(type), std::string(severity), *c.process, c.remote_ip,
                     c.protocol, std::string(reason), timestamp, c.container, c.remote_port});
  };
  for (const Connection& c : connections) {
    // Ownerless connections cannot be judged by name. A program on both lists is therefore never
    // alerted on.
    if (!c.process || m_allow.contains(*c.process)) {
      continue;  // the allow list wins over the deny list
    }
    if (m_deny.contains(*c.process)) {
      alert(c, EGRESS_VIOLATION, "critical", "Process in deny list opened external connection");
      continue;
    }
    // A program without a learned baseline is not judged; an empty one allows nothing.
    if (const auto it = m_baseline.find(*c.process);
        it != m_baseline.end() && !it->second.contains(c.remote_ip)) {
      alert(c, EGRESS_ANOMALY, "warning", "Process connected to IP not in baseline");
    }
  }
  // The mutex is taken only when this pass has something to add.
  if (!found.empty()) {
    const std::lock_guard lock(m_alerts_mutex);
    m_alerts.insert(m_alerts.end(), found.begin(), found.end());
    // Example: 990 kept plus 20 new gives 1010, so the first 10 (oldest) are erased, leaving the
    // newest 1000; the returned list still holds all of this pass's alerts.
    if (m_alerts.size() > MAX_EGRESS_ALERTS) {
      m_alerts.erase(m_alerts.begin(),
                     m_alerts.begin() + static_cast<std::ptrdiff_t>(m_alerts.size() - MAX_EGRESS_ALERTS));
    }
  }
  return found;
}

std::vector<EgressAlert> EgressMonitor::recent_alerts() const {
  const std::lock_guard lock(m_alerts_mutex);
  // The copy is made under the lock, so callers get a consistent list while another thread
  // appends.
  return m_alerts;
}

nlohmann::json EgressMonitor::egress_status() const {
  // Counts each program's addresses separately; an address learned under two programs counts
  // twice.
  std::size_t destinations = 0;
  for (const auto& [program, addresses] : m_baseline) {
    destinations += addresses.size();
  }
  std::size_t alerts = 0;
  {
    const std::lock_guard lock(m_alerts_mutex);
    alerts = m_alerts.size();
  }
  return {{"deny_list", m_deny},
          {"allow_list", m_allow},
          {"baseline_processes", m_baseline.size()},
          {"baseline_destinations", destinations},
          {"recent_alerts", alerts},
          {"ephemeral_port_min", m_settings.ephemeral_port_min},
          {"container_support", m_settings.container_support},
          {"udp_monitoring", m_settings.udp_monitoring}};
}

tl::expected<void, BaselineWriteError> EgressMonitor::learn_snapshot() {
  // Discovery has just found each socket's owner; looking it up once more would only
  // repeat the walk of every process's descriptors.
  return learn_connections(discover_connections(m_root, m_settings, m_owners));
}

tl::expected<void, BaselineWriteError> EgressMonitor::learn_connections(
    const std::vector<Connection>& connections) {
  for (const Connection& c : connections) {
    // Denied programs are learned too: the deny check comes first when judging anyway.
    if (!c.process || m_allow.contains(*c.process)) {
      continue;
    }
    // The in-memory baseline is extended before the save, so these destinations stay learned for
    // judging even when the write below fails.
    m_baseline[*c.process].insert(c.remote_ip);
  }
  const std::filesystem::path path = m_root.resolve(EGRESS_BASELINE_PATH);
  // The directory error is discarded; only the write's result decides what this method returns.
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  // Atomic: a half-written file would read as malformed and silently empty the baseline
  // at the next start.
  auto written = write_file_atomic_steps(path, serialize_egress_baseline(m_baseline) + "\n");
  if (!written) {
    // The errno from the failed write step is turned into the system's text for the caller.
    return tl::unexpected(BaselineWriteError{path, os_error_text(written.error().errnum)});
  }
  return {};
}

EgressMonitor load_egress_monitor(const Root& root) {
  DiscoverySettings settings;
  // Kernel values come first; the policy file then decides only the two switches, leaving these
  // untouched.
  settings.host_netns = read_host_netns(root);
  settings.ephemeral_port_min = read_ephemeral_port_min(root);
  const auto policy_text = egress_detail::read_text(root.resolve(EGRESS_POLICY_PATH));
  EgressPolicy policy = policy_text ? parse_egress_policy(*policy_text) : builtin_egress_policy();
  settings.container_support = policy.container_support;
  settings.udp_monitoring = policy.udp_monitoring;
  const auto baseline_text = egress_detail::read_text(root.resolve(EGRESS_BASELINE_PATH));
  // A malformed baseline file parses to an empty baseline rather than stopping startup.
  EgressBaseline baseline = baseline_text ? parse_egress_baseline(*baseline_text) : EgressBaseline{};
  return EgressMonitor(root, std::move(settings), std::move(policy.deny), std::move(policy.allow),
                       std::move(baseline));
}

}  // namespace quellis
