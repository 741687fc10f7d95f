#include "daemon/service_notify.hpp"

#include <systemd/sd-daemon.h>

#include <cstdlib>

#include <fmt/format.h>

#include "common/log.hpp"
#include "daemon/daemon.hpp"

namespace quellis {
namespace {

class SystemdNotifier final : public ServiceNotifier {
 public:
  explicit SystemdNotifier(std::optional<std::chrono::microseconds> period) : m_period(period) {}

  bool notify(std::string_view assignments) override {
    const std::string text(assignments);
    // 0: keep NOTIFY_SOCKET, later notifications need it; children cannot use it, the unit
    // accepts notifications from the main process only.
    return ::sd_notify(0, text.c_str()) > 0;
  }

  std::optional<std::chrono::microseconds> watchdog_period() const override { return m_period; }

 private:
  std::optional<std::chrono::microseconds> m_period;
};

}  // namespace

std::unique_ptr<ServiceNotifier> service_notifier_from_environment() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') {
    return nullptr;
  }
  // sd_watchdog_enabled reads WATCHDOG_USEC and WATCHDOG_PID as systemd writes them: a
  // period for another pid, or none, is no watchdog for us.
  std::uint64_t usec = 0;
  std::optional<std::chrono::microseconds> period;
  if (::sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    period = std::chrono::microseconds(usec);
  }
  return std::make_unique<SystemdNotifier>(period);
}

ServiceLink::ServiceLink(std::shared_ptr<ServiceNotifier> notifier) : m_notifier(std::move(notifier)) {
  if (m_notifier) {
    if (const auto period = m_notifier->watchdog_period()) {
      // Half the period, as systemd advises: one late pass must not cost a restart.
      m_ping_every = *period / 2;
    }
  }
}

void ServiceLink::ready(std::string status, MonoTime now) {
  if (!m_notifier) {
    return;
  }
  m_status = std::move(status);
  if (!m_notifier->notify("READY=1\nSTATUS=" + m_status)) {
    log::daemon()->warn("The service manager could not be told that start-up is done");
  }
  m_last_ping = now;
}

void ServiceLink::pass_completed(std::string_view status, MonoTime now) {
  if (!m_notifier) {
    return;
  }
  const bool status_changed = status != m_status;
  const bool ping_due = m_ping_every && (!m_last_ping || now - *m_last_ping >= *m_ping_every);
  if (!status_changed && !ping_due) {
    return;
  }
  std::string message = ping_due ? "WATCHDOG=1" : "";
  if (status_changed) {
    message += (message.empty() ? "STATUS=" : "\nSTATUS=") + std::string(status);
  }
  // What was not delivered is sent again by the next pass; nothing to log at this rate.
  if (m_notifier->notify(message)) {
    if (ping_due) m_last_ping = now;
    if (status_changed) m_status = std::string(status);
  }
}

void ServiceLink::stopping() {
  if (m_notifier) {
    m_notifier->notify("STOPPING=1");
  }
}

std::string service_status(const Daemon& d) {
  return fmt::format("{} mode, {} rules, {} blocks", d.config.mode, d.rules.enabled_rules_by_priority().size(),
                     d.actuator.blocks().count());
}

void service_pass_completed(Daemon& d) {
  if (d.service.active()) {
    d.service.pass_completed(service_status(d), d.env.monotonic.now());
  }
}

}  // namespace quellis
