#pragma once
// Following a log file through a `tail -F` child and a detached reader thread.

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/child_process.hpp"
#include "common/line_queue.hpp"
#include "collectors/read_error_report.hpp"
#include "common/root.hpp"
#include "config/config.hpp"

namespace quellis {

/// One followed file. Discarding it kills and reaps its `tail` child, which ends the
/// reader thread's stream; a collector is never restarted.
class FileCollector {
 public:
  /// Starts nothing; `source_type` is the label queued with every line ("auth", "web").
  FileCollector(std::string path, std::string source_type);
  /// Clears `running`, then SIGKILLs and reaps the child if it has not been reaped yet.
  ~FileCollector();
  FileCollector(const FileCollector&) = delete;
  FileCollector& operator=(const FileCollector&) = delete;

  /// Runs `tail -F -n 0 path` and starts the reader that queues its lines into `sink`
  /// while `*sink.running`; false (with a log line) when the file is missing or tail
  /// cannot be run. Call at most once.
  bool start(const LineSink& sink);

  /// Opens the file for reading with the daemon's own rights (those `tail` runs with): a
  /// file that exists but cannot be read is logged at WARN with the error, once until a
  /// later check finds it readable again. `tail -F` keeps retrying meanwhile, so lines
  /// flow again by themselves. A missing file is not reported. Returns whether readable.
  bool check_access();

  const std::string& path() const { return m_path; }
  const std::string& source_type() const { return m_source_type; }
  /// True from a successful start until the collector is discarded.
  bool running() const { return m_running->load(); }
  /// The tail child's pid while one is held and not reaped.
  std::optional<pid_t> child_pid() const;

 private:
  std::string m_path;
  std::string m_source_type;
  std::shared_ptr<std::atomic<bool>> m_running = std::make_shared<std::atomic<bool>>(false);
  std::optional<ChildProcess> m_child;
  ReadErrorReport m_read_error;
};

/// The daemon's list of started file collectors, in start order.
using FileCollectors = std::vector<std::unique_ptr<FileCollector>>;

/// Follows the first existing of /var/log/auth.log, /var/log/secure, /var/log/messages as
/// "auth" and /var/log/nginx/access.log as "web" (paths under `root`), appending each
/// collector that started to `file_collectors`. A file that a collector of `configured`
/// names with `enabled: false` (same path, or the same file through another name) is not
/// followed; the next "auth" candidate is not taken in its place. Does nothing but log when
/// the list is already non-empty.
void start_file_collectors(FileCollectors& file_collectors, const LineSink& sink, const Root& root,
                           std::span<const CollectorConfig> configured = {});

/// check_access on every collector; the main loop calls it at each maintenance tick.
void check_file_collectors_access(FileCollectors& file_collectors);

/// Whether `path` is a file that one of `configured` names with `enabled: false`.
bool disabled_in_config(const std::string& path, std::span<const CollectorConfig> configured);

}  // namespace quellis
