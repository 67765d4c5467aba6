#pragma once

#include <memory>

#include "http/http.hpp"
#include "services/case_service.hpp"
#include "services/deadline_service.hpp"
#include "services/template_service.hpp"
#include "services/tenant_service.hpp"

namespace handlers {

struct Call;

class Routes;
class ServiceRegistry;

// The template routes, and the gathering of a case's data for rendering. A missing tenant
// answers 403.
class TemplateHandler {
 public:
  static void Provide(ServiceRegistry& s);
  // Adds the template routes.
  static void Register(Routes& routes, const ServiceRegistry& s);

  TemplateHandler(std::shared_ptr<services::TemplateService> templates,
                  std::shared_ptr<services::CaseService> cases,
                  std::shared_ptr<services::DeadlineService> deadlines,
                  std::shared_ptr<services::TenantService> tenants)
      : templates_(std::move(templates)),
        cases_(std::move(cases)),
        deadlines_(std::move(deadlines)),
        tenants_(std::move(tenants)) {}

  core::Status List(Call& c);
  core::Status Get(Call& c);
  core::Status Create(Call& c);
  core::Status Update(Call& c);
  core::Status Delete(Call& c);
  // Fills the template from the tenant, the user and, with ?case_id=, a case of the tenant
  // with its parties and its next open deadline. Nothing is stored.
  core::Status Render(Call& c);

 private:
  std::shared_ptr<services::TemplateService> templates_;
  std::shared_ptr<services::CaseService> cases_;
  std::shared_ptr<services::DeadlineService> deadlines_;
  std::shared_ptr<services::TenantService> tenants_;
};

}  // namespace handlers
