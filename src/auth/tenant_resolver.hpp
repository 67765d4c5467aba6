#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/tenant_lookup.hpp"
#include "core/uuid.hpp"
#include "http/http.hpp"

namespace auth {

// The user's role in the tenant. Answers 403 when the user is not a member, 500 when the
// lookup fails, and returns nullopt then.
std::optional<std::string> CheckMembership(core::TenantLookup& lookup,
                                           const core::RequestContext& ctx, const core::Uuid& user,
                                           const core::Uuid& tenant, http::ResponseWriter& w);
// The answer to a user who is not a member of the tenant asked for.
void DenyTenant(http::ResponseWriter& w);

// Method and raw path of the routes that confirm the membership in their own first round trip.
using ConfirmsMembership = std::function<bool(std::string_view method, std::string_view raw_path)>;

// Picks the request's tenant ("X-Tenant-ID", else the user's default tenant), checks the
// membership and stores tenant id and role in the request context. On a route that
// confirms the membership itself, an asked-for tenant is stored unconfirmed instead, and the
// route's first round trip reads the membership with its own statements.
class TenantResolver {
 public:
  explicit TenantResolver(std::shared_ptr<core::TenantLookup> lookup,
                          ConfirmsMembership confirms_itself = {})
      : lookup_(std::move(lookup)), confirms_itself_(std::move(confirms_itself)) {}
  http::Handler Resolve(http::Handler next) const;

 private:
  std::shared_ptr<core::TenantLookup> lookup_;
  ConfirmsMembership confirms_itself_;
};

}  // namespace auth
