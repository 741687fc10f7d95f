#pragma once
// The one channel between collector threads and the main thread: one lock, held only to
// append one entry or to take the whole list. The list is capped: a flood that outruns the
// main loop costs dropped lines, never unbounded memory.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quellis {

struct QueuedLine {
  std::string line;
  std::string source_type;
};

class LineQueue {
 public:
  static constexpr std::size_t DEFAULT_CAPACITY = 100'000;

  /// At most `capacity` lines wait at once; 0 drops every line.
  explicit LineQueue(std::size_t capacity = DEFAULT_CAPACITY) : m_capacity(capacity) {}

  /// Appends `entry`; when the queue already holds `capacity` lines the entry is dropped
  /// and counted instead. Returns whether it was queued.
  bool push(QueuedLine entry) {
    std::lock_guard lock(m_mutex);
    if (m_lines.size() >= m_capacity) {
      ++m_dropped;
      return false;
    }
    m_lines.push_back(std::move(entry));
    return true;
  }
  /// Appends `entry` (moved from) when there is room; otherwise leaves it as it was and
  /// counts nothing: for a reader that waits for room rather than drop the line.
  bool push_if_room(QueuedLine& entry) {
    std::lock_guard lock(m_mutex);
    if (m_lines.size() >= m_capacity) {
      return false;
    }
    m_lines.push_back(std::move(entry));
    return true;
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
  std::size_t capacity() const { return m_capacity; }
  /// The number of lines dropped since the last call, and starts counting afresh.
  std::uint64_t take_dropped() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_dropped, 0);
  }

 private:
  const std::size_t m_capacity;
  mutable std::mutex m_mutex;
  std::vector<QueuedLine> m_lines;
  std::uint64_t m_dropped = 0;
};

/// What a collector thread holds: shared so that a detached reader can outlive its owner.
struct LineSink {
  std::shared_ptr<LineQueue> queue = std::make_shared<LineQueue>();
  /// Lines are queued only while this is true (the daemon's `running` flag).
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace quellis
