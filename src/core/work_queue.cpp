#include "core/work_queue.hpp"

#include "core/cancel.hpp"
#include "core/log.hpp"

namespace core {

WorkQueue::WorkQueue(std::string name, std::size_t capacity)
    : name_(std::move(name)), capacity_(capacity), thread_([this] { Run(); }) {}

WorkQueue::~WorkQueue() { Stop(std::chrono::milliseconds(0)); }

bool WorkQueue::Post(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(work));
  }
  wake_.notify_one();
  return true;
}

std::size_t WorkQueue::pending() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

void WorkQueue::Stop(std::chrono::milliseconds grace) {
  std::size_t dropped = 0;
  {
    std::unique_lock lock(mu_);
    if (!thread_.joinable()) return;
    stopping_ = true;
    wake_.notify_all();
    if (!done_cv_.wait_for(lock, grace, [this] { return done_; })) {
      dropped = items_.size();
      items_.clear();
      abandon_.request_stop();
    }
  }
  thread_.join();
  if (dropped > 0) {
    log::Warn("work abandoned at shutdown", {{"queue", name_}, {"items", dropped}});
  }
}

void WorkQueue::Run() {
  Cancel cancel{abandon_.get_token()};
  ScopedCancel scope(cancel);
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !items_.empty(); });
    if (items_.empty() || abandon_.stop_requested()) break;
    auto work = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    work();
    lock.lock();
  }
  done_ = true;
  done_cv_.notify_all();
}

}  // namespace core
