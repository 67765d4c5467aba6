#pragma once

#include <memory>
#include <utility>

#include "http/http.hpp"
#include "services/notification_service.hpp"

namespace jobs {
class Registry;
}  // namespace jobs

namespace handlers {

struct Call;

class Routes;
class ServiceRegistry;

// The caller's own notifications and preferences in the resolved tenant; there is no route
// to another user's. Without a tenant or a user every route answers 401 "unauthorized".
class NotificationHandler {
 public:
  static void Provide(ServiceRegistry& s);
  // Adds the notification and preference routes.
  static void Register(Routes& routes, const ServiceRegistry& s);
  // Reminders, digests and the mail outbox's sender run as background tasks.
  static void AddJobs(jobs::Registry& jobs, const ServiceRegistry& s);

  explicit NotificationHandler(std::shared_ptr<services::NotificationService> svc)
      : svc_(std::move(svc)) {}

  core::Status List(Call& c);
  core::Status UnreadCount(Call& c);
  core::Status MarkRead(Call& c);
  core::Status MarkAllRead(Call& c);
  core::Status GetPreferences(Call& c);
  core::Status UpdatePreferences(Call& c);
  // The tenant's outbox, for owners: what was mailed and what failed.
  core::Status ListOutbox(Call& c);

 private:
  std::shared_ptr<services::NotificationService> svc_;
};

}  // namespace handlers
