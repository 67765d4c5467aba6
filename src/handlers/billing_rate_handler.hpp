#pragma once

#include <memory>

#include "http/http.hpp"
#include "services/billing_rate_service.hpp"

namespace handlers {

struct Call;

class Routes;
class ServiceRegistry;

// The rate history of a tenant: list and enter a rate.
class BillingRateHandler {
 public:
  static void Provide(ServiceRegistry& s);
  static void Register(Routes& routes, const ServiceRegistry& s);

  explicit BillingRateHandler(std::shared_ptr<services::BillingRateService> svc)
      : svc_(std::move(svc)) {}

  core::Status List(Call& c);
  core::Status Upsert(Call& c);

 private:
  std::shared_ptr<services::BillingRateService> svc_;
};

}  // namespace handlers
