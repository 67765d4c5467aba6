#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/uuid.hpp"
#include "http/http.hpp"

namespace auth {

// The two membership lookups tenant resolution needs.
class TenantLookup {
 public:
  virtual ~TenantLookup() = default;
  // The user's tenant whose name sorts first; nullopt when the user is in none.
  virtual core::Result<std::optional<core::Uuid>> FirstTenantForUser(
      const core::RequestContext& ctx, const core::Uuid& user) = 0;
  // The user's role in the tenant; empty when not a member.
  virtual core::Result<std::string> GetUserRole(const core::RequestContext& ctx,
                                                const core::Uuid& user,
                                                const core::Uuid& tenant) = 0;
};

// Picks the request's tenant ("X-Tenant-ID", else the user's default tenant), checks the
// membership and stores tenant id and role in the request context.
class TenantResolver {
 public:
  explicit TenantResolver(std::shared_ptr<TenantLookup> lookup) : lookup_(std::move(lookup)) {}
  http::Handler Resolve(http::Handler next) const;

 private:
  std::shared_ptr<TenantLookup> lookup_;
};

}  // namespace auth
