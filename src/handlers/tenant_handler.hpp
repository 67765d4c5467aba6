#pragma once

#include <memory>

#include "http/http.hpp"
#include "services/tenant_service.hpp"

namespace handlers {

struct Call;

class Routes;
class ServiceRegistry;

// The tenant-management routes (authenticated, not tenant-resolved) and GET /api/me.
class TenantHandler {
 public:
  static void Provide(ServiceRegistry& s);
  // Adds the tenant-management routes and GET /api/me.
  static void Register(Routes& routes, const ServiceRegistry& s);

  TenantHandler(std::shared_ptr<services::TenantService> svc, int tenants_per_day)
      : svc_(std::move(svc)), tenants_per_day_(tenants_per_day) {}

  core::Status CreateTenant(Call& c);
  core::Status ListTenants(Call& c);
  core::Status GetTenant(Call& c);
  core::Status UpdateSettings(Call& c);
  core::Status PatchSettings(Call& c);
  core::Status InviteUser(Call& c);
  core::Status RemoveMember(Call& c);
  core::Status ListMembers(Call& c);
  core::Status UpdateMemberRole(Call& c);
  core::Status AutoAssign(Call& c);
  core::Status GetMe(Call& c);

 private:
  std::shared_ptr<services::TenantService> svc_;
  int tenants_per_day_;  // TENANT_CREATE_PER_DAY
};

}  // namespace handlers
