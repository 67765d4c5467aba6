#include "jobs/registry.hpp"

namespace jobs {

Registry::~Registry() { Stop(); }

void Registry::Add(std::shared_ptr<PeriodicTask> task) {
  std::lock_guard lock(mu_);
  if (started_) task->Start();
  tasks_.push_back(std::move(task));
}

std::shared_ptr<PeriodicTask> Registry::Find(std::string_view name) const {
  std::lock_guard lock(mu_);
  for (const auto& t : tasks_) {
    if (t->name() == name) return t;
  }
  return nullptr;
}

void Registry::AddHooks(std::function<void()> start, std::function<void()> stop) {
  std::lock_guard lock(mu_);
  hooks_.emplace_back(std::move(start), std::move(stop));
}

void Registry::Start() {
  decltype(hooks_) hooks;
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
    for (const auto& t : tasks_) t->Start();
    hooks = hooks_;
  }
  for (const auto& [start, stop] : hooks) {
    if (start) start();
  }
}

void Registry::Stop() {
  std::vector<std::shared_ptr<PeriodicTask>> tasks;
  decltype(hooks_) hooks;
  {
    std::lock_guard lock(mu_);
    // The hooks stop what Start started; a second Stop (the destructor's) finds none.
    if (started_) hooks = hooks_;
    started_ = false;
    tasks = tasks_;
  }
  for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) (*it)->Stop();
  for (const auto& [start, stop] : hooks) {
    if (stop) stop();
  }
}

}  // namespace jobs
