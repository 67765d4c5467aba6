#include "auth/tenant_resolver.hpp"

#include "auth/error_body.hpp"
#include "core/context.hpp"
#include "core/log.hpp"

namespace auth {

void DenyTenant(http::ResponseWriter& w) { http::Error(w, ErrorBody("no access to tenant"), 403); }

std::optional<std::string> CheckMembership(core::TenantLookup& lookup,
                                           const core::RequestContext& ctx, const core::Uuid& user,
                                           const core::Uuid& tenant, http::ResponseWriter& w) {
  auto found = lookup.GetUserRole(ctx, user, tenant);
  if (!found) {
    core::log::Error("tenant access check failed",
                     {{"error", found.error()}, {"user_id", user}, {"tenant_id", tenant}});
    http::Error(w, ErrorBody("internal error"), 500);
    return std::nullopt;
  }
  if (found->empty()) {
    DenyTenant(w);
    return std::nullopt;
  }
  return std::move(*found);
}

http::Handler TenantResolver::Resolve(http::Handler next) const {
  return [lookup = lookup_, confirms_itself = confirms_itself_, next = std::move(next)](
             http::Request& r, http::ResponseWriter& w) {
    auto user = core::UserFromContext(r.ctx);
    if (!user) {
      http::Error(w, ErrorBody("unauthorized"), 401);
      return;
    }
    std::string_view header = r.headers.Get("X-Tenant-ID");
    core::Uuid tenant;
    std::string role;
    if (!header.empty()) {
      auto id = core::ParseUUID(header);
      if (!id) {
        http::Error(w, ErrorBody("invalid X-Tenant-ID"), 400);
        return;
      }
      if (confirms_itself && confirms_itself(r.method, r.raw_path)) {
        r.ctx = core::ContextWithUnconfirmedTenant(std::move(r.ctx), *id);
        next(r, w);
        return;
      }
      auto found = CheckMembership(*lookup, r.ctx, *user, *id, w);
      if (!found) return;
      tenant = *id;
      role = std::move(*found);
    } else {
      auto first = lookup->FirstTenantForUser(r.ctx, *user);
      if (!first) {
        core::log::Error("failed to resolve default tenant",
                         {{"error", first.error()}, {"user_id", *user}});
        http::Error(w, ErrorBody("internal error"), 500);
        return;
      }
      if (!*first) {
        http::Error(w, ErrorBody("no tenant found for user"), 400);
        return;
      }
      auto found = lookup->GetUserRole(r.ctx, *user, **first);
      if (!found) {
        core::log::Error("failed to get user role",
                         {{"error", found.error()}, {"user_id", *user}, {"tenant_id", **first}});
        http::Error(w, ErrorBody("internal error"), 500);
        return;
      }
      tenant = **first;
      role = std::move(*found);
    }
    r.ctx = core::ContextWithUserRole(core::ContextWithTenantID(std::move(r.ctx), tenant),
                                      std::move(role));
    next(r, w);
  };
}

}  // namespace auth
