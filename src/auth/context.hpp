#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"

// Accessors of the request identity; handlers and services read it only through these.
namespace auth {

inline core::RequestContext ContextWithUserID(core::RequestContext ctx, const core::Uuid& id) {
  ctx.user_id = id;
  return ctx;
}
// Header text as the audit log keeps it: valid UTF-8 (each malformed byte and U+0000
// become U+FFFD) of at most max_bytes, cut before the first character that does not fit.
std::string CleanHeaderText(std::string_view text, std::size_t max_bytes);
inline constexpr std::size_t kMaxClientAddressBytes = 512;
inline constexpr std::size_t kMaxUserAgentBytes = 512;

// The client address and user agent are stored cleaned, since they come from headers.
core::RequestContext ContextWithRequestInfo(core::RequestContext ctx, std::string_view ip,
                                            std::string_view user_agent);
inline core::RequestContext ContextWithTenantID(core::RequestContext ctx, const core::Uuid& id) {
  ctx.tenant_id = id;
  return ctx;
}
inline core::RequestContext ContextWithUserRole(core::RequestContext ctx, std::string role) {
  ctx.user_role = std::move(role);
  return ctx;
}

inline std::optional<core::Uuid> UserFromContext(const core::RequestContext& ctx) {
  return ctx.user_id;
}
inline std::optional<core::Uuid> TenantFromContext(const core::RequestContext& ctx) {
  return ctx.tenant_id;
}
// A membership that a route's own first round trip confirms: the user and the tenant asked for.
struct MembershipToConfirm {
  core::Uuid user;
  core::Uuid tenant;
};

inline core::RequestContext ContextWithUnconfirmedTenant(core::RequestContext ctx,
                                                         const core::Uuid& id) {
  ctx.unconfirmed_tenant_id = id;
  return ctx;
}
// Read only by the routes that confirm the membership themselves (RouteInfo's
// confirms_membership): every other reader of the tenant sees none and refuses the request.
inline std::optional<core::Uuid> UnconfirmedTenantFromContext(const core::RequestContext& ctx) {
  return ctx.unconfirmed_tenant_id;
}
inline std::string UserRoleFromContext(const core::RequestContext& ctx) {
  return ctx.user_role.value_or(std::string());
}
inline std::optional<std::string> IPFromContext(const core::RequestContext& ctx) {
  if (!ctx.ip_address || ctx.ip_address->empty()) return std::nullopt;
  return ctx.ip_address;
}
inline std::optional<std::string> UserAgentFromContext(const core::RequestContext& ctx) {
  if (!ctx.user_agent || ctx.user_agent->empty()) return std::nullopt;
  return ctx.user_agent;
}

}  // namespace auth
