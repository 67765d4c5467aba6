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
#include "db/db.hpp"
#include "jobs/periodic_task.hpp"
#include "services/caldav_service.hpp"

namespace jobs {

inline constexpr std::string_view kCalDAVSyncJob = "caldav-sync";

// Runs the calendar syncs: every minute a task for each due tenant, and the manual sync
// of the route. Two syncs of one tenant never overlap: in this process a lock per tenant,
// across instances the tenant's advisory lock.
class CalDAVSync {
 public:
  // Each background sync of a tenant ends by this bound.
  static constexpr std::chrono::seconds kTenantBound{120};
  // Background syncs at once; due tenants beyond them wait for a later round, so that the
  // syncs never hold the whole pool.
  static constexpr std::size_t kMaxRunning = 8;

  CalDAVSync(std::shared_ptr<db::Pool> pool, std::shared_ptr<services::CalDAVService> service);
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
  std::shared_ptr<std::timed_mutex> TenantLock(const core::Uuid& tenant);
  void RunBackground(const core::Uuid& tenant, const services::CalDAVConfig& config);

  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<services::CalDAVService> service_;
  std::shared_ptr<PeriodicTask> task_;
  std::mutex mu_;
  std::map<core::Uuid, std::shared_ptr<std::timed_mutex>> tenant_locks_;
  std::map<core::Uuid, Worker> workers_;
  std::stop_source stop_;
};

}  // namespace jobs
