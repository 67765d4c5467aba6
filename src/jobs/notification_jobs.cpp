#include "jobs/notification_jobs.hpp"

#include <algorithm>
#include <chrono>

#include "core/log.hpp"
#include "core/time.hpp"
#include "db/advisory_lock.hpp"

namespace jobs {
namespace {

using namespace std::chrono_literals;

constexpr int kDigestHour = 8;

// The lock of one tenant's part of a round: nullopt when another instance holds it or it
// could not be taken (logged).
std::optional<db::AdvisoryLock> LockTenant(db::Pool& pool, std::string_view job,
                                           const core::Uuid& tenant) {
  auto lock = db::AdvisoryLock::TryAcquireTenant(pool, job, tenant);
  if (!lock) {
    core::log::Error("taking tenant lock failed",
                     {{"job", job}, {"tenant_id", tenant}, {"error", lock.error()}});
    return std::nullopt;
  }
  if (!*lock) {
    core::log::Info("tenant round held by another instance", {{"job", job}, {"tenant_id", tenant}});
  }
  return std::move(*lock);
}

// The deadline control's notices of every tenant that may owe one, each under the tenant's
// lock of the reminder job. Returns how many were created.
int ControlRound(db::Pool& pool, services::NotificationService& svc,
                 services::DeadlineControlService& control,
                 const std::vector<models::NotificationPreferences>& prefs,
                 core::Clock::TimePoint now) {
  auto tenants = svc.ControlTenants(now);
  if (!tenants) {
    core::log::Error("failed to load deadline-control tenants", {{"error", tenants.error()}});
    return 0;
  }
  auto today = core::Date::From(core::LocalDate(now));
  if (!today) return 0;
  int created = 0;
  for (const auto& tenant : *tenants) {
    auto lock = LockTenant(pool, kReminderJob, tenant);
    if (!lock) continue;
    auto day = control.WholeDay(tenant, *today);
    if (!day) {
      core::log::Error("reading the control list failed",
                       {{"tenant_id", tenant}, {"error", day.error()}});
      continue;
    }
    auto n = svc.CheckTenantControl(tenant, *day, prefs, now);
    if (!n) {
      core::log::Error("tenant deadline control failed",
                       {{"tenant_id", tenant}, {"error", n.error()}});
      continue;
    }
    created += *n;
  }
  return created;
}

core::Status RemindersRound(db::Pool& pool, services::NotificationService& svc,
                            services::DeadlineControlService& control, core::Clock::TimePoint now) {
  core::log::Info("checking deadline reminders");
  auto rows = svc.LoadPreferences();
  if (!rows) {
    core::log::Error("failed to load notification preferences", {{"error", rows.error()}});
    return core::Fail(rows.error().Wrap("loading notification preferences"));
  }
  // Every day count that any user asks for; with none, there are no reminders to make.
  std::vector<std::int64_t> days;
  for (const auto& r : *rows) {
    if (r.deadline_reminder_days) {
      days.insert(days.end(), r.deadline_reminder_days->begin(), r.deadline_reminder_days->end());
    }
  }
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());

  int tenants = 0, created = 0;
  for (std::size_t i = 0; !days.empty() && i < rows->size();) {
    const core::Uuid tenant = (*rows)[i].tenant_id;
    std::vector<models::NotificationPreferences> mine;
    for (; i < rows->size() && (*rows)[i].tenant_id == tenant; ++i) mine.push_back((*rows)[i]);
    auto lock = LockTenant(pool, kReminderJob, tenant);
    if (!lock) continue;
    auto n = svc.CheckTenantReminders(tenant, mine, days, now);
    if (!n) {
      core::log::Error("tenant reminders failed", {{"tenant_id", tenant}, {"error", n.error()}});
      continue;
    }
    ++tenants;
    created += *n;
  }
  // The control's notices go to members by role, whether or not they stored preferences.
  const int control_created = ControlRound(pool, svc, control, *rows, now);
  core::log::Info("deadline reminders checked",
                  {{"tenants", tenants}, {"created", created}, {"control", control_created}});
  return {};
}

core::Status DigestRound(db::Pool& pool, services::NotificationService& svc,
                         core::Clock::TimePoint now) {
  if (services::LocalHour(now) < kDigestHour) return {};
  core::log::Info("sending daily digests", {{"date", services::LocalDate(now)}});
  auto tenants = svc.DigestTenants();
  if (!tenants) {
    core::log::Error("failed to load digest preferences", {{"error", tenants.error()}});
    return core::Fail(tenants.error());
  }
  int sent = 0;
  for (const auto& tenant : *tenants) {
    auto lock = LockTenant(pool, kDigestJob, tenant);
    if (!lock) continue;
    auto done = svc.SendTenantDigests(tenant, now);
    if (!done) {
      core::log::Error("tenant digests failed", {{"tenant_id", tenant}, {"error", done.error()}});
      continue;
    }
    sent += *done ? 1 : 0;
  }
  core::log::Info("daily digests checked", {{"tenants", sent}});
  return {};
}

core::Status MailRound(services::NotificationService& svc, core::Clock::TimePoint now) {
  auto round = svc.SendDueMail(now);
  if (!round) {
    core::log::Error("mail outbox round failed", {{"error", round.error()}});
    return core::Fail(round.error());
  }
  core::log::Info("mail outbox checked",
                  {{"sent", round->sent}, {"retried", round->retried}, {"failed", round->failed}});
  return {};
}

}  // namespace

std::shared_ptr<PeriodicTask> NewReminderTask(
    std::shared_ptr<db::Pool> pool, std::shared_ptr<services::NotificationService> svc,
    std::shared_ptr<services::DeadlineControlService> control) {
  return std::make_shared<PeriodicTask>(
      TaskOptions{
          .name = std::string(kReminderJob), .period = 1h, .bound = 2min, .first_delay = 0ms},
      [pool, svc, control](core::Clock::TimePoint now) {
        return RemindersRound(*pool, *svc, *control, now);
      });
}

std::shared_ptr<PeriodicTask> NewDigestTask(std::shared_ptr<db::Pool> pool,
                                            std::shared_ptr<services::NotificationService> svc) {
  return std::make_shared<PeriodicTask>(
      TaskOptions{
          .name = std::string(kDigestJob), .period = 15min, .bound = 5min, .first_delay = 15min},
      [pool, svc](core::Clock::TimePoint now) { return DigestRound(*pool, *svc, now); });
}

std::shared_ptr<PeriodicTask> NewMailTask(std::shared_ptr<services::NotificationService> svc) {
  return std::make_shared<PeriodicTask>(
      TaskOptions{.name = std::string(kMailJob), .period = 10s, .bound = 2min, .first_delay = 1s},
      [svc](core::Clock::TimePoint now) { return MailRound(*svc, now); });
}

}  // namespace jobs
