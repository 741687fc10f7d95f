/*
 * Drives the daemon's main loop and the steps it is made of through DaemonFixture: lines appended
 * to collector files or pushed on the sink queue, the gates in process_line, the maintenance tick,
 * rule-file and SIGHUP reloads, baseline saves and, as root in a private network namespace, the
 * nftables backend. Each test writes a config and builds a daemon with make_daemon. It then either
 * calls single steps (load_rules, process_line, maintenance_tick, handle_reload_request) or hands
 * the daemon to run with a pass count and a callback that acts at chosen passes. Time moves only
 * through the fixture's clock, and the tests count one pass as 100 ms.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sched.h>

#include <thread>

#include "common/fs.hpp"
#include "daemon/rules_watch.hpp"
#include "daemon_fixture.hpp"

namespace quellis {
namespace {

using namespace std::chrono_literals;
using test::DaemonFixture;

// Builds one sshd failure line ending in a newline, so an appended line is complete at once; three
// from one address meet the ssh_bruteforce threshold of 3 that the decision evidence below
// records.
std::string failed_login(std::string_view ip) {
  return fmt::format("Failed password for root from {} port 22 ssh2\n", ip);
}

// Hits are keyed "rule_id:source". With an IPv6 prefix configured, the source is the network, so
// callers pass "2001:db8:1:1::/64" and not a host address.
std::size_t ssh_hits(const Daemon& d, std::string_view ip) {
  return d.rules.hits().hit_count(fmt::format("ssh_bruteforce:{}", ip));
}

class MainLoop : public DaemonFixture {};

TEST_F(MainLoop, FailedLoginsAppendedToACollectorFileReachTheRules) {
  write_config("observe");
  auto d = make_daemon();
  // The callback runs once per pass with the pass number; writes made at pass n are read by a
  // later pass.
  const int status = run(*d, 4, [&](int pass) {
    if (pass == 1) append("var/log/app-auth.log", failed_login("203.0.113.7") + failed_login("203.0.113.7"));
    // The third line arrives in two writes: the first half waits for its end.
    if (pass == 2) append("var/log/app-auth.log", "Failed password for root from 203.0.");
    // Only with this second half does the joined line end in a newline and count as the third
    // failure; the first half alone adds no hit.
    if (pass == 3) append("var/log/app-auth.log", "113.7 port 22 ssh2\n");
  });
  ASSERT_EQ(status, 0);
  // One pause per pass: four passes give four pauses, and LoopReturnsAtOnceWhenNotRunning shows
  // zero when the loop never runs.
  EXPECT_EQ(pauses, 4);

  // The line that was in the file before start-up never counts.
  EXPECT_EQ(ssh_hits(*d, "203.0.113.99"), 0u);
  // Three hits: two from pass 1 and one from the line split over passes 2 and 3.
  EXPECT_EQ(ssh_hits(*d, "203.0.113.7"), 3u);
  EXPECT_TRUE(d->actuator.blocks().contains("203.0.113.7"));
  EXPECT_TRUE(logged("BLOCKED 203.0.113.7 by ssh_bruteforce for 3600s (30 minutes, #1)"));
  const auto decisions = audit_records_of("decision");
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0]["ip"], "203.0.113.7");
  EXPECT_EQ(decisions[0]["rule"], "ssh_bruteforce");
  // The evidence is the count that crossed the rule's threshold inside its 300-second window:
  // count 3, threshold 3.
  EXPECT_EQ(decisions[0]["evidence"], (nlohmann::json{{"count", 3}, {"threshold", 3}, {"window", 300}}));
  // Observe mode: the firewall was only asked to pretend.
  EXPECT_TRUE(logged("[DRY-RUN] Would block 203.0.113.7"));

  // Every line, event and decision is counted once, and the state file says so.
  const RuntimeCounters& c = d->runtime.counters;
  // Four writes but three lines, so the split line is counted once and under the collector's
  // "auth" label.
  EXPECT_EQ(c.lines_read, (NamedCounts{{"auth", 3}}));
  EXPECT_EQ(c.events, (NamedCounts{{"auth_fail", 3}}));
  EXPECT_EQ(c.decisions.at("ssh_bruteforce").at("block"), 1u);
  EXPECT_EQ(c.blocks_applied, 1u);
  EXPECT_EQ(c.blocks_failed, 0u);
  // Both layers of the result must be set before it is read through, so ASSERT and not EXPECT
  // guards the dereferences below.
  const auto state = read_runtime_state(d->env.root);
  ASSERT_TRUE(state && state->has_value());
  EXPECT_EQ((*state)->pid, ::getpid());
  EXPECT_EQ((*state)->mode, "observe");
  EXPECT_EQ((*state)->counters.lines_read, c.lines_read);
}

TEST_F(MainLoop, QueuedLinesAreProcessedInOrderWithAuthAsDefaultLabel) {
  write_config("observe");
  auto d = make_daemon();
  const int status = run(*d, 2, [&](int pass) {
    if (pass == 1) {
      // An empty label must fall back to "auth", or the ssh rule would not see these lines.
      for (int i = 0; i < 3; ++i) d->sink.queue->push({failed_login("192.0.2.77"), ""});
      // Pushed last with empty text; the hit count stays at 3 after it, and the queue still ends
      // empty.
      d->sink.queue->push({"", "auth"});
    }
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(ssh_hits(*d, "192.0.2.77"), 3u);
  EXPECT_TRUE(d->actuator.blocks().contains("192.0.2.77"));
  EXPECT_EQ(d->sink.queue->size(), 0u);
}

TEST_F(MainLoop, PipelineGates) {
  dir.write("etc/quellis/rules.d/web.yaml",
            "rule_id: traversal\nwhen: {events: [path_traversal]}\nmatch: {threshold: 10}\nthen: {action: block}\n");
  dir.write("etc/quellis/rules.d/sudo.yaml",
            "rule_id: sudo\nwhen: {events: [sudo_fail]}\nmatch: {threshold: 10}\nthen: {action: block}\n");
  write_config("observe");
  auto d = make_daemon();
  load_rules(*d);
  d->allowlist.load_allowlist();
  const TimePoint now = clock.now();
  // Blocked for another minute, so its line must be dropped at the gate.
  d->actuator.blocks().insert("203.0.113.50", now + 60s);
  // Its expiry lies a second in the past; the line itself must lift the block and then be counted.
  d->actuator.blocks().insert("203.0.113.51", now - 1s);

  struct Case {
    std::string_view name;
    std::string_view line;
    std::string_view label;
    std::string_view hit_key;  // "" when no rule may see the event
  };
  const std::vector<Case> cases = {
      {"local sudo failure never reaches the rules",
       "sudo: pam_unix(sudo:auth): authentication failure; logname=bob uid=1000 euid=0 tty=/dev/pts/1 "
       "ruser=bob rhost=  user=bob",
       "auth", ""},
      {"allowlisted address", "Failed password for root from 192.0.2.10 port 22 ssh2", "auth", ""},
      {"address inside an allowlisted network", "Invalid user x from 198.51.100.77 port 22", "auth", ""},
      {"address blocked until a minute from now", "Failed password for root from 203.0.113.50 port 22 ssh2",
       "auth", ""},
      {"address whose block expired a second ago", "Failed password for root from 203.0.113.51 port 22 ssh2",
       "auth", "ssh_bruteforce:203.0.113.51"},
      {"web request on an auth line is classified as web",
       "203.0.113.60 - - [01/Mar/2025:10:00:00 +0000] \"GET /../../etc/passwd HTTP/1.1\" 404 0", "auth",
       "traversal:203.0.113.60"},
      {"remote sudo failure", "sudo: pam_unix(sudo:auth): authentication failure; ruser=bob rhost=203.0.113.61  user=bob",
       "auth", "sudo:203.0.113.61"},
  };
  const std::size_t keys_before = d->rules.hits().key_count();
  // Tracks the key count after the last accepted line, so each dropped line is checked against the
  // state just before it, not against the start.
  std::size_t keys = keys_before;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sends one line; a gate that drops it leaves key_count unchanged, and an accepted
    // line gives its key exactly one hit.
    process_line(*d, c.line, c.label);
    if (c.hit_key.empty()) {
      EXPECT_EQ(d->rules.hits().key_count(), keys);
    } else {
      EXPECT_EQ(d->rules.hits().hit_count(c.hit_key), 1u);
      keys = d->rules.hits().key_count();
    }
  }
  EXPECT_TRUE(d->actuator.blocks().contains("203.0.113.50"));
  // The expired block was lifted by the line itself, before any tick.
  EXPECT_FALSE(d->actuator.blocks().contains("203.0.113.51"));

  // Once stopping, lines are ignored.
  d->request_stop();
  // After request_stop the same kind of line that counted above adds no hit.
  process_line(*d, "Failed password for root from 203.0.113.70 port 22 ssh2", "auth");
  EXPECT_EQ(ssh_hits(*d, "203.0.113.70"), 0u);
}

TEST_F(MainLoop, AFileNamedTwiceIsReadOnceAndOnlyWhatIsAppended) {
  // The default situation: the configured collector names the authentication log that is
  // also the well-known candidate, and a second collector reaches it through a symlink.
  // One reader serves them all, so each line counts once.
  const auto auth_log = dir.write("var/log/auth.log", failed_login("203.0.113.91"));
  // The symlink makes the second collector name the same file by another path.
  std::filesystem::create_symlink(auth_log, path("var/log/auth-link.log"));
  dir.write("etc/quellis/config.yaml",
            fmt::format("paths: {{rules: {}}}\naudit: {{path: {}}}\ncollectors: [{{path: {}}}, {{path: {}}}]\n",
                        path("etc/quellis/rules.d").string(), path("var/log/quellis/audit.log").string(),
                        auth_log.string(), path("var/log/auth-link.log").string()));
  auto d = make_daemon();
  load_rules(*d);
  d->ingest->start();
  // Both collector paths and the well-known candidate collapse into one planned file, so no line
  // can be read twice.
  ASSERT_EQ(d->ingest->plan().files.size(), 1u);
  append("var/log/auth.log", failed_login("203.0.113.90"));
  run_pass(*d);
  run_pass(*d);
  // One hit across two passes: neither the second pass nor the second path reads the appended line
  // again.
  EXPECT_EQ(ssh_hits(*d, "203.0.113.90"), 1u);
  EXPECT_EQ(ssh_hits(*d, "203.0.113.91"), 0u) << "a line present before the start was read";
}

TEST_F(MainLoop, TickRunsOnlyWhenMoreThanSixtySecondsPassed) {
  struct Case {
    std::string_view name;
    std::chrono::nanoseconds after_last_tick;
    bool want_ran;
  };
  // The boundary is strict: exactly 60 s does not tick, 60 s plus one nanosecond does.
  const std::vector<Case> cases = {
      {"59 s", 59s, false},
      {"exactly 60 s", 60s, false},
      {"60 s and a nanosecond", 60s + 1ns, true},
      {"two minutes", 120s, true},
  };
  write_config("observe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = make_daemon();
    // Stamping last_tick now makes the elapsed time exactly after_last_tick once the clock moves.
    d->last_tick = monotonic.now();
    // The block expires 10 s from now, so every case passes its expiry; only a tick that runs
    // lifts it, which ties the block's presence to want_ran.
    d->actuator.blocks().insert("203.0.113.20", clock.now() + 10s);
    // Only clock is advanced, yet the tick reads monotonic time, so advancing clock must move
    // monotonic too.
    clock.advance(c.after_last_tick);
    const MonoTime begin = monotonic.now();
    EXPECT_EQ(maintenance_tick(*d), c.want_ran);
    EXPECT_EQ(d->actuator.blocks().contains("203.0.113.20"), !c.want_ran);
    // A tick that runs sets last_tick to the time it began; a skipped tick leaves the old stamp.
    EXPECT_EQ(d->last_tick == begin, c.want_ran);
  }
}

TEST_F(MainLoop, TickOfTheRunningLoopFallsOnTheFirstPassAfterSixtySeconds) {
  write_config("observe");
  auto d = make_daemon();
  int unblocked_at = 0;
  const int status = run(*d, 700, [&](int pass) {
    // The block expires the moment it is added, but it stays until a tick runs.
    if (pass == 1) d->actuator.blocks().insert("203.0.113.21", clock.now());
    if (unblocked_at == 0 && !d->actuator.blocks().contains("203.0.113.21")) unblocked_at = pass;
  });
  ASSERT_EQ(status, 0);
  // Pass n begins n * 100 ms after the loop: pass 600 is exactly 60 s (no tick), pass 601
  // ticks; its effect is seen before pass 602.
  EXPECT_EQ(unblocked_at, 602);
  EXPECT_TRUE(logged("UNBLOCKED 203.0.113.21 (expired)"));
}

// `unban` rewrites blocks.json under the running daemon; the address's next failures are
// evaluated again at once instead of being dropped as "already blocked".
TEST_F(MainLoop, AnUnbanByTheOperatorTakesEffectBeforeTheNextLine) {
  write_config("enforce");
  auto d = make_daemon();
  const int status = run(*d, 4, [&](int pass) {
    if (pass == 1) {
      for (int i = 0; i < 3; ++i) append("var/log/app-auth.log", failed_login("203.0.113.7"));
    }
    if (pass == 2) {
      ASSERT_TRUE(d->actuator.blocks().contains("203.0.113.7"));
      // What `unban` leaves behind: the file without the address, replaced by rename.
      ASSERT_TRUE(write_file_atomic(root.state_file("blocks.json"),
                                    R"({"blocks": [], "count": 0, "updated": "x"})"));
      // Three failures after the unban: had the address still counted as blocked in memory, the
      // gate would drop them.
      for (int i = 0; i < 3; ++i) append("var/log/app-auth.log", failed_login("203.0.113.7"));
    }
  });
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(logged("UNBLOCKED 203.0.113.7 (removed from blocks.json)"));
  EXPECT_TRUE(logged("BLOCKED 203.0.113.7 by ssh_bruteforce for 3600s (30 minutes, #1)"));
  // The second block is longer and numbered #2, so the unban did not reset the offence count.
  EXPECT_TRUE(logged("BLOCKED 203.0.113.7 by ssh_bruteforce for 21600s (6 hours, #2)"));
  EXPECT_TRUE(d->actuator.blocks().contains("203.0.113.7"));
}

// The real firewall in a private network namespace: a reload of the host's ruleset under
// the running daemon is repaired by the next tick, and a restarted daemon re-adopts the
// kernel's blocks with the expiries blocks.json recorded.
class MainLoopKernel : public DaemonFixture {
 protected:
  // The tests flush the whole ruleset, so they need root and run in their own network namespace,
  // away from the host's firewall.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "network namespaces unavailable";
    // With the real runner the daemon's nft commands reach the kernel instead of being recorded.
    env_runner = &system_runner;
  }

  // An element counts as present only when nft ran and exited with status 0; a failed run reads as
  // absent.
  bool in_set(const std::string& set, const std::string& element) {
    auto r = system_runner.run({"/usr/sbin/nft", "get", "element", "inet", "filter", set, "{ " + element + " }"},
                               std::chrono::seconds(30));
    return r && r->wait_status == 0;
  }

  SystemCommandRunner system_runner;
};

TEST_F(MainLoopKernel, AFlushedRulesetIsRebuiltWithinOneTickAndARestartReadopts) {
  write_config("enforce", "actuator:\n  backend: nftables\n  table: filter\n  chain: QUELLIS\n");
  auto d = make_daemon();
  bool flushed_seen = false;
  const int status = run(*d, 6, [&](int pass) {
    if (pass == 1) {
      for (int i = 0; i < 3; ++i) {
        // Each append carries an IPv4 and an IPv6 failure, so both sets get one block after three
        // appends.
        append("var/log/app-auth.log", failed_login("203.0.113.7") + failed_login("2001:db8::7"));
      }
    }
    if (pass == 2) {
      ASSERT_TRUE(in_set("QUELLIS_v4", "203.0.113.7"));
      ASSERT_TRUE(in_set("QUELLIS_v6", "2001:db8::7"));
      // The flush drops the table and both sets; flushed_seen checks that the element really went.
      ASSERT_EQ(system_runner.run({"/usr/sbin/nft", "flush", "ruleset"}, std::chrono::seconds(30))->wait_status, 0);
      flushed_seen = !in_set("QUELLIS_v4", "203.0.113.7");
      clock.advance(61s);  // the next pass runs the tick
    }
  });
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(flushed_seen);
  EXPECT_TRUE(in_set("QUELLIS_v4", "203.0.113.7"));
  EXPECT_TRUE(in_set("QUELLIS_v6", "2001:db8::7"));
  const auto messages = log_messages();
  // Exactly one warning, naming both blocks, shows the tick rebuilt once and re-applied the v4 and
  // the v6 block.
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       " WARN Firewall rules were missing; re-created them and re-applied 2 blocks"),
            1);
  const auto expiry = d->actuator.blocks().expiry("203.0.113.7");
  ASSERT_TRUE(expiry);
  // Destroying the daemon leaves the kernel's sets in place, which the restarted daemon then
  // finds.
  d.reset();

  // A restart keeps the recorded expiry (one hour), not a fresh 24 hours.
  auto again = make_daemon();
  ASSERT_EQ(run(*again, 1), 0);
  EXPECT_TRUE(logged("Synced 2 existing blocks from firewall"));
  // The adopted expiry must match the first daemon's to the tick.
  EXPECT_EQ(again->actuator.blocks().expiry("203.0.113.7"), expiry);
}

void set_mtime(const std::filesystem::path& path, long long seconds) {
  // Both the access and modification times are set to whole seconds since the epoch. ASSERT in a
  // void helper returns from the helper only, and the test carries on.
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(MainLoop, RuleFileEditedInPlaceReloadsOnce) {
  write_config("observe");
  const auto rules_dir = path("etc/quellis/rules.d");
  const auto ssh = path("etc/quellis/rules.d/ssh.yaml");
  // Pinning the file and directory to an old time makes every later mtime a clear change.
  set_mtime(ssh, 1'000'000);
  set_mtime(rules_dir, 1'000'000);
  auto d = make_daemon();
  load_rules(*d);
  ASSERT_EQ(d->rules.rules().at("ssh_bruteforce").threshold, 3u);

  auto tick = [&] {
    clock.advance(61s);
    ASSERT_TRUE(maintenance_tick(*d));
  };
  auto rewrite = [&](std::string_view threshold, long long mtime) {
    std::string text(test::SSH_RULE);
    // The 12 characters are "threshold: 3"; the rule text must contain it, or find gives npos and
    // replace throws.
    text.replace(text.find("threshold: 3"), 12, fmt::format("threshold: {}", threshold));
    std::ofstream(ssh, std::ios::trunc) << text;  // in place: the directory keeps its time
    set_mtime(ssh, mtime);
  };

  tick();  // nothing changed
  EXPECT_EQ(d->rules.rules().at("ssh_bruteforce").threshold, 3u);

  // A newer file mtime on an unchanged directory time is enough to reload on the next tick.
  rewrite("7", 2'000'000);
  tick();
  EXPECT_EQ(d->rules.rules().at("ssh_bruteforce").threshold, 7u);

  // The file changes again but keeps its time: a loader that reloads at every tick would
  // pick this up, one that reloads once per change does not.
  rewrite("9", 2'000'000);
  tick();
  tick();
  // Same mtime as the last reload, so two ticks keep threshold 7 although the file now says 9.
  EXPECT_EQ(d->rules.rules().at("ssh_bruteforce").threshold, 7u);

  // A new file changes the directory's time.
  dir.write("etc/quellis/rules.d/more.yaml",
            "rule_id: more\nwhen: {events: [web_scan]}\nmatch: {threshold: 5}\nthen: {action: block}\n");
  // A newer directory time reloads the whole set, which also picks up the earlier edit to 9.
  set_mtime(rules_dir, 3'000'000);
  tick();
  EXPECT_EQ(d->rules.rules().count("more"), 1u);
  EXPECT_EQ(d->rules.rules().at("ssh_bruteforce").threshold, 9u);
}

TEST_F(MainLoop, SighupReloadsRulesAndMode) {
  struct Case {
    std::string_view name;
    std::string_view file_mode;              // what the file says at the SIGHUP
    std::optional<std::string> start_override;  // --mode
    std::string_view start_file_mode;
    std::string_view want_mode;
    std::string_view want_source;
    std::string_view want_change_log;  // "" when the mode stays
    bool want_setup_again;
  };
  // "observe\nmode: twice" repeats the mode key and the file fails to load; "ENFORCE" is refused
  // too. In both cases the running mode and its source stay.
  const std::vector<Case> cases = {
      {"file says observe, daemon enforces after --mode", "observe", "enforce", "observe", "observe",
       "config_reload", "SIGHUP: Mode changed enforce -> observe", false},
      {"file switched to enforce", "enforce", std::nullopt, "observe", "enforce", "config_reload",
       "SIGHUP: Mode changed observe -> enforce", true},
      {"same mode", "observe", std::nullopt, "observe", "observe", "config", "", false},
      {"capitalised ENFORCE is refused and the running mode stays", "ENFORCE", std::nullopt, "observe",
       "observe", "config", "", false},
      {"unloadable file leaves the mode", "observe\nmode: twice", "enforce", "observe", "enforce",
       "cli_override", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(c.start_file_mode);
    // Removed before each daemon is built, so every case starts with one rule and the reload
    // counts 1 -> 2.
    std::filesystem::remove(path("etc/quellis/rules.d/extra.yaml"));
    auto d = make_daemon(c.start_override);
    load_rules(*d);
    // The actuator starts in the mode the daemon resolved, file or --mode.
    d->actuator.set_mode(d->config.mode);

    dir.write("etc/quellis/rules.d/extra.yaml", "rule_id: extra\nwhen: {events: [web_scan]}\nmatch: {threshold: 5}\nthen: {action: block}\n");
    write_config(c.file_mode);
    // Cleared so that only commands issued by the reload are seen; firewall setup runs again only
    // on a switch to enforce.
    runner.clear();
    // The handlers set reload_requested; two raises before one handle_reload_request call give a
    // single reload.
    install_signal_handlers(d->sink.running, d->reload_requested);
    ::raise(SIGHUP);
    ::raise(SIGHUP);  // two within one pass: one reload
    reset_signal_handlers();

    EXPECT_TRUE(handle_reload_request(*d));
    // The first call consumed the request, so the second has nothing to do.
    EXPECT_FALSE(handle_reload_request(*d));
    EXPECT_EQ(d->config.mode, c.want_mode);
    EXPECT_EQ(d->mode_source, c.want_source);
    EXPECT_EQ(d->firewall.dry_run, c.want_mode != "enforce");
    if (!c.want_change_log.empty()) {
      EXPECT_TRUE(logged(c.want_change_log));
    }
    EXPECT_EQ(!runner.calls().empty(), c.want_setup_again);
    EXPECT_TRUE(logged("SIGHUP: Rules reloaded 1 -> 2"));
    // A file that does not load is said, not swallowed.
    const std::vector<std::string> messages = log_messages();
    const bool load_error_logged = std::any_of(
        messages.begin(), messages.end(), [](const std::string& line) {
          return line.starts_with("ERROR SIGHUP: configuration ") &&
                 line.find("not loaded, keeping the running one") != std::string::npos;
        });
    // The load error is logged only for the two cases whose file does not load; rules still reload
    // in those cases, as old_count and new_count show.
    EXPECT_EQ(load_error_logged, c.file_mode.find("twice") != std::string_view::npos || c.file_mode == "ENFORCE");

    const auto reloads = audit_records_of("config_reload");
    ASSERT_FALSE(reloads.empty());
    const auto& r = reloads.back();
    EXPECT_EQ(r["trigger"], "SIGHUP");
    EXPECT_EQ(r["old_count"], 1);
    EXPECT_EQ(r["new_count"], 2);
    EXPECT_EQ(r["mode"], std::string(c.want_mode));
  }
}

TEST_F(MainLoop, SighupIsHandledByTheRunningLoop) {
  write_config("observe");
  auto d = make_daemon();
  const int status = run(*d, 3, [&](int pass) {
    if (pass == 1) {
      write_config("enforce");
      // The loop reads the same flag the SIGHUP handler sets, so storing it reaches the reload
      // path without a signal.
      d->reload_requested->store(true);
    }
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(d->config.mode, "enforce");
  EXPECT_FALSE(d->firewall.dry_run);
  EXPECT_EQ(audit_records_of("config_reload").size(), 1u);
}

TEST_F(MainLoop, BaselineStateIsFirstWrittenOnceMoreThan300SecondsHavePassed) {
  write_config("observe");
  const auto state = root.state_file("baseline_state.json");
  struct Case {
    std::string_view name;
    int passes;
    bool saved;
  };
  // Pass k ends k x 100 ms after construction, where the save timer starts.
  for (const Case& c : {Case{"stopped at 200 s", 2001, false}, Case{"exactly 300 s", 3001, false},
                        Case{"300.1 s", 3002, true}}) {
    SCOPED_TRACE(c.name);
    // Removed per case so that existence shows a save by this daemon only.
    std::filesystem::remove(state);
    auto d = make_daemon();
    // Looked at between pass `passes` and the one after it, before the stop's own save.
    std::optional<bool> saved_by_then;
    // One pass more than checked, so the check falls before the stop, whose own save would hide
    // the result.
    ASSERT_EQ(run(*d, c.passes + 1,
                  [&](int pass) {
                    if (pass == c.passes) saved_by_then = std::filesystem::exists(state);
                  }),
              0);
    EXPECT_EQ(saved_by_then, c.saved);
    // A stop saves what was learnt, whenever it comes.
    EXPECT_TRUE(std::filesystem::exists(state));
  }
}

TEST_F(MainLoop, BaselineObservesOnlyEventsThatPassTheGates) {
  write_config("observe");
  auto d = make_daemon();
  ASSERT_NE(d->baseline, nullptr);
  load_rules(*d);
  d->allowlist.load_allowlist();
  process_line(*d, "Failed password for root from 203.0.113.5 port 22 ssh2", "auth");
  // The allowlisted line is dropped before the baseline sees it, which keeps observations at 1.
  process_line(*d, "Failed password for root from 192.0.2.10 port 22 ssh2", "auth");  // allowlisted
  EXPECT_EQ(d->baseline->observations("auth_fail_per_hour"), 1u);

  write_config("observe", "baseline:\n  enabled: false\n");
  // With baseline disabled, make_daemon builds no baseline at all.
  EXPECT_EQ(make_daemon()->baseline, nullptr);
}

TEST_F(MainLoop, IPv6SourcesCountAndBlockByTheirConfiguredPrefix) {
  // An allowlisted host inside one /64 must keep that whole /64 from being blocked.
  dir.write("etc/quellis/allowlist", "192.0.2.10\n2001:db8:2:2::7\n");
  write_config("observe", "safety:\n  ipv6_prefix: 64\n");
  auto d = make_daemon();
  load_rules(*d);
  d->allowlist.load_allowlist();
  // The three hosts share one /64, so their failures add up under the network key and block it as
  // a whole.
  for (const std::string_view host : {"2001:db8:1:1::a", "2001:db8:1:1:ffff::1", "2001:db8:1:1::3"}) {
    process_line(*d, failed_login(host), "auth");
  }
  EXPECT_EQ(ssh_hits(*d, "2001:db8:1:1::/64"), 3u);
  EXPECT_TRUE(d->actuator.blocks().contains("2001:db8:1:1::/64"));
  EXPECT_TRUE(logged("[DRY-RUN] Would block 2001:db8:1:1::/64"));
  // Another address of the blocked network is dropped at the gate.
  process_line(*d, failed_login("2001:db8:1:1::99"), "auth");
  // Still 3: the host from the blocked network never reached the rules.
  EXPECT_EQ(ssh_hits(*d, "2001:db8:1:1::/64"), 3u);

  for (const std::string_view host : {"2001:db8:2:2::1", "2001:db8:2:2::2", "2001:db8:2:2::3"}) {
    process_line(*d, failed_login(host), "auth");
  }
  // The allowlisted 2001:db8:2:2::7 lies in this /64, so no address of it is counted or blocked.
  EXPECT_EQ(ssh_hits(*d, "2001:db8:2:2::/64"), 0u);
  EXPECT_FALSE(d->actuator.blocks().contains("2001:db8:2:2::/64"));
}

TEST_F(MainLoop, LoopReturnsAtOnceWhenNotRunning) {
  write_config("observe");
  auto d = make_daemon();
  d->request_stop();
  // request_stop before main_loop makes it return without a single pass, and so without a pause.
  main_loop(*d);
  EXPECT_EQ(pauses, 0);
}

}  // namespace
}  // namespace quellis
