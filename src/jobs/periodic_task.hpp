#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "core/clock.hpp"
#include "core/error.hpp"

// Background work that runs in rounds: reminders, digests, calendar syncs, cleanups.
namespace jobs {

struct TaskOptions {
  std::string name;
  std::chrono::milliseconds period{60000};
  // Each round runs under a core::Cancel with this deadline, so its statements and
  // outbound calls end by then.
  std::chrono::milliseconds bound{60000};
  // From Start to the first round; zero runs one at once.
  std::chrono::milliseconds first_delay{60000};
};

// Runs a round every period on a thread of its own. Rounds never overlap: a round asked
// for (RunOnce) while another runs waits for it, and ticks that fall due while a round
// runs are dropped, not queued. Stop ends the running round through its cancel.
class PeriodicTask {
 public:
  // now: the time of the process Clock when the round starts.
  using Round = std::function<core::Status(core::Clock::TimePoint now)>;

  PeriodicTask(TaskOptions options, Round round);
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  const std::string& name() const { return options_.name; }
  const TaskOptions& options() const { return options_; }

  void Start();
  // Stops the loop and waits for a running round; a later Start begins anew.
  void Stop();
  // Runs one round now on the caller's thread (tests, the test-control door); its failure
  // is returned, and logged as a background round's would be.
  core::Status RunOnce();

 private:
  void Loop(std::stop_token stop);
  core::Status Run(std::stop_token stop);

  TaskOptions options_;
  Round round_;
  std::mutex round_mu_;  // one round at a time
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::stop_source stop_;  // of the current run of the loop; fires into its rounds
  std::jthread thread_;
};

}  // namespace jobs
