#pragma once
// The one seam through which short-lived tools (nft, iptables, systemctl, ...) are run.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.hpp"
#include "common/error.hpp"

namespace quellis {

/// What a finished tool run produced.
struct CommandOutput {
  std::string stdout_text;
  std::string stderr_text;
  int wait_status = 0;
  bool timed_out = false;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  /// Runs argv (program first) with stdin from /dev/null, capturing both streams in full.
  /// With a timeout, a child still running then is killed with SIGKILL and reaped.
  /// Fails only when the program could not be started.
  virtual tl::expected<CommandOutput, SpawnError> run(
      const std::vector<std::string>& argv,
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) = 0;
};

/// Runs real processes.
class SystemCommandRunner final : public CommandRunner {
 public:
  tl::expected<CommandOutput, SpawnError> run(
      const std::vector<std::string>& argv,
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) override;
};

/// Test double: records every argv and answers from a queue of scripted replies
/// (default: exit 0 with empty output).
class RecordingCommandRunner final : public CommandRunner {
 public:
  using Reply = tl::expected<CommandOutput, SpawnError>;

  tl::expected<CommandOutput, SpawnError> run(
      const std::vector<std::string>& argv,
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) override;

  /// Queues the reply for the next call whose argv starts with `prefix` (empty: any call).
  void expect(std::vector<std::string> prefix, Reply reply);
  /// Convenience replies.
  static Reply ok(std::string stdout_text = {});
  static Reply exit_code(int code, std::string stderr_text = {});
  static Reply not_found();

  std::vector<std::vector<std::string>> calls() const;
  std::vector<std::optional<std::chrono::milliseconds>> timeouts() const;
  void clear();

 private:
  struct Scripted {
    std::vector<std::string> prefix;
    Reply reply;
  };
  mutable std::mutex m_mutex;
  std::vector<Scripted> m_replies;
  std::vector<std::vector<std::string>> m_calls;
  std::vector<std::optional<std::chrono::milliseconds>> m_timeouts;
};

/// Runs program+args and turns failure into the texts operators see:
/// "{label} failed to execute: {error} (os error N) (cmd={program} {args})" and
/// "{label} failed: exit={status}, stderr='{stderr}' (cmd={program} {args})".
Result<CommandOutput> run_command(CommandRunner& runner, const std::string& program,
                                  const std::vector<std::string>& args, std::string_view label,
                                  std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace quellis
