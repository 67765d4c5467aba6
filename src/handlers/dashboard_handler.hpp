#pragma once

#include <memory>

#include "http/http.hpp"
#include "services/dashboard_service.hpp"

namespace handlers {

struct Call;

class Routes;
class ServiceRegistry;

// GET /api/dashboard, the start page of every member; a missing tenant answers 403.
class DashboardHandler {
 public:
  static void Provide(ServiceRegistry& s);
  static void Register(Routes& routes, const ServiceRegistry& s);

  explicit DashboardHandler(std::shared_ptr<services::DashboardService> svc)
      : svc_(std::move(svc)) {}

  core::Status Get(Call& c);

 private:
  std::shared_ptr<services::DashboardService> svc_;
};

}  // namespace handlers
