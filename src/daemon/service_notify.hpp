#pragma once
// The service manager's view of the daemon: readiness once start-up is done, a one-line
// status, and watchdog pings that prove the main loop still completes its passes. Under
// systemd (NOTIFY_SOCKET set) they go through sd_notify; elsewhere there is no notifier and
// nothing is sent.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/monotonic_clock.hpp"

namespace quellis {

class Daemon;

/// Where notifications go. One implementation talks to systemd; tests record.
class ServiceNotifier {
 public:
  virtual ~ServiceNotifier() = default;
  /// Sends one notification of newline-separated assignments ("READY=1\nSTATUS=...").
  /// Returns false when it could not be delivered; the daemon goes on either way.
  virtual bool notify(std::string_view assignments) = 0;
  /// The watchdog period the manager enforces for this process; nullopt: no watchdog.
  virtual std::optional<std::chrono::microseconds> watchdog_period() const = 0;
};

/// The systemd notifier when NOTIFY_SOCKET is set, else nullptr. Its watchdog period comes
/// from WATCHDOG_USEC, and only when WATCHDOG_PID is unset or names this process (a child
/// that inherited the variables must not ping for its parent).
std::unique_ptr<ServiceNotifier> service_notifier_from_environment();

/// What the daemon tells its notifier and when: READY=1 with the status once, a STATUS=
/// line whenever the text changes, WATCHDOG=1 at most every half watchdog period, and only
/// when a pass has completed. Without a notifier every call does nothing.
class ServiceLink {
 public:
  explicit ServiceLink(std::shared_ptr<ServiceNotifier> notifier = nullptr);

  bool active() const { return m_notifier != nullptr; }
  /// Start-up is done: READY=1 and the status; the watchdog counts from `now`.
  void ready(std::string status, MonoTime now);
  /// A main-loop pass completed at `now` with the daemon in `status`.
  void pass_completed(std::string_view status, MonoTime now);
  /// The daemon is shutting down: STOPPING=1, so the manager does not take the silence
  /// that follows for a hang.
  void stopping();

 private:
  std::shared_ptr<ServiceNotifier> m_notifier;
  std::optional<std::chrono::microseconds> m_ping_every;
  std::optional<MonoTime> m_last_ping;
  std::string m_status;
};

/// The status line the manager shows: "{mode} mode, {n} rules, {n} blocks".
std::string service_status(const Daemon& daemon);

/// The main loop's one call per completed pass (nothing without a notifier).
void service_pass_completed(Daemon& daemon);

}  // namespace quellis
