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

  explicit TenantHandler(std::shared_ptr<services::TenantService> svc) : svc_(std::move(svc)) {}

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
};

}  // namespace handlers
