#include "jobs/caldav_sync.hpp"

#include <vector>

#include "core/cancel.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "db/advisory_lock.hpp"

namespace jobs {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kLockRetry{200};

}  // namespace

CalDAVSync::CalDAVSync(std::shared_ptr<db::Pool> pool,
                       std::shared_ptr<services::CalDAVService> service)
    : pool_(std::move(pool)), service_(std::move(service)) {
  task_ = std::make_shared<PeriodicTask>(TaskOptions{.name = std::string(kCalDAVSyncJob),
                                                     .period = std::chrono::seconds(60),
                                                     .bound = std::chrono::seconds(60),
                                                     .first_delay = std::chrono::seconds(60)},
                                         [this](core::Clock::TimePoint now) { return Round(now); });
}

CalDAVSync::~CalDAVSync() {
  task_->Stop();
  StopWorkers();
}

void CalDAVSync::Start() {
  task_->Start();
  core::log::Info("CalDAV sync service started");
}

void CalDAVSync::Stop() {
  task_->Stop();
  StopWorkers();
  core::log::Info("CalDAV sync service stopped");
}

std::shared_ptr<std::timed_mutex> CalDAVSync::TenantLock(const core::Uuid& tenant) {
  std::lock_guard lock(mu_);
  auto& m = tenant_locks_[tenant];
  if (!m) m = std::make_shared<std::timed_mutex>();
  return m;
}

void CalDAVSync::StopWorkers() {
  std::map<core::Uuid, Worker> workers;
  {
    std::lock_guard lock(mu_);
    stop_.request_stop();
    workers.swap(workers_);
  }
  for (auto& [tenant, w] : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
  std::lock_guard lock(mu_);
  stop_ = std::stop_source();
}

core::Status CalDAVSync::Round(core::Clock::TimePoint now) {
  {
    // Syncs that ended give back their thread.
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->second.done->load()) {
        it->second.thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  auto tenants = service_->LoadAllTenantConfigs();
  if (!tenants) {
    core::log::Error("CalDAV: failed to load tenant configs", {{"error", tenants.error()}});
    return core::Fail(tenants.error());
  }
  for (const auto& entry : *tenants) {
    const core::Uuid tenant = entry.tenant;
    const services::CalDAVConfig config = entry.config;
    if (!config.sync_enabled) continue;
    if (auto status = service_->GetStatus(tenant)) {
      auto last = core::ParseRFC3339(status->last_sync_at.text);
      if (last && now - *last < std::chrono::minutes(config.IntervalMinutes())) continue;
    }
    std::lock_guard lock(mu_);
    if (workers_.contains(tenant)) continue;  // its last sync still runs
    if (workers_.size() >= kMaxRunning) {
      core::log::Warn("CalDAV: sync deferred, too many running", {{"tenant_id", tenant}});
      continue;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto stop = stop_.get_token();
    workers_[tenant] = Worker{std::jthread([this, tenant, config, done, stop] {
                                core::Cancel cancel{stop, SteadyClock::now() + kTenantBound};
                                core::ScopedCancel scope(cancel);
                                RunBackground(tenant, config);
                                done->store(true);
                              }),
                              done};
  }
  return {};
}

void CalDAVSync::RunBackground(const core::Uuid& tenant, const services::CalDAVConfig& config) {
  auto local = TenantLock(tenant);
  std::unique_lock held(*local, std::try_to_lock);
  if (!held) return;  // a manual sync of the tenant runs
  auto lock = db::AdvisoryLock::TryAcquireTenant(*pool_, kCalDAVSyncJob, tenant);
  if (!lock) {
    core::log::Error("CalDAV: sync failed", {{"tenant_id", tenant}, {"error", lock.error()}});
    return;
  }
  if (!*lock) return;  // another instance syncs the tenant
  auto outcome = service_->SyncTenant(tenant, config);
  if (outcome.error) {
    core::log::Error("CalDAV: sync failed", {{"tenant_id", tenant}, {"error", *outcome.error}});
  }
  (void)(*lock)->Release();
}

core::Result<services::SyncOutcome> CalDAVSync::SyncNow(const core::Uuid& tenant,
                                                        const services::CalDAVConfig& config) {
  const core::Cancel& cancel = core::CurrentCancel();
  auto until = std::min(cancel.deadline, SteadyClock::now() + kTenantBound);
  auto busy = [] {
    return core::Fail(core::ErrorKind::kConflict, "a sync of this tenant is already running");
  };
  auto local = TenantLock(tenant);
  std::unique_lock held(*local, std::defer_lock);
  if (!held.try_lock_until(until)) return busy();
  while (true) {
    auto lock = db::AdvisoryLock::TryAcquireTenant(*pool_, kCalDAVSyncJob, tenant);
    if (!lock) return core::Fail(lock.error().Wrap("locking tenant sync"));
    if (*lock) {
      auto outcome = service_->SyncTenant(tenant, config);
      (void)(*lock)->Release();
      return outcome;
    }
    if (cancel.Stopped() || SteadyClock::now() + kLockRetry >= until) return busy();
    std::this_thread::sleep_for(kLockRetry);
  }
}

}  // namespace jobs
