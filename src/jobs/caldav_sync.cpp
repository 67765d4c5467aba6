#include "jobs/caldav_sync.hpp"

#include <vector>

#include "core/cancel.hpp"
#include "core/log.hpp"
#include "core/time.hpp"

namespace jobs {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kClaimRetry{200};
// Storing a sync's outcome and ending its claim.
constexpr std::chrono::seconds kStoreBound{10};

}  // namespace

CalDAVSync::CalDAVSync(std::shared_ptr<services::CalDAVService> service)
    : service_(std::move(service)) {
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
    {
      std::lock_guard lock(mu_);
      if (workers_.contains(tenant)) continue;  // its last sync still runs
      if (workers_.size() >= kMaxRunning) {
        core::log::Warn("CalDAV: sync deferred, too many running", {{"tenant_id", tenant}});
        continue;
      }
    }
    // Not due, or another instance syncs it: nothing to do here.
    auto claim = service_->ClaimSync(tenant, now, now - kTenantBound, true);
    if (!claim) {
      core::log::Error("CalDAV: claiming sync failed",
                       {{"tenant_id", tenant}, {"error", claim.error()}});
      continue;
    }
    if (!*claim) continue;
    std::lock_guard lock(mu_);
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto stop = stop_.get_token();
    workers_[tenant] =
        Worker{std::jthread([this, tenant, claim = **claim, config, done, stop] {
                 core::Cancel cancel{stop, SteadyClock::now() + kTenantBound};
                 core::ScopedCancel scope(cancel);
                 auto outcome = RunClaimed(tenant, claim, config);
                 if (outcome.error) {
                   core::log::Error("CalDAV: sync failed",
                                    {{"tenant_id", tenant}, {"error", *outcome.error}});
                 }
                 done->store(true);
               }),
               done};
  }
  return {};
}

services::SyncOutcome CalDAVSync::RunClaimed(const core::Uuid& tenant, const core::Uuid& claim,
                                             const services::CalDAVConfig& config) {
  auto outcome = service_->SyncTenant(tenant, config);
  // Under a cancel of its own: the sync's may have fired (its bound, shutdown), and a claim
  // left behind would keep the tenant waiting for the whole bound.
  core::Cancel store{std::stop_token(), SteadyClock::now() + kStoreBound};
  core::ScopedCancel scope(store);
  auto finished = service_->FinishSync(tenant, claim, *outcome.status, core::DefaultClock().Now(),
                                       std::chrono::minutes(config.IntervalMinutes()));
  if (!finished) {
    core::log::Error("CalDAV: storing sync status failed",
                     {{"tenant_id", tenant}, {"error", finished.error()}});
  } else if (!*finished) {
    core::log::Warn("CalDAV: sync outlived its claim, status not stored", {{"tenant_id", tenant}});
  }
  return outcome;
}

core::Result<services::SyncOutcome> CalDAVSync::SyncNow(const core::Uuid& tenant,
                                                        const services::CalDAVConfig& config) {
  const core::Cancel& cancel = core::CurrentCancel();
  auto until = std::min(cancel.deadline, SteadyClock::now() + kTenantBound);
  while (true) {
    // Due or not; a sync of the tenant running anywhere holds the claim until it ends.
    auto now = core::DefaultClock().Now();
    auto claim = service_->ClaimSync(tenant, now, now - kTenantBound, false);
    if (!claim) return core::Fail(claim.error().Wrap("claiming tenant sync"));
    if (*claim) {
      // Bounded as the loop's are, so that the claim is never taken as abandoned meanwhile.
      core::Cancel bounded{cancel.stop, until};
      core::ScopedCancel scope(bounded);
      return RunClaimed(tenant, **claim, config);
    }
    if (cancel.Stopped() || SteadyClock::now() + kClaimRetry >= until) {
      return core::Fail(core::ErrorKind::kConflict, "a sync of this tenant is already running");
    }
    std::this_thread::sleep_for(kClaimRetry);
  }
}

}  // namespace jobs
