#pragma once
// A scripted `journalctl` (and a `pgrep` that finds nothing), first on PATH, under a temp
// root that has /run/systemd/system. Control files beside the script decide its answers:
//   version_status        exit status of --version (default 0)
//   probe_out, probe_status   output and status of the -n 1 probe (default: one entry, 0)
//   follow_out, follow_err    what follow mode prints on stdout and stderr
//   follow_stay           when present, follow mode stays alive (exec sleep) after printing
//   follow_close          when present, follow mode closes its stdout, then stays alive
//   follow_hold           when present, a helper keeps follow mode's stdout open until the
//                         script has become a zombie, so the reader's end of stream always
//                         finds an exited child
//   follow_orphan         when present, follow mode leaves a background `sleep` holding its
//                         stdout (pid in "orphan_pid") and exits: the child is gone but the
//                         pipe stays open
//   follow_status         exit status of follow mode otherwise (default 0)
// Every invocation appends its arguments, '|'-terminated, to "calls" ("pgrep_calls").

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/collector_test_support.hpp"
#include "ingest/journald_collector.hpp"
#include "support/temp_dir.hpp"

namespace quellis::test {

/// The wall time the scripted tests start readers at: 2023-11-14T22:13:20Z.
inline constexpr std::int64_t READER_START_S = 1'700'000'000;
/// An entry time after the reader's start: a live line.
inline constexpr std::int64_t LIVE_US = (READER_START_S + 60) * 1'000'000;

/// One line of `journalctl -o json` output.
inline std::string journal_json(std::string_view message, std::string_view ident = "sshd", int pid = 42,
                                std::int64_t realtime_us = LIVE_US, std::string_view cursor = "") {
  nlohmann::json entry = {{"MESSAGE", message},       {"SYSLOG_IDENTIFIER", ident},
                          {"_PID", std::to_string(pid)}, {"_HOSTNAME", "host"},
                          {"__REALTIME_TIMESTAMP", std::to_string(realtime_us)}};
  if (!cursor.empty()) {
    entry["__CURSOR"] = cursor;
  }
  return entry.dump() + "\n";
}

/// The line the reader makes of journal_json(message, ident, pid) at LIVE_US.
inline std::string live_line(std::string_view message, std::string_view ident = "sshd", int pid = 42) {
  return fmt::format("2023-11-14T22:14:20+0000 host {}[{}]: {}", ident, pid, message);
}

class ScriptedJournal {
 public:
  ScriptedJournal() : m_bin(make_bin(m_dir)), m_path(m_bin) {
    write_script(m_bin / "journalctl",
                 "#!/bin/sh\n"
                 "d=$(dirname \"$0\")\n"
                 "for a in \"$@\"; do printf '%s|' \"$a\"; done >> \"$d/calls\"\n"
                 "echo >> \"$d/calls\"\n"
                 "status() { cat \"$d/$1\" 2>/dev/null || echo 0; }\n"
                 "case \"$1\" in\n"
                 "  --version) echo 'systemd 252 (fake)'; exit $(status version_status) ;;\n"
                 "  -n) if [ -f \"$d/probe_out\" ]; then cat \"$d/probe_out\"; else echo 'probe entry'; fi\n"
                 "      exit $(status probe_status) ;;\n"
                 "  -f) if [ -f \"$d/follow_err\" ]; then cat \"$d/follow_err\" >&2; fi\n"
                 "      if [ -f \"$d/follow_out\" ]; then cat \"$d/follow_out\"; fi\n"
                 "      if [ -f \"$d/follow_stay\" ]; then exec sleep 600; fi\n"
                 "      if [ -f \"$d/follow_close\" ]; then exec >&-; exec sleep 600; fi\n"
                 "      if [ -f \"$d/follow_orphan\" ]; then sleep 600 & echo $! > \"$d/orphan_pid\"; fi\n"
                 "      if [ -f \"$d/follow_hold\" ]; then\n"
                 "        me=$$\n"
                 "        ( while [ -e /proc/$me ] && ! grep -q ') Z' /proc/$me/stat; do sleep 0.01; done ) &\n"
                 "      fi\n"
                 "      exit $(status follow_status) ;;\n"
                 "esac\n"
                 "exit 64\n");
    write_script(m_bin / "pgrep",
                 "#!/bin/sh\n"
                 "for a in \"$@\"; do printf '%s|' \"$a\"; done >> \"$(dirname \"$0\")/pgrep_calls\"\n"
                 "echo >> \"$(dirname \"$0\")/pgrep_calls\"\n"
                 "exit 1\n");
    std::filesystem::create_directories(m_dir.path() / "root/run/systemd/system");
  }

  /// Writes a control file.
  void set(const std::string& name, std::string_view content) const {
    std::ofstream(m_bin / name, std::ios::binary) << content;
  }
  std::filesystem::path root_dir() const { return m_dir.path() / "root"; }
  Root root() const { return Root(root_dir()); }

  /// Reads a file the script wrote beside itself ("" when missing).
  std::string read(const std::string& name) const {
    std::ifstream in(m_bin / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  /// The argument lists journalctl was called with, in order.
  std::vector<std::string> calls() const { return read_lines(m_bin / "calls"); }
  /// The argument lists pgrep was called with, in order.
  std::vector<std::string> pgrep_calls() const { return read_lines(m_bin / "pgrep_calls"); }

  /// Production runner, this root, and a pause that does not sleep.
  JournaldEnv env() const {
    JournaldEnv env;
    env.root = root();
    env.wall_now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(READER_START_S)); };
    env.pause = [](std::chrono::milliseconds) {};
    return env;
  }

 private:
  static std::vector<std::string> read_lines(const std::filesystem::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      out.push_back(line);
    }
    return out;
  }
  static std::filesystem::path make_bin(const TempDir& dir) {
    std::filesystem::create_directories(dir.path() / "bin");
    return dir.path() / "bin";
  }

  TempDir m_dir;
  std::filesystem::path m_bin;
  ScopedPathPrefix m_path;
};

/// A window clock driven by the reader's own calls: the first call (when the reader
/// starts) and the next `lines_in_window` calls read `base`; every later call reads one
/// second later. The result does not depend on how fast lines arrive.
inline std::function<MonotonicTime()> window_closing_after(std::size_t lines_in_window) {
  auto calls = std::make_shared<std::atomic<std::size_t>>(0);
  const MonotonicTime base{std::chrono::hours(1)};
  return [calls, lines_in_window, base] {
    const std::size_t index = calls->fetch_add(1);
    return index > lines_in_window ? base + std::chrono::seconds(1) : base;
  };
}

}  // namespace quellis::test
