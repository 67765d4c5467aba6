#pragma once

#include <memory>

#include "http/http.hpp"
#include "services/case_assignment_service.hpp"

namespace handlers {

struct Call;

class Routes;
class ServiceRegistry;

// The assignment routes of a case. They answer with the service error's own text.
class CaseAssignmentHandler {
 public:
  static void Provide(ServiceRegistry& s);
  // Adds the assignment routes.
  static void Register(Routes& routes, const ServiceRegistry& s);

  explicit CaseAssignmentHandler(std::shared_ptr<services::CaseAssignmentService> svc)
      : svc_(std::move(svc)) {}

  // GET /api/cases/{id}/assignments
  core::Status List(Call& c);
  // POST /api/cases/{id}/assignments
  core::Status Assign(Call& c);
  // DELETE /api/cases/{id}/assignments/{uid}
  core::Status Unassign(Call& c);

 private:
  std::shared_ptr<services::CaseAssignmentService> svc_;
};

}  // namespace handlers
