#pragma once

#include <memory>

#include "http/http.hpp"
#include "services/tenant_service.hpp"

namespace handlers {

class Routes;
struct Services;

// The tenant-management routes (authenticated, not tenant-resolved) and GET /api/me.
class TenantHandler {
 public:
  // Adds the tenant-management routes and GET /api/me.
  static void Register(Routes& routes, const Services& s);

  TenantHandler(std::shared_ptr<services::TenantService> svc, int tenants_per_day)
      : svc_(std::move(svc)), tenants_per_day_(tenants_per_day) {}

  void CreateTenant(http::Request& r, http::ResponseWriter& w);
  void ListTenants(http::Request& r, http::ResponseWriter& w);
  void GetTenant(http::Request& r, http::ResponseWriter& w);
  void UpdateSettings(http::Request& r, http::ResponseWriter& w);
  void InviteUser(http::Request& r, http::ResponseWriter& w);
  void RemoveMember(http::Request& r, http::ResponseWriter& w);
  void ListMembers(http::Request& r, http::ResponseWriter& w);
  void UpdateMemberRole(http::Request& r, http::ResponseWriter& w);
  void AutoAssign(http::Request& r, http::ResponseWriter& w);
  void GetMe(http::Request& r, http::ResponseWriter& w);

 private:
  std::shared_ptr<services::TenantService> svc_;
  int tenants_per_day_;  // TENANT_CREATE_PER_DAY
};

}  // namespace handlers
