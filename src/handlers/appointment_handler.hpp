#pragma once

#include <memory>

#include "http/http.hpp"
#include "services/appointment_service.hpp"

namespace handlers {

struct Call;

class Routes;
class ServiceRegistry;

// The appointment routes. A missing tenant answers 401; every message reaches the client.
class AppointmentHandler {
 public:
  static void Provide(ServiceRegistry& s);
  // Adds the appointment routes.
  static void Register(Routes& routes, const ServiceRegistry& s);

  explicit AppointmentHandler(std::shared_ptr<services::AppointmentService> svc)
      : svc_(std::move(svc)) {}

  core::Status List(Call& c);
  core::Status Get(Call& c);
  core::Status Create(Call& c);
  // A full replacement: members left out of the body become null.
  core::Status Update(Call& c);
  core::Status Delete(Call& c);

 private:
  std::shared_ptr<services::AppointmentService> svc_;
};

}  // namespace handlers
