// The service manager's side: what the daemon sends when, how systemd's variables are read,
// and the watchdog falling silent when the main loop stops completing passes.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/fd.hpp"
#include "daemon/service_notify.hpp"
#include "daemon_fixture.hpp"

namespace quellis {
namespace {

using namespace std::chrono_literals;

class RecordingNotifier final : public ServiceNotifier {
 public:
  explicit RecordingNotifier(std::optional<std::chrono::microseconds> period) : m_period(period) {}
  bool notify(std::string_view assignments) override {
    sent.emplace_back(assignments);
    return deliver;
  }
  bool deliver = true;
  std::optional<std::chrono::microseconds> watchdog_period() const override { return m_period; }
  std::vector<std::string> sent;

 private:
  std::optional<std::chrono::microseconds> m_period;
};

TEST(ServiceLink, ReadyThenStatusChangesAndPingsAtHalfThePeriod) {
  const MonoTime t0{};
  struct Step {
    std::string_view status;
    std::chrono::milliseconds at;
    std::vector<std::string> want;
  };
  struct Case {
    std::string_view name;
    std::optional<std::chrono::microseconds> period;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"watchdog of 1 s: a ping once 500 ms have passed since the last",
       1s,
       {{"s", 100ms, {}},
        {"s", 499ms, {}},
        {"s", 500ms, {"WATCHDOG=1"}},
        {"t", 600ms, {"STATUS=t"}},
        {"u", 1000ms, {"WATCHDOG=1\nSTATUS=u"}},
        {"u", 1400ms, {}},
        {"u", 1700ms, {"WATCHDOG=1"}}}},
      {"no watchdog: status changes only",
       std::nullopt,
       {{"s", 10s, {}}, {"t", 20s, {"STATUS=t"}}, {"t", 30s, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto notifier = std::make_shared<RecordingNotifier>(c.period);
    ServiceLink link(notifier);
    ASSERT_TRUE(link.active());
    link.ready("s", t0);
    EXPECT_EQ(notifier->sent, std::vector<std::string>{"READY=1\nSTATUS=s"});
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.at.count());
      notifier->sent.clear();
      link.pass_completed(step.status, t0 + step.at);
      EXPECT_EQ(notifier->sent, step.want);
    }
    notifier->sent.clear();
    link.stopping();
    EXPECT_EQ(notifier->sent, std::vector<std::string>{"STOPPING=1"});
  }
  // An undelivered ping or status is sent again by the next pass, not half a period later.
  {
    auto notifier = std::make_shared<RecordingNotifier>(1s);
    ServiceLink link(notifier);
    link.ready("s", t0);
    notifier->deliver = false;
    link.pass_completed("t", t0 + 600ms);
    notifier->deliver = true;
    link.pass_completed("t", t0 + 700ms);
    link.pass_completed("t", t0 + 800ms);
    EXPECT_EQ(notifier->sent, (std::vector<std::string>{"READY=1\nSTATUS=s", "WATCHDOG=1\nSTATUS=t",
                                                        "WATCHDOG=1\nSTATUS=t"}));
  }
  // Without a notifier nothing is sent and nothing fails.
  ServiceLink none;
  EXPECT_FALSE(none.active());
  none.ready("s", t0);
  none.pass_completed("t", t0 + 1h);
  none.stopping();
}

// Sets the variables systemd passes for the life of the object, then restores them.
class ServiceEnvironment {
 public:
  ServiceEnvironment(std::optional<std::string> socket, std::optional<std::string> usec,
                     std::optional<std::string> pid) {
    set("NOTIFY_SOCKET", socket);
    set("WATCHDOG_USEC", usec);
    set("WATCHDOG_PID", pid);
  }
  ~ServiceEnvironment() {
    for (const auto& [name, value] : m_saved) {
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
  }

 private:
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST(ServiceNotifierFromEnvironment, ReadsTheVariablesAsSystemdSetsThem) {
  const std::string me = std::to_string(::getpid());
  struct Case {
    std::string_view name;
    std::optional<std::string> socket, usec, pid;
    bool want_notifier;
    std::optional<std::chrono::microseconds> want_period;
  };
  const std::vector<Case> cases = {
      {"no socket: not under systemd", std::nullopt, "30000000", me, false, std::nullopt},
      {"empty socket", "", "30000000", me, false, std::nullopt},
      {"socket without a watchdog", "/run/systemd/notify", std::nullopt, std::nullopt, true, std::nullopt},
      {"watchdog for this process", "/run/systemd/notify", "30000000", me, true, 30s},
      {"watchdog without a pid applies to us", "@notify", "2000000", std::nullopt, true, 2s},
      {"watchdog of another process (an inherited variable)", "/run/systemd/notify", "30000000", "1", true,
       std::nullopt},
      {"watchdog period that is not a number", "/run/systemd/notify", "soon", me, true, std::nullopt},
      {"watchdog period of zero", "/run/systemd/notify", "0", me, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceEnvironment env(c.socket, c.usec, c.pid);
    const auto notifier = service_notifier_from_environment();
    ASSERT_EQ(notifier != nullptr, c.want_notifier);
    if (notifier) {
      EXPECT_EQ(notifier->watchdog_period(), c.want_period);
    }
  }
}

// A datagram socket standing where systemd's notification socket would.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path) : m_path(path) {
    m_fd = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bound = m_fd && ::bind(m_fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  /// The next datagram, or nullopt when none arrives within `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) {
    pollfd p{m_fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
      return std::nullopt;
    }
    char buf[4096];
    const ssize_t n = ::recv(m_fd.get(), buf, sizeof buf, 0);
    return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, static_cast<std::size_t>(n)));
  }
  bool bound = false;

 private:
  std::filesystem::path m_path;
  UniqueFd m_fd;
};

class ServiceWatchdog : public test::DaemonFixture {};

TEST_F(ServiceWatchdog, ReadyAfterStartUpAndNoPingWhileTheMainLoopIsHeld) {
  NotifySocket socket(dir.path() / "notify.sock");
  ASSERT_TRUE(socket.bound);
  // 200 ms: a ping is due every 100 ms, which is every pass of the fixture's clock.
  ServiceEnvironment env((dir.path() / "notify.sock").string(), "200000", std::to_string(::getpid()));
  write_config("observe");
  auto d = make_daemon();
  d->service = ServiceLink(service_notifier_from_environment());

  // The seam: the fixture's pause between passes, which blocks at pass HOLD_AT until the
  // test lets it go, as a main loop stuck in one pass would.
  constexpr int HOLD_AT = 5;
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, released = false;
  std::thread loop([&] {
    run(*d, HOLD_AT + 3, [&](int pass) {
      if (pass != HOLD_AT) return;
      std::unique_lock lock(mutex);
      held = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    });
  });
  const auto release = [&] {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  };
  // A failed assertion below must not leave the loop held or its thread unjoined.
  struct Finally {
    std::function<void()> run;
    ~Finally() { run(); }
  } finally{[&] {
    release();
    if (loop.joinable()) loop.join();
  }};

  const auto first = socket.receive(10s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "READY=1\nSTATUS=observe mode, 1 rules, 0 blocks");
  // Ready means started: the start-up record is written before.
  EXPECT_EQ(audit_records_of("startup").size(), 1u);

  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return held; })) << "the loop never reached the hold";
  }
  // Every pass before the hold completed and pinged; those datagrams are all queued by now.
  int pings = 0;
  while (const auto message = socket.receive(0ms)) {
    EXPECT_EQ(*message, "WATCHDOG=1");
    ++pings;
  }
  // The first pass completes at the instant of READY=1, so it owes no ping yet.
  EXPECT_EQ(pings, HOLD_AT - 1);
  // Held for three watchdog periods: a ping now could only come from something other than
  // completed passes, which is exactly what must not keep a hung daemon alive.
  EXPECT_EQ(socket.receive(600ms), std::nullopt);

  release();
  const auto resumed = socket.receive(10s);
  EXPECT_EQ(resumed, "WATCHDOG=1");
  loop.join();
  std::vector<std::string> rest;
  while (const auto message = socket.receive(0ms)) rest.push_back(*message);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), "STOPPING=1");
}

}  // namespace
}  // namespace quellis
