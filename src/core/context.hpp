#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/uuid.hpp"

namespace core {

// Identity of one request, filled by authentication and tenant resolution and read through
// the accessors below; it travels with the request through every layer.
struct RequestContext {
  std::optional<Uuid> user_id;
  std::optional<std::string> ip_address;
  std::optional<std::string> user_agent;
  std::optional<Uuid> tenant_id;
  std::optional<std::string> user_role;
  // The tenant asked for on a route that confirms the membership in its own first round
  // trip; tenant_id stays empty until the route has confirmed it.
  std::optional<Uuid> unconfirmed_tenant_id;
  // A conditional write's versions (If-Match): the record is written only when its version
  // is one of them; nullopt writes unconditionally.
  std::optional<std::vector<std::string>> expected_versions;
  // Deadline and stop signal of the request; also installed as the thread's CurrentCancel().
  Cancel cancel;
  // Ties the request's answer, log lines and outbound calls together (X-Request-ID).
  std::string request_id;
};

// A client's X-Request-ID is taken as it is when it is 1 to kMaxRequestIdBytes letters,
// digits or "-_.:+/=": such an id cannot break a log line or a header it is copied into.
inline constexpr std::size_t kMaxRequestIdBytes = 64;
bool IsSaneRequestId(std::string_view id);
// The client's id when sane, otherwise a new random one.
std::string RequestIdFrom(std::string_view client_id);

// The request whose handler runs on this thread, for the code that is not handed its
// context: log lines written anywhere below the handler and outbound calls read its id,
// tenant and user from here. Null outside a request (a job round).
const RequestContext* CurrentRequest();

// Makes ctx the thread's CurrentRequest() until the end of the scope; ctx must outlive it.
class ScopedRequest {
 public:
  explicit ScopedRequest(const RequestContext& ctx);
  ~ScopedRequest();
  ScopedRequest(const ScopedRequest&) = delete;
  ScopedRequest& operator=(const ScopedRequest&) = delete;

 private:
  const RequestContext* previous_;
};

inline RequestContext ContextWithUserID(RequestContext ctx, const Uuid& id) {
  ctx.user_id = id;
  return ctx;
}
// Header text as the audit log keeps it: valid UTF-8 (each malformed byte and U+0000
// become U+FFFD) of at most max_bytes, cut before the first character that does not fit.
std::string CleanHeaderText(std::string_view text, std::size_t max_bytes);
inline constexpr std::size_t kMaxClientAddressBytes = 512;
inline constexpr std::size_t kMaxUserAgentBytes = 512;

// The client address and user agent are stored cleaned, since they come from headers.
RequestContext ContextWithRequestInfo(RequestContext ctx, std::string_view ip,
                                      std::string_view user_agent);
inline RequestContext ContextWithTenantID(RequestContext ctx, const Uuid& id) {
  ctx.tenant_id = id;
  return ctx;
}
inline RequestContext ContextWithUserRole(RequestContext ctx, std::string role) {
  ctx.user_role = std::move(role);
  return ctx;
}

inline std::optional<Uuid> UserFromContext(const RequestContext& ctx) { return ctx.user_id; }
inline std::optional<Uuid> TenantFromContext(const RequestContext& ctx) { return ctx.tenant_id; }

inline RequestContext ContextWithUnconfirmedTenant(RequestContext ctx, const Uuid& id) {
  ctx.unconfirmed_tenant_id = id;
  return ctx;
}
// Read only by the routes that confirm the membership themselves (RouteInfo's
// confirms_membership): every other reader of the tenant sees none and refuses the request.
inline std::optional<Uuid> UnconfirmedTenantFromContext(const RequestContext& ctx) {
  return ctx.unconfirmed_tenant_id;
}
inline std::string UserRoleFromContext(const RequestContext& ctx) {
  return ctx.user_role.value_or(std::string());
}
inline const std::optional<std::vector<std::string>>& ExpectedVersions(const RequestContext& ctx) {
  return ctx.expected_versions;
}
inline std::optional<std::string> IPFromContext(const RequestContext& ctx) {
  if (!ctx.ip_address || ctx.ip_address->empty()) return std::nullopt;
  return ctx.ip_address;
}
inline std::optional<std::string> UserAgentFromContext(const RequestContext& ctx) {
  if (!ctx.user_agent || ctx.user_agent->empty()) return std::nullopt;
  return ctx.user_agent;
}

}  // namespace core
