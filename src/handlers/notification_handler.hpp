#pragma once

#include <memory>
#include <utility>

#include "http/http.hpp"
#include "services/notification_service.hpp"

namespace handlers {

class Routes;
struct Services;

// The caller's own notifications and preferences in the resolved tenant; there is no route
// to another user's. Without a tenant or a user every route answers 401 "unauthorized".
class NotificationHandler {
 public:
  // Adds the notification and preference routes.
  static void Register(Routes& routes, const Services& s);

  explicit NotificationHandler(std::shared_ptr<services::NotificationService> svc)
      : svc_(std::move(svc)) {}

  void List(http::Request& r, http::ResponseWriter& w);
  void UnreadCount(http::Request& r, http::ResponseWriter& w);
  void MarkRead(http::Request& r, http::ResponseWriter& w);
  void MarkAllRead(http::Request& r, http::ResponseWriter& w);
  void GetPreferences(http::Request& r, http::ResponseWriter& w);
  void UpdatePreferences(http::Request& r, http::ResponseWriter& w);

 private:
  std::shared_ptr<services::NotificationService> svc_;
};

}  // namespace handlers
