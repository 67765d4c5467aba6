#pragma once

#include <memory>

#include "http/http.hpp"
#include "services/dashboard_service.hpp"

namespace handlers {

class Routes;
struct Services;

// GET /api/dashboard, the start page of every member; a missing tenant answers 403.
class DashboardHandler {
 public:
  static void Register(Routes& routes, const Services& s);

  explicit DashboardHandler(std::shared_ptr<services::DashboardService> svc)
      : svc_(std::move(svc)) {}

  void Get(http::Request& r, http::ResponseWriter& w);

 private:
  std::shared_ptr<services::DashboardService> svc_;
};

}  // namespace handlers
