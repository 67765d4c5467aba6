#pragma once

#include <memory>

#include "db/db.hpp"
#include "jobs/periodic_task.hpp"
#include "services/deadline_control_service.hpp"
#include "services/notification_service.hpp"

namespace jobs {

inline constexpr std::string_view kReminderJob = "reminders";
inline constexpr std::string_view kDigestJob = "digests";
inline constexpr std::string_view kMailJob = "mail";

// Reminders, overdue notices and the deadline control's notices: at start and every hour,
// each round bounded to 2 minutes; each tenant's part runs under the tenant's lock of this job.
std::shared_ptr<PeriodicTask> NewReminderTask(
    std::shared_ptr<db::Pool> pool, std::shared_ptr<services::NotificationService> svc,
    std::shared_ptr<services::DeadlineControlService> control);

// Daily digests: checked every 15 minutes, each round bounded to 5 minutes; from 08:00 local
// time each tenant's digests go out once per local date, under the tenant's lock of this job.
std::shared_ptr<PeriodicTask> NewDigestTask(std::shared_ptr<db::Pool> pool,
                                            std::shared_ptr<services::NotificationService> svc);

// The mail outbox: every 10 seconds the due mails are sent, each round bounded to 2 minutes.
// Every instance runs it; the rows it claims are skipped by the others.
std::shared_ptr<PeriodicTask> NewMailTask(std::shared_ptr<services::NotificationService> svc);

}  // namespace jobs
