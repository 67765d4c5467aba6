#pragma once

#include <memory>

#include "http/http.hpp"
#include "services/billing_rate_service.hpp"

namespace handlers {

class Routes;
struct Services;

// The rate history of a tenant: list and enter a rate.
class BillingRateHandler {
 public:
  static void Register(Routes& routes, const Services& s);

  explicit BillingRateHandler(std::shared_ptr<services::BillingRateService> svc)
      : svc_(std::move(svc)) {}

  void List(http::Request& r, http::ResponseWriter& w);
  void Upsert(http::Request& r, http::ResponseWriter& w);

 private:
  std::shared_ptr<services::BillingRateService> svc_;
};

}  // namespace handlers
