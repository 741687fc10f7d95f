/*
 * Drives daemon start-up end to end through DaemonFixture. It checks the banner, checks the
 * startup audit record, and maps refusals onto exit statuses for no rules, a compromised audit
 * chain and a broken firewall. The Startup fixture adds a run under a file size limit, a log
 * search that starts at a mark, and a daemon factory that first queues a pgrep reply. Because of
 * these, the audit-damage cases can run several daemons in sequence against the same root. The
 * last tests install the real signal handlers and check how they interact with
 * sleep_while_running; each test resets the handlers when done.
 */
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <thread>

#include "audit/audit_meta.hpp"
#include "common/fs.hpp"
#include "daemon_fixture.hpp"

namespace quellis {
namespace {

using test::DaemonFixture;

class Startup : public DaemonFixture {
 public:
  // One start-up and pass, under a file size limit when one is set: writes past it fail as on
  // a full disk, for every user.
  int run_limited(Daemon& d) {
    // Without a limit this is a plain single pass, so cases that set none behave exactly like run.
    if (!file_size_limit) return run(d, 1);
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // SIGXFSZ is ignored so that a write past the limit fails with an error instead of the
    // signal's default action ending the whole test process.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = old;
    // Only the soft limit is lowered and the hard limit is kept. Because of that, restoring the
    // old soft limit afterwards is permitted for an unprivileged user.
    tight.rlim_cur = *file_size_limit;
    ::setrlimit(RLIMIT_FSIZE, &tight);
    // The old limit and the old handler are both restored after the run, so later cases and the
    // fixture's own file writes are not constrained.
    const int status = run(d, 1);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    return status;
  }

  /// Whether `message` was logged after the first `mark` log lines.
  bool logged_after(std::size_t mark, std::string_view message) const {
    const auto lines = log_messages();
    for (std::size_t i = mark; i < lines.size(); ++i) {
      // Log lines begin with a six-character level field such as " INFO " or "ERROR ", which is
      // dropped here. Callers therefore pass the text after it, such as "Audit chain verified:
      // ...". Lines of six characters or fewer cannot match.
      if (lines[i].size() > 6 && lines[i].substr(6) == message) return true;
    }
    return false;
  }

  /// A daemon whose start finds no stray journal reader, however many ran before it.
  std::unique_ptr<Daemon> next_daemon() {
    // pgrep exits with status 1 when nothing matches. One reply is queued per daemon because each
    // start asks afresh.
    runner.expect({"pgrep"}, RecordingCommandRunner::exit_code(1));
    return make_daemon();
  }

  // The metadata file as it stood after the first of two runs. The crash case writes it back so
  // the metadata lags the log by one record.
  std::string meta_after_first_run;
  // A size limit in bytes that a damage step may set. It is cleared at the start of each case.
  std::optional<rlim_t> file_size_limit;
};

TEST_F(Startup, SummaryLineForLineAndStartupRecord) {
  // The version file's surrounding blanks and newline are trimmed; the banner and the record show
  // "3.9.8-site".
  dir.write("opt/quellis/VERSION", "  3.9.8-site\n");
  // A correlation rule without stages fails to load and logs two errors, but it leaves the
  // start-up going with the rule count unchanged at one.
  dir.write("etc/quellis/rules.d/chain.yaml", "rule_id: chain\ntype: correlation\n");
  write_config("observe", "syslog:\n  mode: none\n");
  // The command-line mode overrides the config's observe, which is why the source is cli_override
  // and the firewall is not in dry run.
  auto d = make_daemon("enforce");
  ASSERT_EQ(run(*d, 1), 0);

  const std::string sep(60, '=');
  const std::string collector_auth = " INFO   Collector: " + path("var/log/app-auth.log").string() + " (type=auth)";
  const std::string collector_web = " INFO   Collector: " + path("var/log/app-web.log").string() + " (type=web)";
  const std::string chain = path("etc/quellis/rules.d/chain.yaml").string();
  const std::vector<std::string> want = {
      " INFO " + sep,
      " INFO   Quellis v3.9.8-site",
      " INFO " + sep,
      " INFO   Distro: Debian GNU/Linux 12 (bookworm) (debian)",
      " INFO   Mode: enforce (source: cli_override)",
      " INFO   Rules: 1 | Allowlist: 1 IPs, 1 nets",
      collector_auth,
      collector_web,
      " INFO   Features: baseline=ON | correlation=OFF | syslog=none",
      "ERROR   Rule error: " + chain + ":1: sequence: a correlation rule needs a non-empty list of stages",
      "ERROR   Rule error: " + chain + ": not loaded",
      " INFO " + sep,
  };
  const std::vector<std::string> lines = log_messages();
  // The banner is located by its first separator, because other log lines may come before it. From
  // there the next lines must equal the expected list exactly and in order.
  const auto first = std::find(lines.begin(), lines.end(), " INFO " + sep);
  ASSERT_NE(first, lines.end());
  ASSERT_GE(static_cast<std::size_t>(lines.end() - first), want.size());
  EXPECT_EQ(std::vector<std::string>(first, first + static_cast<long>(want.size())), want);
  // A fresh fixture has no audit log yet, and that counts as verified with zero entries.
  EXPECT_TRUE(logged("Audit chain verified: No audit log (0 entries)"));

  const auto startup = audit_records_of("startup");
  ASSERT_EQ(startup.size(), 1u);
  EXPECT_EQ(startup[0]["version"], "3.9.8-site");
  EXPECT_EQ(startup[0]["mode"], "enforce");
  EXPECT_EQ(startup[0]["mode_source"], "cli_override");
  EXPECT_EQ(startup[0]["rules_loaded"], 1);
  EXPECT_EQ(startup[0]["allowlist_ips"], 1);
  EXPECT_EQ(startup[0]["allowlist_networks"], 1);
  EXPECT_FALSE(d->firewall.dry_run);
}

TEST_F(Startup, DefaultCollectorAndMissingVersionFile) {
  dir.write("etc/quellis/config.yaml",
            fmt::format("audit: {{path: {}}}\npaths: {{rules: {}}}\n", path("var/log/quellis/audit.log").string(),
                        path("etc/quellis/rules.d").string()));
  dir.write("var/log/auth.log", "");
  auto d = make_daemon();
  ASSERT_EQ(run(*d, 1), 0);
  EXPECT_TRUE(logged("  Quellis v3.9.8"));
  EXPECT_TRUE(logged("  Mode: observe (source: config)"));
  // The default allowlist path is the fixture's file under the root, never the host's.
  EXPECT_TRUE(logged("  Rules: 1 | Allowlist: 1 IPs, 1 nets"));
  EXPECT_TRUE(logged("  Collector: /var/log/auth.log (type=auth)"));
  EXPECT_TRUE(logged("No journald collectors active, using file collectors only"));
  // Observe mode, taken from the config, leaves the firewall in dry run.
  EXPECT_TRUE(d->firewall.dry_run);
}

// With no rule of either kind nothing could ever be detected: start-up stops before the
// firewall is touched, naming the directory.
TEST_F(Startup, NoRuleOfAnyKindEndsWithStatusOne) {
  dir.write("etc/quellis/config.yaml",
            fmt::format("audit: {{path: {}}}\npaths: {{rules: {}}}\n", path("var/log/quellis/audit.log").string(),
                        path("etc/quellis/empty.d").string()));
  std::filesystem::create_directories(path("etc/quellis/empty.d"));
  auto d = make_daemon("enforce");
  EXPECT_EQ(run(*d, 1), EXIT_NO_RULES);
  EXPECT_TRUE(logged("No rule loaded from " + path("etc/quellis/empty.d").string() +
                     ": refusing to start with nothing to detect"));
  // No recorded tool call may carry the QUELLIS argument, which shows start-up stopped before the
  // firewall was touched. The tool's name is printed if one did.
  for (const auto& call : runner.calls()) {
    EXPECT_EQ(std::find(call.begin(), call.end(), "QUELLIS"), call.end()) << call.front();
  }
}

TEST_F(Startup, CompromisedAuditChainEndsWithStatusTwo) {
  write_config("observe");
  // Two complete runs leave two startup records, so the edit below can land in the second record.
  for (int i = 0; i < 2; ++i) {
    auto earlier = make_daemon();
    ASSERT_EQ(run(*earlier, 1), 0);
  }
  // Edit the second startup record in place: the chain no longer verifies after the first.
  const auto log_path = path("var/log/quellis/audit.log");
  std::string text = read_file(log_path).value();
  // The search starts after the first newline, so the first record stays intact and verification
  // fails only from the second on. Both quoted words are 9 bytes long, so line lengths are
  // unchanged.
  const auto at = text.find("\"observe\"", text.find('\n'));
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 9, "\"enforce\"");
  std::ofstream(log_path, std::ios::trunc) << text;

  auto second = make_daemon();
  EXPECT_EQ(run(*second, 1), EXIT_AUDIT_COMPROMISED);
  // One pause for each earlier single-pass run; the refused start never reaches a pass.
  EXPECT_EQ(pauses, 2);  // only the earlier daemons' passes
  // The refused start adds no startup record of its own.
  EXPECT_EQ(audit_records_of("startup").size(), 2u);
  // The expected text is taken from verify_chain itself, so the test pins the prefix and not the
  // wording of the chain error.
  EXPECT_TRUE(logged("AUDIT CHAIN COMPROMISED: " + verify_chain(log_path, root, clock).message));
}

TEST_F(Startup, TamperedFirstAuditRecordAlsoEndsWithStatusTwo) {
  write_config("observe");
  auto earlier = make_daemon();
  ASSERT_EQ(run(*earlier, 1), 0);
  // The only record is edited: nothing verifies, yet the chain was read and found wrong.
  const auto log_path = path("var/log/quellis/audit.log");
  std::string text = read_file(log_path).value();
  const auto at = text.find("\"observe\"");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 9, "\"enforce\"");
  std::ofstream(log_path, std::ios::trunc) << text;
  // Zero verified entries here must not be read as an empty log: the start below must still
  // refuse.
  ASSERT_EQ(verify_chain(log_path, root, clock).entries, 0u);

  auto second = make_daemon();
  EXPECT_EQ(run(*second, 1), EXIT_AUDIT_COMPROMISED);
  EXPECT_TRUE(logged("AUDIT CHAIN COMPROMISED: " + verify_chain(log_path, root, clock).message));
}

// What a crash, a full disk or an operator leaves in the audit trail between two runs, and
// whether the next start may go on.
TEST_F(Startup, AuditChainRecoversFromCrashDamageButNotFromLoss) {
  struct Case {
    std::string_view name;
    std::function<void()> damage;
    int want_status;
    std::vector<std::string> want_logged;
    // An optional check run after the third start, for effects beyond the log lines.
    std::function<void()> then = {};
  };
  const auto log_path = path("var/log/quellis/audit.log");
  const auto meta_path = path("var/lib/quellis/audit_meta.json");
  // A record cut off mid-key with no newline, as a crash during an append would leave it.
  const std::string torn = R"({"type":"decision","ip":"203.0.113.5","evid)";
  // The aside file name is derived from the fixture clock, which each case resets to
  // FIXTURE_START, so the expected name is stable.
  const std::string aside = log_path.string() + ".torn-20250301T120000Z";
  const Case cases[] = {
      {"crash between the last record and its metadata",
       [&] { dir.write("var/lib/quellis/audit_meta.json", meta_after_first_run); },
       0,
       {"Audit chain verified: Chain intact (log ahead of meta by 1 entries; meta updated) (2 entries)"},
       [&] { EXPECT_EQ(read_audit_meta(meta_path)->last_seq, 3u); }},
      {"torn last line",
       [&] { append("var/log/quellis/audit.log", torn); },
       0,
       {"Audit log " + log_path.string() + " ended in a torn write at line 3: moved its " +
            std::to_string(torn.size()) + " bytes aside to " + aside +
            " and cut the log back to its last complete line",
        "Audit chain verified: Chain intact (2 entries)"},
       [&] {
         EXPECT_EQ(read_file(aside).value(), torn);
         EXPECT_EQ(audit_records_of("startup").size(), 3u);
         EXPECT_TRUE(verify_chain(log_path, root, clock).ok);
       }},
      {"torn last line that cannot be moved aside",
       [&] {
         append("var/log/quellis/audit.log", torn);
         // Eight bytes is too little to write the torn bytes aside, so recovery fails and the torn
         // tail must stay in the log.
         file_size_limit = 8;
       },
       EXIT_AUDIT_COMPROMISED,
       {"AUDIT CHAIN COMPROMISED: Line 3: Torn write (incomplete last line)"},
       [&] { EXPECT_TRUE(read_file(log_path).value().ends_with(torn)); }},
      {"last record of a young log deleted",
       [&] {
         std::string text = read_file(log_path).value();
         // Erasing after the first newline keeps only the first startup record.
         text.erase(text.find('\n') + 1);
         std::ofstream(log_path, std::ios::trunc) << text;
         // As when the deletion happens a second after the last append.
         auto meta = read_audit_meta(meta_path).value();
         // With log_ctime set to zero, the check only has the sequence numbers to go on, so the
         // missing record must be reported as truncation.
         meta.log_ctime = 0;
         ASSERT_TRUE(write_audit_meta(meta_path, meta).has_value());
       },
       EXIT_AUDIT_COMPROMISED,
       {"AUDIT CHAIN COMPROMISED: TRUNCATION DETECTED: 1 entries missing (expected seq 2, found 1)"}},
      {"log deleted while stopped",
       [&] { std::filesystem::remove(log_path); },
       0,
       {"Audit chain verified: No audit log (0 entries)"},
       [&] {
         const std::size_t mark = log_messages().size();
         // After the deletion the next start begins a new chain, so the start after that verifies
         // exactly one entry.
         auto next = next_daemon();
         ASSERT_EQ(run(*next, 1), 0);
         EXPECT_TRUE(logged_after(mark, "Audit chain verified: Chain intact (1 entries)"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty audit directories, the fixture clock and no size limit, so no
    // case sees what an earlier one left.
    std::filesystem::remove_all(path("var/log/quellis"));
    std::filesystem::remove_all(path("var/lib/quellis"));
    clock.set(TimePoint(test::FIXTURE_START));
    file_size_limit.reset();
    write_config("observe");
    {
      auto first = next_daemon();
      ASSERT_EQ(run(*first, 1), 0);
    }
    // Snapshot taken between the two runs. It is used only by the crash case, but taken in every
    // case so each case follows the same sequence.
    meta_after_first_run = read_file(meta_path).value();
    {
      auto second = next_daemon();
      ASSERT_EQ(run(*second, 1), 0);
    }
    c.damage();
    // The mark keeps lines from earlier cases and runs from satisfying this case's expectations.
    const std::size_t mark = log_messages().size();
    auto d = next_daemon();
    EXPECT_EQ(run_limited(*d), c.want_status);
    for (const std::string& line : c.want_logged) {
      EXPECT_TRUE(logged_after(mark, line)) << line;
    }
    if (c.then) c.then();
  }
}

TEST_F(Startup, BrokenFirewallInEnforceModeEndsWithStatusOne) {
  write_config("enforce");
  // Every tool run fails to start: set-up only logs, the health check is fatal.
  for (int i = 0; i < 20; ++i) runner.expect({"/usr/sbin/nft"}, RecordingCommandRunner::not_found());
  auto d = make_daemon();
  EXPECT_EQ(run(*d, 1), EXIT_FIREWALL_BROKEN);
  // The daemon exits before its first pass.
  EXPECT_EQ(pauses, 0);
  EXPECT_TRUE(logged("Cannot run in enforce mode with broken firewall. Exiting."));
}

// A runner that raises a signal the first time a tool runs: a stop request that arrives
// while start-up is busy with the firewall.
class SignalOnFirstRun final : public CommandRunner {
 public:
  // Raises the signal once, on the first tool run, and then behaves exactly like the wrapped
  // runner.
  explicit SignalOnFirstRun(CommandRunner& inner, int signum) : m_inner(inner), m_signum(signum) {}
  tl::expected<CommandOutput, SpawnError> run(const std::vector<std::string>& argv,
                                              std::optional<std::chrono::milliseconds> timeout) override {
    if (!m_raised) {
      m_raised = true;
      ::raise(m_signum);
    }
    return m_inner.run(argv, timeout);
  }

 private:
  CommandRunner& m_inner;
  int m_signum;
  bool m_raised = false;
};

TEST_F(Startup, StopRequestedDuringStartupIsHonoured) {
  struct Case {
    std::string_view name;
    int signum;  // 0: the stop is requested before run_daemon
  };
  const std::vector<Case> cases = {{"before start-up", 0},
                                   {"SIGTERM during firewall set-up", SIGTERM},
                                   {"SIGINT during firewall set-up", SIGINT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_config("observe");
    dir.write("var/log/auth.log", "");
    // For the "before" case the wrapper raises SIGCONT, whose default action does not stop a
    // running process. The stop is then the SIGTERM raised before run_daemon.
    SignalOnFirstRun signalling(runner, c.signum == 0 ? SIGCONT : c.signum);
    const auto file = root.config_file();
    Config config = load_config(file, root).value();
    pauses = 0;
    // Built by hand instead of with make_daemon, so the signalling runner can be put in the
    // environment and the pause counter watched directly.
    Daemon d(config, "config", file,
             DaemonEnv{root, clock, monotonic, signalling, [&](auto) { ++pauses; }, [](const std::string&) {}});
    // With the handlers installed, a raised SIGTERM or SIGINT clears the daemon's running flag
    // instead of ending the test.
    install_signal_handlers(d.sink.running, d.reload_requested);
    if (c.signum == 0) ::raise(SIGTERM);
    EXPECT_EQ(run_daemon(d), 0);
    reset_signal_handlers();
    EXPECT_EQ(pauses, 0);
    // No file source was planned, so the stop was seen before ingest started.
    EXPECT_TRUE(d.ingest->plan().files.empty()) << "no source may start after a stop request";
    EXPECT_FALSE(d.is_running());
  }
}

TEST(Signals, HandlersOnlyStoreIntoTheFlags) {
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto reload = std::make_shared<std::atomic<bool>>(false);
  install_signal_handlers(running, reload);

  struct sigaction current {};
  for (int signum : {SIGHUP, SIGTERM, SIGINT}) {
    SCOPED_TRACE(signum);
    ASSERT_EQ(::sigaction(signum, nullptr, &current), 0);
    // SA_RESTART makes interrupted system calls resume instead of failing with EINTR.
    EXPECT_TRUE(current.sa_flags & SA_RESTART);
    EXPECT_NE(current.sa_handler, SIG_DFL);
  }

  ::raise(SIGHUP);
  EXPECT_TRUE(reload->load());
  EXPECT_TRUE(running->load());
  ::raise(SIGINT);
  EXPECT_FALSE(running->load());
  // The flag is set back to true so SIGTERM is shown to clear it on its own, not left over from
  // SIGINT.
  running->store(true);
  ::raise(SIGTERM);
  EXPECT_FALSE(running->load());

  // Installing again points the handlers at the new flags only.
  auto running2 = std::make_shared<std::atomic<bool>>(true);
  auto reload2 = std::make_shared<std::atomic<bool>>(false);
  install_signal_handlers(running2, reload2);
  running->store(true);
  ::raise(SIGTERM);
  // The old flags must stay untouched once new ones are installed.
  EXPECT_TRUE(running->load());
  EXPECT_FALSE(running2->load());
  reset_signal_handlers();
}

// Sends `signum` to `target` every few milliseconds until `done`: whichever moment the
// target enters its sleep, a signal reaches it there.
std::thread keep_signalling(pthread_t target, int signum, const std::atomic<bool>& done,
                            std::function<void()> before = {}) {
  // Everything is copied into the thread except done, which is shared. The 20-second deadline ends
  // the thread even if done is never set.
  return std::thread([=, &done] {
    if (before) before();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      ::pthread_kill(target, signum);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
}

TEST(Signals, SleepResumesAfterReloadAndEndsOnStop) {
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto reload = std::make_shared<std::atomic<bool>>(false);
  install_signal_handlers(running, reload);
  std::atomic<bool> done{false};

  // SIGHUP interrupts the sleep many times; the full time is still slept.
  std::thread hup = keep_signalling(::pthread_self(), SIGHUP, done);
  auto begin = std::chrono::steady_clock::now();
  // Each SIGHUP interrupts the sleep, which then goes on for the time left; the elapsed time must
  // reach the full 200 ms.
  sleep_while_running(std::chrono::milliseconds(200), *running);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(200));
  done = true;
  hup.join();
  EXPECT_TRUE(reload->load());

  // SIGTERM ends a long sleep at once.
  done = false;
  std::thread term = keep_signalling(::pthread_self(), SIGTERM, done);
  begin = std::chrono::steady_clock::now();
  sleep_while_running(std::chrono::milliseconds(30'000), *running);
  const auto slept = std::chrono::steady_clock::now() - begin;
  done = true;
  term.join();
  reset_signal_handlers();
  EXPECT_FALSE(running->load());
  // A 30-second request ending well under 10 seconds shows SIGTERM cut it short.
  EXPECT_LT(slept, std::chrono::seconds(10));
}

}  // namespace
}  // namespace quellis
