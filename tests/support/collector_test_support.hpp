#pragma once
// Helpers for tests that drive real collector processes and threads: log capture, waits
// with deadlines, a PATH override for scripted tools, and /proc probes.

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"

namespace quellis::test {

/// Captures every log line of the process while alive; the named targets also pass DEBUG.
class LogCapture {
 public:
  struct Entry {
    std::string level;
    std::string message;
    bool operator==(const Entry&) const = default;
  };

  explicit LogCapture(std::vector<std::string> debug_targets = {})
      : m_stream(&m_buf), m_debug_targets(std::move(debug_targets)) {
    for (const auto& target : m_debug_targets) {
      log::get(target)->set_level(spdlog::level::debug);
    }
    log::init_logging(&m_stream);
  }
  ~LogCapture() {
    log::init_logging(nullptr);
    for (const auto& target : m_debug_targets) {
      log::get(target)->set_level(spdlog::level::info);
    }
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// Every captured line as (level, message), in order.
  std::vector<Entry> entries() const {
    std::vector<Entry> out;
    std::istringstream lines(log::strip_ansi(m_buf.text()));
    std::string line;
    // "YYYY-MM-DD HH:MM:SS LEVEL message"
    while (std::getline(lines, line)) {
      if (line.size() < 26) {
        continue;
      }
      std::string level = line.substr(20, 5);
      level.erase(0, level.find_first_not_of(' '));
      out.push_back({level, line.substr(26)});
    }
    return out;
  }
  std::size_t count(std::string_view level, std::string_view message) const {
    std::size_t n = 0;
    for (const auto& e : entries()) {
      n += (e.level == level && e.message == message) ? 1 : 0;
    }
    return n;
  }
  bool has(std::string_view level, std::string_view message) const { return count(level, message) > 0; }
  /// Messages starting with `prefix`, in order.
  std::vector<std::string> with_prefix(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& e : entries()) {
      if (e.message.rfind(prefix, 0) == 0) {
        out.push_back(e.message);
      }
    }
    return out;
  }

 private:
  // Log writers run on collector threads while the test reads: one lock for both.
  class Buf final : public std::streambuf {
   public:
    std::string text() const {
      std::lock_guard lock(m_mutex);
      return m_text;
    }

   protected:
    int_type overflow(int_type ch) override {
      if (ch != traits_type::eof()) {
        std::lock_guard lock(m_mutex);
        m_text.push_back(static_cast<char>(ch));
      }
      return ch;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      std::lock_guard lock(m_mutex);
      m_text.append(s, static_cast<std::size_t>(n));
      return n;
    }

   private:
    mutable std::mutex m_mutex;
    std::string m_text;
  };

  Buf m_buf;
  std::ostream m_stream;
  std::vector<std::string> m_debug_targets;
};

/// Polls `condition` until it holds or `timeout` passes; returns its last value.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return condition();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

/// Puts `dir` first on PATH for the lifetime of the object.
class ScopedPathPrefix {
 public:
  explicit ScopedPathPrefix(const std::filesystem::path& dir) {
    const char* old = ::getenv("PATH");
    m_old = old != nullptr ? old : "/usr/bin:/bin";
    ::setenv("PATH", (dir.string() + ":" + m_old).c_str(), 1);
  }
  /// Replaces PATH entirely, for tests where a tool must not be found.
  static ScopedPathPrefix only(const std::filesystem::path& dir) {
    ScopedPathPrefix p(dir);
    ::setenv("PATH", dir.c_str(), 1);
    return p;
  }
  ScopedPathPrefix(ScopedPathPrefix&& other) noexcept : m_old(std::move(other.m_old)) { other.m_moved = true; }
  ~ScopedPathPrefix() {
    if (!m_moved) {
      ::setenv("PATH", m_old.c_str(), 1);
    }
  }

 private:
  std::string m_old;
  bool m_moved = false;
};

/// Writes an executable script.
inline void write_script(const std::filesystem::path& path, std::string_view body) {
  std::ofstream(path) << body;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

/// Threads of this process. The first call creates and joins one thread, so that helper
/// threads a sanitizer starts lazily at the first thread creation already exist and are
/// not mistaken for a collector's leaked reader. A joined thread can stay listed for a
/// moment after the join (the kernel releases its task later): the first call waits until
/// it is gone, or a test's count taken then would hold one thread too many.
inline std::size_t thread_count() {
  static const bool warmed_up = [] {
    pid_t tid = 0;
    std::thread([&tid] { tid = ::gettid(); }).join();
    const auto listed = "/proc/self/task/" + std::to_string(tid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::filesystem::exists(listed) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }();
  (void)warmed_up;
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

/// Names of this process's threads.
inline std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    out.push_back(name);
  }
  return out;
}

/// True while a process (running or zombie) has this pid.
inline bool process_exists(pid_t pid) {
  struct stat st {};
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

/// True once `pid` has `path` open and positioned at its end: from then on every byte
/// appended to the file is one that a `tail -n 0` follower reports.
inline bool tail_at_end(pid_t pid, const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path target = fs::canonical(path, ec);
  const auto size = fs::file_size(path, ec);
  if (ec) {
    return false;
  }
  const std::string proc = "/proc/" + std::to_string(pid);
  for (const auto& fd : fs::directory_iterator(proc + "/fd", ec)) {
    if (fs::read_symlink(fd.path(), ec) != target) {
      continue;
    }
    std::ifstream info(proc + "/fdinfo/" + fd.path().filename().string());
    std::string key;
    unsigned long long pos = 0;
    while (info >> key) {
      if (key == "pos:" && info >> pos) {
        return pos == size;
      }
    }
  }
  return false;
}

}  // namespace quellis::test
