/*
 * Drives SyslogEmitter with a Recorder whose sender appends each line to a vector, so every test
 * sees exactly which lines would be sent. A record is selected by the settings' mode, by its
 * decision or type matching the emit list, or by critical severity. The expected lines all read as
 * a fixed prefix, the kind, the decision or "info", then ip= and seq=. A per-key rate limit keyed
 * by syslog_rate_key suppresses repeats within the interval, and its table is swept once it grows
 * past a hundred keys. The last test shows AuditLog::append passing each stored record, with its
 * assigned seq, through the same emitter.
 */
#include "audit/syslog_emitter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "audit/audit_log.hpp"
#include "common/time_text.hpp"
#include "support/temp_dir.hpp"

namespace quellis {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Fixed reference instant; only offsets from it matter to the rate limit and the sweep.
const TimePoint T0 = *parse_rfc3339("2025-03-01T14:00:00Z");

// The sender lambda captures this, so a Recorder must outlive any emitter holding its sender.
struct Recorder {
  std::vector<std::string> lines;
  SyslogSender sender() {
    return [this](const std::string& text) { lines.push_back(text); };
  }
};

// A minimal block decision; its seq becomes the number after "seq=" in the line.
json block(std::string ip, int seq) {
  return {{"type", "decision"}, {"decision", "block"}, {"ip", std::move(ip)}, {"seq", seq}};
}

TEST(SyslogEmitter, SelectsByModeDecisionTypeAndSeverity) {
  const SyslogSettings defaults;
  SyslogSettings empty_emit;
  // An emptied list still lets startup and shutdown through, but no decisions.
  empty_emit.emit.clear();
  SyslogSettings remote;
  remote.mode = "remote";
  SyslogSettings capitalised;
  // The mode is compared exactly, so "Local" emits nothing, just like remote.
  capitalised.mode = "Local";
  struct Case {
    std::string_view name;
    std::optional<SyslogSettings> settings;
    json record;
    std::vector<std::string> want;
  };
  // A missing ip prints empty, and a missing or negative seq prints 0. A missing type prints as
  // "event". The word after the kind is the decision for decision records and "info" otherwise. A
  // non-text decision or one differing in case is not matched.
  const Case cases[] = {
      {"block decision", defaults, block("198.51.100.4", 7), {"quellis: decision block ip=198.51.100.4 seq=7"}},
      {"permanent block", defaults,
       {{"type", "decision"}, {"decision", "permanent_block"}, {"ip", "198.51.100.5"}, {"seq", 8}},
       {"quellis: decision permanent_block ip=198.51.100.5 seq=8"}},
      {"alert decision is not in the list", defaults,
       {{"type", "alert"}, {"ip", "198.51.100.4"}, {"seq", 3}}, {}},
      {"egress alert by type", defaults,
       {{"type", "egress_alert"}, {"severity", "high"}, {"process", "curl"}, {"seq", 2}},
       {"quellis: egress_alert info ip= seq=2"}},
      {"critical severity of a kind outside the list", defaults,
       {{"type", "correlation_match"}, {"severity", "critical"}, {"ip", "192.0.2.1"}, {"seq", 4}},
       {"quellis: correlation_match info ip=192.0.2.1 seq=4"}},
      {"selected by severity alone", defaults, {{"severity", "critical"}}, {"quellis: event info ip= seq=0"}},
      {"startup with an empty list", empty_emit, {{"type", "startup"}, {"seq", 1}},
       {"quellis: startup info ip= seq=1"}},
      {"shutdown with an empty list", empty_emit, {{"type", "shutdown"}, {"seq", 9}},
       {"quellis: shutdown info ip= seq=9"}},
      {"block with an empty list", empty_emit, block("198.51.100.4", 7), {}},
      {"case matters in the list", defaults,
       {{"type", "decision"}, {"decision", "Block"}, {"ip", "198.51.100.4"}}, {}},
      {"non-text decision", defaults, {{"type", "decision"}, {"decision", 1}}, {}},
      {"negative seq shows as 0", defaults, {{"type", "startup"}, {"seq", -3}}, {"quellis: startup info ip= seq=0"}},
      {"remote mode", remote, {{"type", "startup"}}, {}},
      {"mode is case-sensitive", capitalised, {{"type", "startup"}}, {}},
      {"no settings", std::nullopt, {{"type", "startup"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    // A fresh emitter per case keeps one case's rate entries from suppressing another's line.
    SyslogEmitter emitter(c.settings, rec.sender());
    emitter.emit_to_syslog(c.record, T0);
    EXPECT_EQ(rec.lines, c.want);
  }
}

TEST(SyslogEmitter, RateKeyIsTheKindAndTheFirstSource) {
  struct Case {
    std::string_view name;
    json record;
    std::string_view want;
  };
  // The key is the type, a colon, then the first text value among ip, process and remote_ip, in
  // that order. Without a type the kind is "unknown", and without a source the colon is dropped as
  // well.
  const Case cases[] = {
      {"kind and address", block("198.51.100.4", 1), "decision:198.51.100.4"},
      {"address wins over process", {{"type", "egress_alert"}, {"ip", "a"}, {"process", "b"}}, "egress_alert:a"},
      {"process wins over remote address", {{"type", "egress_alert"}, {"process", "b"}, {"remote_ip", "c"}},
       "egress_alert:b"},
      {"remote address", {{"type", "egress_alert"}, {"remote_ip", "c"}}, "egress_alert:c"},
      {"non-text address is skipped", {{"type", "x"}, {"ip", 5}, {"remote_ip", "c"}}, "x:c"},
      {"no kind, no source", {{"severity", "critical"}}, "unknown"},
      {"no kind with a process", {{"process", "nc"}}, "unknown:nc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(syslog_rate_key(c.record), c.want);
  }
}

TEST(SyslogEmitter, LimitsOneLinePerKeyAndInterval) {
  Recorder rec;
  SyslogEmitter emitter(SyslogSettings{}, rec.sender());
  emitter.emit_to_syslog(block("198.51.100.4", 1), T0);
  // The interval is measured from the last line actually sent, not from the last attempt. The try
  // at 29.9 s is suppressed, while the one at exactly 30 s, 30 s after the line at T0, goes out
  // despite the suppressed attempt at 10 s.
  emitter.emit_to_syslog(block("198.51.100.4", 2), T0 + 10s);         // same key: suppressed
  emitter.emit_to_syslog(block("198.51.100.9", 3), T0 + 10s);         // other address: own line
  emitter.emit_to_syslog(block("198.51.100.4", 4), T0 + 29900ms);     // still within 30 s
  emitter.emit_to_syslog(block("198.51.100.4", 5), T0 + 30s);         // interval elapsed
  EXPECT_EQ(rec.lines, (std::vector<std::string>{"quellis: decision block ip=198.51.100.4 seq=1",
                                                 "quellis: decision block ip=198.51.100.9 seq=3",
                                                 "quellis: decision block ip=198.51.100.4 seq=5"}));
}

TEST(SyslogEmitter, ZeroIntervalSendsEveryRecord) {
  Recorder rec;
  SyslogSettings settings;
  // A zero interval lets every record through, even at the same instant with the same key.
  settings.rate_limit_seconds = 0;
  SyslogEmitter emitter(settings, rec.sender());
  for (int i = 1; i <= 3; ++i) {
    emitter.emit_to_syslog(block("198.51.100.4", i), T0);
  }
  EXPECT_EQ(rec.lines.size(), 3u);
}

TEST(SyslogEmitter, SweepsStaleKeysOnceTheTableHoldsMoreThanAHundred) {
  Recorder rec;
  SyslogEmitter emitter(SyslogSettings{}, rec.sender());
  // A hundred distinct addresses at one instant each get a line and a key of their own.
  for (int i = 0; i < 100; ++i) {
    emitter.emit_to_syslog(block("10.0.0." + std::to_string(i), i), T0);
  }
  emitter.emit_to_syslog(block("10.0.1.1", 0), T0 + 30s);
  // 101 keys, but none is older than twice the interval yet.
  EXPECT_EQ(emitter.rate_table_size(), 101u);
  emitter.emit_to_syslog(block("10.0.1.2", 0), T0 + 60s);
  // The first hundred were last sent exactly 60 s ago: not later than now - 60 s, so gone.
  EXPECT_EQ(emitter.rate_table_size(), 2u);
  // 10.0.1.1 (sent at 30 s) is still remembered and suppressed; a swept key is sent at once.
  emitter.emit_to_syslog(block("10.0.1.1", 1), T0 + 59s);
  emitter.emit_to_syslog(block("10.0.0.1", 1), T0 + 60s);
  EXPECT_EQ(rec.lines.back(), "quellis: decision block ip=10.0.0.1 seq=1");
  EXPECT_EQ(rec.lines.size(), 103u);
}

TEST(SyslogEmitter, NothingIsSentWhenTheTextHoldsANul) {
  Recorder rec;
  SyslogEmitter emitter(SyslogSettings{}, rec.sender());
  // The explicit length 17 keeps the NUL and the bytes after it in the address. The whole line is
  // withheld, not cut off at the NUL.
  emitter.emit_to_syslog(block(std::string("198.51.100.4\0evil", 17), 1), T0);
  EXPECT_TRUE(rec.lines.empty());
  // Format directives are plain text to the sender.
  emitter.emit_to_syslog(block("%n%s%x", 2), T0);
  EXPECT_EQ(rec.lines, (std::vector<std::string>{"quellis: decision block ip=%n%s%x seq=2"}));
}

TEST(SyslogEmitter, AuditAppendCopiesTheCompleteRecord) {
  test::TempDir dir;
  const Root root(dir.path());
  FakeClock clock(T0);
  Recorder rec;
  // The log's own numbering supplies seq 1 and 2 to the emitter. The alert, outside the default
  // list and not critical, produces no line, though it is still appended.
  AuditLog log(dir.path() / "audit.log", root, clock, SyslogSettings{}, rec.sender());
  log.append({{"type", "startup"}, {"version", "3.9.8"}});
  log.append({{"type", "decision"}, {"decision", "block"}, {"ip", "203.0.113.7"}});
  log.append({{"type", "alert"}, {"ip", "203.0.113.7"}});
  EXPECT_EQ(rec.lines, (std::vector<std::string>{"quellis: startup info ip= seq=1",
                                                 "quellis: decision block ip=203.0.113.7 seq=2"}));
}

}  // namespace
}  // namespace quellis
