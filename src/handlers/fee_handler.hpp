#pragma once

#include <memory>

#include "http/http.hpp"
#include "services/fees.hpp"

namespace handlers {

struct Call;

class Routes;
class ServiceRegistry;

// Statutory fees by value: the lawyers' fees of a matter and the court fee. Pure
// calculations over the shared fee positions; nothing of the tenant is read or written.
class FeeHandler {
 public:
  static void Provide(ServiceRegistry& s);
  static void Register(Routes& routes, const ServiceRegistry& s);

  explicit FeeHandler(std::shared_ptr<services::FeeService> svc) : svc_(std::move(svc)) {}

  core::Status Calculate(Call& c);
  core::Status Court(Call& c);

 private:
  std::shared_ptr<services::FeeService> svc_;
};

}  // namespace handlers
