#pragma once
// The one channel between collector threads and the main thread: one lock, held only to
// append one entry or to take the whole list.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quellis {

struct QueuedLine {
  std::string line;
  std::string source_type;
};

class LineQueue {
 public:
  void push(QueuedLine entry) {
    std::lock_guard lock(m_mutex);
    m_lines.push_back(std::move(entry));
  }
  /// Takes everything queued so far, in arrival order.
  std::vector<QueuedLine> take_all() {
    std::vector<QueuedLine> out;
    std::lock_guard lock(m_mutex);
    out.swap(m_lines);
    return out;
  }
  std::size_t size() const {
    std::lock_guard lock(m_mutex);
    return m_lines.size();
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<QueuedLine> m_lines;
};

/// What a collector thread holds: shared so that a detached reader can outlive its owner.
struct LineSink {
  std::shared_ptr<LineQueue> queue = std::make_shared<LineQueue>();
  /// Lines are queued only while this is true (the daemon's `running` flag).
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace quellis
