#pragma once

#include <optional>
#include <string>

#include "core/cancel.hpp"
#include "core/uuid.hpp"

namespace core {

// Identity of one request, filled by authentication and tenant resolution and read
// through the accessors of the auth layer.
struct RequestContext {
  std::optional<Uuid> user_id;
  std::optional<std::string> ip_address;
  std::optional<std::string> user_agent;
  std::optional<Uuid> tenant_id;
  std::optional<std::string> user_role;
  // The tenant asked for on a route that confirms the membership in its own first round
  // trip; tenant_id stays empty until the route has confirmed it.
  std::optional<Uuid> unconfirmed_tenant_id;
  // Deadline and stop signal of the request; also installed as the thread's CurrentCancel().
  Cancel cancel;
};

}  // namespace core
