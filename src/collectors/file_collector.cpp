/*
 * Follows log files by running `tail -F -n 0` on each one. A detached thread reads the child's
 * stdout, cleans each line and queues it tagged with the collector's source type. Collector and
 * thread share the running flag through a shared_ptr, so the thread can outlive the collector.
 * Destruction clears the flag and kills the child, which ends the pipe. start_file_collectors
 * picks candidate files under the root and skips those disabled in the configuration, while
 * check_access only reports readability.
 */
#include "collectors/file_collector.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "collectors/pipe_line_reader.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace quellis {
namespace {

// Only stat is called, so a file whose metadata can be read counts as present even when its
// content cannot be read.
bool metadata_readable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

struct ReaderArgs {
  std::string path;
  std::string source_type;
  UniqueFd pipe;
  std::shared_ptr<std::atomic<bool>> collector_running;
  LineSink sink;
  // Held by the thread so that a reader finishing during process exit still has a logger.
  std::shared_ptr<spdlog::logger> logger;
};

// Owns the pipe. The loop ends at end of stream, or at the first line read after the collector
// stops. Lines rejected by clean_line are dropped. Lines arriving while the sink is not running
// are also dropped, but still read, so the child never blocks on a full pipe.
void run_reader(ReaderArgs args) {
  PipeLineReader reader(std::move(args.pipe));
  std::string raw;
  while (reader.read_line(raw)) {
    if (!args.collector_running->load()) {
      break;
    }
    const auto cleaned = clean_line(raw);
    if (!cleaned) {
      continue;
    }
    const std::string_view line = *cleaned;
    if (args.sink.running->load()) {
      args.sink.queue->push(QueuedLine{std::string(line), args.source_type});
    }
  }
  reader.close();
  args.logger->debug("FileCollector reader stopped: {}", args.path);
}

}  // namespace

FileCollector::FileCollector(std::string path, std::string source_type)
    : m_path(std::move(path)), m_source_type(std::move(source_type)) {}

FileCollector::~FileCollector() {
  m_running->store(false);
  if (m_child) {
    m_child->kill_and_reap();
  }
}

std::optional<pid_t> FileCollector::child_pid() const {
  if (m_child && m_child->running()) {
    return m_child->pid();
  }
  return std::nullopt;
}

bool FileCollector::check_access() {
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOCTTY keeps a terminal from becoming
  // the controlling one. ENOENT returns false without any report.
  const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) {
      m_read_error.failed(*log::collectors(), m_path, errno);
    }
    return false;
  }
  // A directory opens but does not read.
  char probe = 0;
  // A one-byte pread at offset 0 fails on a directory and succeeds on an empty file. errno is
  // saved before close can change it.
  const bool readable = ::pread(fd, &probe, 1, 0) >= 0;
  const int read_errno = errno;
  ::close(fd);
  if (!readable) {
    m_read_error.failed(*log::collectors(), m_path, read_errno);
    return false;
  }
  m_read_error.succeeded(*log::collectors(), m_path);
  return true;
}

void check_file_collectors_access(FileCollectors& file_collectors) {
  for (auto& collector : file_collectors) {
    collector->check_access();
  }
}

bool FileCollector::start(const LineSink& sink) {
  auto logger = log::collectors();
  if (!metadata_readable(m_path)) {
    logger->debug("FileCollector: {} not found, skipping", m_path);
    return false;
  }
  // Followed all the same: `tail -F` retries, and the file may become readable later.
  check_access();
  // -n 0 starts with no existing lines, so only lines written after start are queued.
  auto child = ChildProcess::spawn({"tail", "-F", "-n", "0", m_path},
                                   SpawnOptions{.capture_stdout = true,
                                                .capture_stderr = false,
                                                .parent_death_signal = std::nullopt,
                                                .inherit_stdin = true});
  if (!child) {
    logger->error("FileCollector failed to start {}: {}", m_path, child.error().describe());
    return false;
  }
  // Set before the thread starts, so its first check of the flag sees true.
  m_running->store(true);
  UniqueFd pipe = std::move(child->stdout_fd());
  m_child = std::move(*child);

  try {
    std::thread(run_reader, ReaderArgs{m_path, m_source_type, std::move(pipe), m_running, sink, logger})
        .detach();
  } catch (const std::system_error&) {
    // Without its reader the child would fill its pipe and stall; the daemon cannot run
    // half-blind, so it ends here, taking the child with it.
    m_child->kill_and_reap();
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }

  logger->info("file collector started: {} (type={})", m_path, m_source_type);
  return true;
}

// The target is stat'ed once. Only disabled entries that have a path are compared, first by exact
// string, then by device and inode. If the target cannot be stat'ed, only exact names match.
bool disabled_in_config(const std::string& path, std::span<const CollectorConfig> configured) {
  struct stat target {};
  const bool examined = ::stat(path.c_str(), &target) == 0;
  for (const CollectorConfig& collector : configured) {
    if (collector.enabled || !collector.path) {
      continue;
    }
    if (*collector.path == path) {
      return true;
    }
    // A symlink or another spelling of the same file is the same file.
    struct stat named {};
    if (examined && ::stat(collector.path->c_str(), &named) == 0 && named.st_dev == target.st_dev &&
        named.st_ino == target.st_ino) {
      return true;
    }
  }
  return false;
}

void start_file_collectors(FileCollectors& file_collectors, const LineSink& sink, const Root& root,
                           std::span<const CollectorConfig> configured) {
  auto logger = log::collectors();
  // A second call would otherwise start duplicate tails of the same files.
  if (!file_collectors.empty()) {
    logger->debug("File collectors already running, skipping");
    return;
  }

  const auto try_start = [&](const std::string& path, const char* label) {
    if (disabled_in_config(path, configured)) {
      logger->info("File collector disabled in config: {} (type={})", path, label);
      return;
    }
    auto collector = std::make_unique<FileCollector>(path, label);
    if (collector->start(sink)) {
      logger->info("File collector started: {} (type={})", path, label);
      file_collectors.push_back(std::move(collector));
    }
  };

  // Only the first existing candidate is tried. If it is disabled, the loop still breaks, so no
  // other auth file is followed.
  for (const char* candidate : {"/var/log/auth.log", "/var/log/secure", "/var/log/messages"}) {
    const std::string path = root.resolve(candidate).string();
    if (metadata_readable(path)) {
      try_start(path, "auth");
      break;
    }
  }

  const std::string access_log = root.resolve("/var/log/nginx/access.log").string();
  if (metadata_readable(access_log)) {
    try_start(access_log, "web");
  }

  if (file_collectors.empty()) {
    logger->warn("No file collectors could be started");
  }
}

}  // namespace quellis
