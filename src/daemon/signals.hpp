#pragma once
// SIGHUP asks for a reload, SIGTERM and SIGINT for a stop. The handlers only store into two
// atomic flags: nothing else is async-signal-safe enough to do from a handler.

#include <atomic>
#include <chrono>
#include <memory>

namespace quellis {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

/// Points the process-wide slots at `running` and `reload_requested` (releasing earlier
/// ones), then installs the handlers with sigaction, an empty mask and SA_RESTART.
/// SIGHUP stores true into `reload_requested`; SIGTERM and SIGINT store false into
/// `running`. A failing sigaction is ignored.
void install_signal_handlers(SharedFlag running, SharedFlag reload_requested);

/// Points the SIGUSR1 slot at `audit_rotated` and installs its handler, which stores true
/// there: the audit log was rotated (logrotate's postrotate, `quellis audit --rotate`).
/// Without a handler SIGUSR1 would end the daemon.
void install_audit_rotation_handler(SharedFlag audit_rotated);

/// Restores the default dispositions and empties the slots.
void reset_signal_handlers();

/// Sleeps for `duration`, resuming after an interruption for the time left, but returning
/// early once `running` is false so that a stop request is honoured at once. Any failure
/// other than an interruption ends the process.
void sleep_while_running(std::chrono::milliseconds duration, const std::atomic<bool>& running);

}  // namespace quellis
