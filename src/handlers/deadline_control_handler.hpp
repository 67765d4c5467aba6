#pragma once

#include <memory>

#include "http/http.hpp"
#include "services/deadline_control_service.hpp"

namespace handlers {

struct Call;

class Routes;
class ServiceRegistry;

// The end-of-day list of deadline control: read by every member, signed off by those who
// manage deadlines, printed as a PDF for the check against paper.
class DeadlineControlHandler {
 public:
  static void Provide(ServiceRegistry& s);
  static void Register(Routes& routes, const ServiceRegistry& s);

  explicit DeadlineControlHandler(std::shared_ptr<services::DeadlineControlService> svc)
      : svc_(std::move(svc)) {}

  core::Status Get(Call& c);
  core::Status SignOff(Call& c);
  core::Status Printout(Call& c);

 private:
  std::shared_ptr<services::DeadlineControlService> svc_;
};

}  // namespace handlers
