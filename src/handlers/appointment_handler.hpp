#pragma once

#include <memory>

#include "http/http.hpp"
#include "services/appointment_service.hpp"

namespace handlers {

class Routes;
struct Services;

// The appointment routes. A missing tenant answers 401; every message reaches the client.
class AppointmentHandler {
 public:
  // Adds the appointment routes.
  static void Register(Routes& routes, const Services& s);

  explicit AppointmentHandler(std::shared_ptr<services::AppointmentService> svc)
      : svc_(std::move(svc)) {}

  void List(http::Request& r, http::ResponseWriter& w);
  void Get(http::Request& r, http::ResponseWriter& w);
  void Create(http::Request& r, http::ResponseWriter& w);
  // A full replacement: members left out of the body become null.
  void Update(http::Request& r, http::ResponseWriter& w);
  void Delete(http::Request& r, http::ResponseWriter& w);

 private:
  std::shared_ptr<services::AppointmentService> svc_;
};

}  // namespace handlers
