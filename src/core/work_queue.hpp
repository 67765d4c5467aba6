#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace core {

// Work handed off to one worker thread through a bounded queue, so that a stalled peer
// holds one thread and at most `capacity` waiting items, never a thread per item. Each item
// runs under a core::Cancel whose stop signal fires when Stop gives up on it.
class WorkQueue {
 public:
  WorkQueue(std::string name, std::size_t capacity);
  ~WorkQueue();  // Stop with no grace
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // False when the queue is full or stopping: the item is not run.
  bool Post(std::function<void()> work);
  // Lets the worker finish what is queued for up to grace, then stops the running item and
  // drops the rest (logged with their count). Returns once the worker has ended.
  void Stop(std::chrono::milliseconds grace);
  std::size_t pending() const;

 private:
  void Run();

  std::string name_;
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> items_;
  bool stopping_ = false;
  bool done_ = false;
  std::stop_source abandon_;
  std::thread thread_;
};

}  // namespace core
