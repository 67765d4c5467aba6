#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "jobs/periodic_task.hpp"

namespace jobs {

// The background tasks of the process, owned by the composition root: started in the
// order they were added once the server listens, stopped in reverse order after it stopped.
class Registry {
 public:
  Registry() = default;
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Tasks added after Start start at once.
  void Add(std::shared_ptr<PeriodicTask> task);
  // Work beside the tasks (a module's own threads, a mail queue): `start` runs after the
  // tasks started, `stop` after they stopped, each in the order added and once per Start.
  // Either may be empty. Only for adding before Start.
  void AddHooks(std::function<void()> start, std::function<void()> stop);
  // The task of that name, or null.
  std::shared_ptr<PeriodicTask> Find(std::string_view name) const;

  void Start();
  void Stop();

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<PeriodicTask>> tasks_;
  std::vector<std::pair<std::function<void()>, std::function<void()>>> hooks_;
  bool started_ = false;
};

}  // namespace jobs
