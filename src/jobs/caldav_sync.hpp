#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/uuid.hpp"
#include "jobs/periodic_task.hpp"
#include "services/caldav_service.hpp"

namespace jobs {

inline constexpr std::string_view kCalDAVSyncJob = "caldav-sync";

// Runs the calendar syncs: every minute a task for each due tenant, and the manual sync
// of the route. Each sync runs under the tenant's claim in the database, so that with any
// number of instances a tenant is synced once per interval and two syncs of it never
// overlap; a claim older than the bound is taken as abandoned.
class CalDAVSync {
 public:
  // Each sync of a tenant ends by this bound; a claim older than it is abandoned.
  static constexpr std::chrono::seconds kTenantBound{120};
  // Background syncs at once; due tenants beyond them wait for a later round, so that the
  // syncs never hold the whole pool.
  static constexpr std::size_t kMaxRunning = 8;

  explicit CalDAVSync(std::shared_ptr<services::CalDAVService> service);
  ~CalDAVSync();
  CalDAVSync(const CalDAVSync&) = delete;
  CalDAVSync& operator=(const CalDAVSync&) = delete;

  // The minute loop, for the registry: its first round one period after start.
  std::shared_ptr<PeriodicTask> task() const { return task_; }

  // One round: starts a sync for each due tenant that has none running; does not wait.
  core::Status Round(core::Clock::TimePoint now);

  // A sync of the tenant now, under the current cancel; waits for one already running.
  // kConflict when that one does not end in time.
  core::Result<services::SyncOutcome> SyncNow(const core::Uuid& tenant,
                                              const services::CalDAVConfig& config);

  // Starts the loop (when the registry has not yet) and says so.
  void Start();
  // Stops the loop and the running syncs through their cancel and waits for them; for
  // shutdown, before the pool closes.
  void Stop();

 private:
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void StopWorkers();
  // Runs the sync under the claim and stores its outcome, even when the sync was cut off.
  services::SyncOutcome RunClaimed(const core::Uuid& tenant, const core::Uuid& claim,
                                   const services::CalDAVConfig& config);

  std::shared_ptr<services::CalDAVService> service_;
  std::shared_ptr<PeriodicTask> task_;
  std::mutex mu_;
  std::map<core::Uuid, Worker> workers_;
  std::stop_source stop_;
};

}  // namespace jobs
