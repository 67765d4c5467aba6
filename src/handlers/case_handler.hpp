#pragma once

#include <memory>

#include "auth/tenant_resolver.hpp"
#include "http/http.hpp"
#include "services/case_service.hpp"

namespace handlers {

struct Call;

class Routes;
class ServiceRegistry;

// The case routes: list, create, read with parties and recent events, update, archive.
class CaseHandler {
 public:
  static void Provide(ServiceRegistry& s);
  // Adds the case routes.
  static void Register(Routes& routes, const ServiceRegistry& s);

  CaseHandler(std::shared_ptr<services::CaseService> svc,
              std::shared_ptr<core::TenantLookup> tenants)
      : svc_(std::move(svc)), tenants_(std::move(tenants)) {}

  core::Status List(Call& c);
  core::Status Create(Call& c);
  core::Status Get(Call& c);
  core::Status Update(Call& c);
  core::Status Delete(Call& c);

 private:
  std::shared_ptr<services::CaseService> svc_;
  std::shared_ptr<core::TenantLookup> tenants_;  // the list's membership read on refusals
};

}  // namespace handlers
