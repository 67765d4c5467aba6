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

void Registry::Start() {
  std::lock_guard lock(mu_);
  started_ = true;
  for (const auto& t : tasks_) t->Start();
}

void Registry::Stop() {
  std::vector<std::shared_ptr<PeriodicTask>> tasks;
  {
    std::lock_guard lock(mu_);
    started_ = false;
    tasks = tasks_;
  }
  for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) (*it)->Stop();
}

}  // namespace jobs
