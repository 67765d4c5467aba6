#include "jobs/periodic_task.hpp"

#include "core/cancel.hpp"
#include "core/log.hpp"

namespace jobs {

using SteadyClock = std::chrono::steady_clock;

PeriodicTask::PeriodicTask(TaskOptions options, Round round)
    : options_(std::move(options)), round_(std::move(round)) {}

PeriodicTask::~PeriodicTask() { Stop(); }

void PeriodicTask::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return;
  stop_ = std::stop_source();
  thread_ = std::jthread([this, stop = stop_.get_token()](std::stop_token) { Loop(stop); });
}

void PeriodicTask::Stop() {
  std::jthread thread;
  {
    std::lock_guard lock(mu_);
    stop_.request_stop();
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
}

core::Status PeriodicTask::RunOnce() {
  std::stop_token stop;
  {
    std::lock_guard lock(mu_);
    // Outside a running loop nothing can stop the round but its bound.
    stop = thread_.joinable() ? stop_.get_token() : std::stop_token();
  }
  return Run(stop);
}

core::Status PeriodicTask::Run(std::stop_token stop) {
  std::lock_guard round_lock(round_mu_);
  core::Cancel cancel{stop, SteadyClock::now() + options_.bound};
  core::ScopedCancel scope(cancel);
  auto done = round_(core::DefaultClock().Now());
  if (!done)
    core::log::Error("job round failed", {{"job", options_.name}, {"error", done.error()}});
  return done;
}

void PeriodicTask::Loop(std::stop_token stop) {
  auto next = SteadyClock::now() + options_.first_delay;
  while (true) {
    {
      std::unique_lock lock(mu_);
      wake_.wait_until(lock, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) return;
    (void)Run(stop);
    if (stop.stop_requested()) return;
    // Ticks missed while the round ran are dropped.
    auto now = SteadyClock::now();
    next += options_.period;
    if (next <= now) next = now + options_.period;
  }
}

}  // namespace jobs
