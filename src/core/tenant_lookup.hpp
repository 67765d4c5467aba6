#pragma once

#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/uuid.hpp"

namespace core {

// A membership that a route's own first round trip confirms: the user and the tenant asked for.
struct MembershipToConfirm {
  Uuid user;
  Uuid tenant;
};

// The two membership lookups tenant resolution needs. The tenant service answers them; the
// resolver of the HTTP chain and the handlers ask through this interface alone.
class TenantLookup {
 public:
  virtual ~TenantLookup() = default;
  // The user's tenant whose name sorts first; nullopt when the user is in none.
  virtual Result<std::optional<Uuid>> FirstTenantForUser(const RequestContext& ctx,
                                                         const Uuid& user) = 0;
  // The user's role in the tenant; empty when not a member.
  virtual Result<std::string> GetUserRole(const RequestContext& ctx, const Uuid& user,
                                          const Uuid& tenant) = 0;
};

}  // namespace core
