/*
 * Routes SIGHUP, SIGTERM, SIGINT and SIGUSR1 to shared atomic flags that the main loop polls. Each
 * signal has a process-wide slot holding a raw pointer, which its handler loads and stores into,
 * and a shared owner that keeps that flag alive. Installing sets the slot before the owner and the
 * disposition last; resetting restores the default disposition before emptying the slot.
 * sleep_while_running lets the loop sleep yet wake on a stop request.
 */
#include "daemon/signals.hpp"

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>

#include "common/fs.hpp"
#include "common/log.hpp"

namespace quellis {
namespace {

// Handlers may touch only lock-free atomics, since a lock-based atomic may not be used from a
// signal handler; these asserts stop the build instead.
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free);

// The handlers read only these raw pointers; the shared owners below keep the flags alive
// for as long as a handler may see them.
std::atomic<std::atomic<bool>*> g_running{nullptr};
std::atomic<std::atomic<bool>*> g_reload{nullptr};
std::atomic<std::atomic<bool>*> g_audit_rotated{nullptr};
SharedFlag g_running_owner;
SharedFlag g_reload_owner;
SharedFlag g_audit_rotated_owner;

extern "C" void on_audit_rotated(int) {
  if (std::atomic<bool>* flag = g_audit_rotated.load()) {
    flag->store(true);
  }
}

extern "C" void on_reload(int) {
  if (std::atomic<bool>* flag = g_reload.load()) {
    flag->store(true);
  }
}

// The flag means "keep running", so a stop request stores false into it, not true.
extern "C" void on_stop(int) {
  if (std::atomic<bool>* flag = g_running.load()) {
    flag->store(false);
  }
}

void install(int signum, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // SA_RESTART resumes most interrupted system calls instead of failing them with EINTR; nanosleep
  // is never resumed this way, which is why sleep_while_running loops.
  action.sa_flags = SA_RESTART;
  ::sigaction(signum, &action, nullptr);
}

}  // namespace

void install_signal_handlers(SharedFlag running, SharedFlag reload_requested) {
  // Swap the pointers in before the owners so that a handler never sees a released flag.
  g_running.store(running.get());
  g_reload.store(reload_requested.get());
  g_running_owner = std::move(running);
  g_reload_owner = std::move(reload_requested);
  install(SIGHUP, on_reload);
  install(SIGTERM, on_stop);
  install(SIGINT, on_stop);
}

void install_audit_rotation_handler(SharedFlag audit_rotated) {
  g_audit_rotated.store(audit_rotated.get());
  g_audit_rotated_owner = std::move(audit_rotated);
  install(SIGUSR1, on_audit_rotated);
}

// The order mirrors installation: the disposition returns to default before the slot is cleared
// and its owner released.
void reset_signal_handlers() {
  install(SIGUSR1, SIG_DFL);
  g_audit_rotated.store(nullptr);
  g_audit_rotated_owner.reset();
  install(SIGHUP, SIG_DFL);
  install(SIGTERM, SIG_DFL);
  install(SIGINT, SIG_DFL);
  g_running.store(nullptr);
  g_reload.store(nullptr);
  g_running_owner.reset();
  g_reload_owner.reset();
}

void sleep_while_running(std::chrono::milliseconds duration, const std::atomic<bool>& running) {
  if (!running.load()) {
    return;
  }
  // Splits milliseconds into seconds and nanoseconds: 2500 ms gives tv_sec 2 and tv_nsec
  // 500000000.
  timespec left{};
  left.tv_sec = static_cast<time_t>(duration.count() / 1000);
  left.tv_nsec = static_cast<long>((duration.count() % 1000) * 1000000);
  // nanosleep writes the unslept time back into `left`, so each retry after EINTR sleeps only the
  // rest.
  while (::nanosleep(&left, &left) != 0) {
    if (errno != EINTR) {
      log::daemon()->error("Main loop sleep failed: {}", os_error_text(errno));
      std::abort();
    }
    if (!running.load()) {
      return;
    }
  }
}

}  // namespace quellis
