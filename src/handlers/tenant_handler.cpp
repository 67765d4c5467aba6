#include "handlers/tenant_handler.hpp"

#include "auth/error_body.hpp"
#include "auth/permissions.hpp"
#include "core/context.hpp"
#include "handlers/helpers.hpp"
#include "handlers/module.hpp"
#include "services/settings.hpp"

namespace handlers {
namespace {

struct CreateTenantInput {
  std::string name;
  std::string slug;
  static constexpr auto Fields() {
    using T = CreateTenantInput;
    return std::tuple{TARVO_FIELD(name), TARVO_FIELD(slug)};
  }
};

struct InviteInput {
  std::string email;
  std::string role;
  static constexpr auto Fields() {
    using T = InviteInput;
    return std::tuple{TARVO_FIELD(email), TARVO_FIELD(role)};
  }
};

struct RoleInput {
  std::string role;
  static constexpr auto Fields() {
    using T = RoleInput;
    return std::tuple{TARVO_FIELD(role)};
  }
};

struct EmailInput {
  std::string email;
  static constexpr auto Fields() {
    using T = EmailInput;
    return std::tuple{TARVO_FIELD(email)};
  }
};

struct AutoAssignAnswer {
  bool assigned = true;
  std::string name;
  std::string role;
  core::json::Raw settings;
  std::string slug;
  core::Uuid tenant_id;
  static constexpr auto Fields() {
    using T = AutoAssignAnswer;
    return std::tuple{TARVO_FIELD(assigned), TARVO_FIELD(name), TARVO_FIELD(role),
                      TARVO_FIELD(settings), TARVO_FIELD(slug), TARVO_FIELD(tenant_id)};
  }
};

struct MeAnswer {
  bool is_demo = false;
  std::optional<std::vector<std::string>> permissions;
  std::string role;
  core::Uuid tenant_id;
  core::Uuid user_id;
  static constexpr auto Fields() {
    using T = MeAnswer;
    return std::tuple{TARVO_FIELD(is_demo), TARVO_FIELD(permissions), TARVO_FIELD(role),
                      TARVO_FIELD(tenant_id), TARVO_FIELD(user_id)};
  }
};

bool ManagesTenant(std::string_view role) { return role == "owner" || role == "partner"; }

core::json::Raw Masked(const core::json::Raw& settings) {
  return core::json::Raw{services::MaskSettingsPassword(settings.text)};
}

std::optional<core::Uuid> RequireUser(http::Request& r, http::ResponseWriter& w) {
  auto user = core::UserFromContext(r.ctx);
  if (!user) http::Error(w, auth::ErrorBody("unauthorized"), 401);
  return user;
}

// The caller's role in the tenant of the path; nullopt once the 500 answer is written.
std::optional<std::string> CallerRole(services::TenantService& svc, http::Request& r,
                                      http::ResponseWriter& w, const core::Uuid& user,
                                      const core::Uuid& tenant) {
  auto role = svc.GetUserRole(r.ctx, user, tenant);
  if (!role) {
    InternalError(w, "failed to get user role", role.error());
    return std::nullopt;
  }
  return std::move(*role);
}

// The caller, the tenant of the path and the caller's role in it, checked in that order;
// nullopt once the error answer is written.
struct Caller {
  core::Uuid user;
  core::Uuid tenant;
  std::string role;
};
std::optional<Caller> CallerIn(services::TenantService& svc, http::Request& r,
                               http::ResponseWriter& w) {
  auto user = RequireUser(r, w);
  if (!user) return std::nullopt;
  auto id = PathUUID(r, w, "id", "invalid tenant ID");
  if (!id) return std::nullopt;
  auto role = CallerRole(svc, r, w, *user, *id);
  if (!role) return std::nullopt;
  return Caller{*user, *id, std::move(*role)};
}

}  // namespace

void TenantHandler::CreateTenant(http::Request& r, http::ResponseWriter& w) {
  auto user = RequireUser(r, w);
  if (!user) return;
  CreateTenantInput in;
  if (!DecodeBody(r, in)) return WriteError(w, 400, "invalid request body");
  if (in.name.empty() || in.slug.empty()) return WriteError(w, 400, "name and slug are required");
  auto tenant = svc_->Create(r.ctx, *user, in.name, in.slug, tenants_per_day_);
  if (!tenant) return InternalError(w, "failed to create tenant", tenant.error());
  if (!*tenant) return WriteError(w, 429, "too many tenants created today");
  WriteJSON(w, 201, **tenant);
}

void TenantHandler::ListTenants(http::Request& r, http::ResponseWriter& w) {
  auto user = RequireUser(r, w);
  if (!user) return;
  auto list = svc_->ListForUser(r.ctx, *user);
  if (!list) return InternalError(w, "failed to list tenants", list.error());
  for (auto& t : *list) t.settings = Masked(t.settings);
  // No memberships: the list was never filled, and is written as null.
  WriteListOrNull(w, *list);
}

void TenantHandler::GetTenant(http::Request& r, http::ResponseWriter& w) {
  auto caller = CallerIn(*svc_, r, w);
  if (!caller) return;
  const auto& [user, id, role] = *caller;
  if (role.empty()) return WriteError(w, 404, "not found");
  auto tenant = svc_->GetByID(r.ctx, id);
  if (!tenant) return InternalError(w, "failed to get tenant", tenant.error());
  if (!*tenant) return WriteError(w, 404, "not found");
  (*tenant)->settings = Masked((*tenant)->settings);
  WriteJSON(w, 200, **tenant);
}

void TenantHandler::UpdateSettings(http::Request& r, http::ResponseWriter& w) {
  auto caller = CallerIn(*svc_, r, w);
  if (!caller) return;
  const auto& [user, id, role] = *caller;
  if (!ManagesTenant(role)) {
    return WriteError(w, 403, "only owners and partners can update settings");
  }
  core::json::Raw body;
  // Only an object can be merged into the stored object.
  if (!DecodeBody(r, body) || !body.text.starts_with('{')) {
    return WriteError(w, 400, "invalid request body");
  }
  // The seller's invoicing data and the calendar URL are checked here so that the answer
  // names the member at fault.
  if (auto invoicing = services::CheckInvoicingSettings(body.text); !invoicing) {
    return WriteError(w, 400, invoicing.error().message());
  }
  if (auto caldav = services::CheckCalDAVSettings(body.text); !caldav) {
    return WriteError(w, 400, caldav.error().message());
  }
  auto tenant = svc_->UpdateSettings(r.ctx, id, body.text);
  if (!tenant) {
    switch (tenant.error().kind()) {
      case core::ErrorKind::kInvalid:
        return WriteError(w, 400, "invalid request body");
      case core::ErrorKind::kForbidden:
      case core::ErrorKind::kConflict:
        return WriteError(w, core::StatusFor(tenant.error().kind()), tenant.error().message());
      default:
        return InternalError(w, "failed to update settings", tenant.error());
    }
  }
  tenant->settings = Masked(tenant->settings);
  WriteJSON(w, 200, *tenant);
}

void TenantHandler::InviteUser(http::Request& r, http::ResponseWriter& w) {
  auto caller = CallerIn(*svc_, r, w);
  if (!caller) return;
  const auto& [user, id, role] = *caller;
  if (!ManagesTenant(role)) {
    return WriteError(w, 403, "only owners and partners can invite users");
  }
  InviteInput in;
  if (!DecodeBody(r, in)) return WriteError(w, 400, "invalid request body");
  if (in.email.empty()) return WriteError(w, 400, "email is required");
  if (in.role.empty()) in.role = "associate";
  if (!auth::IsValidRole(in.role)) return WriteError(w, 400, "invalid role");
  if (role != "owner" && in.role == "owner") {
    return WriteError(w, 403, "only owners can invite as owner");
  }
  auto member = svc_->InviteByEmail(r.ctx, id, in.email, in.role);
  if (!member) return WriteError(w, 400, "failed to invite user");
  WriteJSON(w, 201, *member);
}

void TenantHandler::RemoveMember(http::Request& r, http::ResponseWriter& w) {
  auto user = RequireUser(r, w);
  if (!user) return;
  auto id = PathUUID(r, w, "id", "invalid tenant ID");
  if (!id) return;
  auto member = PathUUID(r, w, "uid", "invalid member ID");
  if (!member) return;
  auto role = CallerRole(*svc_, r, w, *user, *id);
  if (!role) return;
  if (!ManagesTenant(*role) && *member != *user) {
    return WriteError(w, 403, "insufficient permissions");
  }
  if (!svc_->RemoveMember(r.ctx, *id, *member)) {
    return WriteError(w, 400, "failed to remove member");
  }
  WriteJSON(w, 200, core::json::Object{{"status", "removed"}});
}

void TenantHandler::ListMembers(http::Request& r, http::ResponseWriter& w) {
  auto caller = CallerIn(*svc_, r, w);
  if (!caller) return;
  const auto& [user, id, role] = *caller;
  if (role.empty()) return WriteError(w, 404, "not found");
  auto members = svc_->ListMembers(r.ctx, id);
  if (!members) return InternalError(w, "failed to list members", members.error());
  WriteJSON(w, 200, *members);
}

void TenantHandler::UpdateMemberRole(http::Request& r, http::ResponseWriter& w) {
  auto user = RequireUser(r, w);
  if (!user) return;
  auto id = PathUUID(r, w, "id", "invalid tenant ID");
  if (!id) return;
  auto member = PathUUID(r, w, "uid", "invalid member ID");
  if (!member) return;
  auto role = svc_->GetUserRole(r.ctx, *user, *id);
  if (!role) return WriteError(w, 500, role.error().message());
  if (!ManagesTenant(*role)) {
    return WriteError(w, 403, "only owners and partners can change roles");
  }
  RoleInput in;
  if (!DecodeBody(r, in)) return WriteError(w, 400, "invalid request body");
  if (!auth::IsValidRole(in.role)) return WriteError(w, 400, "invalid role");
  if (*role != "owner" && in.role == "owner") {
    return WriteError(w, 403, "only owners can promote to owner");
  }
  if (auto done = svc_->UpdateMemberRole(r.ctx, *id, *member, in.role); !done) {
    return WriteError(w, 400, done.error().message());
  }
  WriteJSON(w, 200, core::json::Object{{"status", "updated"}});
}

void TenantHandler::AutoAssign(http::Request& r, http::ResponseWriter& w) {
  auto user = RequireUser(r, w);
  if (!user) return;
  EmailInput in;
  if (!DecodeBody(r, in)) return WriteError(w, 400, "invalid request body");
  if (in.email.empty()) return WriteError(w, 400, "email is required");
  auto at = in.email.find('@');
  if (at == std::string::npos || at + 1 == in.email.size()) {
    return WriteError(w, 400, "invalid email format");
  }
  std::string domain = in.email.substr(at + 1);

  auto not_assigned = [&] { WriteJSON(w, 200, core::json::Object{{"assigned", false}}); };
  auto own = svc_->UserEmail(r.ctx, *user);
  if (!own) return InternalError(w, "auto-assign failed", own.error());
  if (!*own || !core::json::EqualFoldASCII(**own, in.email)) return not_assigned();

  auto tenant = svc_->AutoAssignByDomain(r.ctx, *user, domain);
  if (!tenant) return InternalError(w, "auto-assign failed", tenant.error());
  if (!*tenant) return not_assigned();
  const auto& t = **tenant;
  WriteJSON(w, 200, AutoAssignAnswer{true, t.name, t.role, Masked(t.settings), t.slug, t.id});
}

void TenantHandler::GetMe(http::Request& r, http::ResponseWriter& w) {
  auto user = RequireUser(r, w);
  if (!user) return;
  MeAnswer me;
  me.user_id = *user;
  me.role = core::UserRoleFromContext(r.ctx);
  me.tenant_id = core::TenantFromContext(r.ctx).value_or(core::Uuid());
  me.permissions = auth::GetRolePermissions(me.role);
  if (auto tenant = svc_->GetByID(r.ctx, me.tenant_id); tenant && *tenant) {
    auto doc = core::json::Parse((*tenant)->settings.text);
    if (doc && doc->kind == core::json::Node::Kind::kObject) {
      for (const auto& [k, v] : doc->members) {
        if (k == "demo") me.is_demo = v.kind == core::json::Node::Kind::kBool && v.boolean;
      }
    }
  }
  WriteJSON(w, 200, me);
}

void TenantHandler::Register(Routes& routes, const Services& s) {
  using models::Tenant;
  using models::TenantWithRole;
  using models::UserTenant;
  auto h = std::make_shared<TenantHandler>(s.tenants, s.config.tenant_create_per_day);
  constexpr auto kAuth = Scope::kAuthOnly;
  routes.Add({"POST", "/api/tenants/auto-assign", kAuth}, h, &TenantHandler::AutoAssign)
      .Summary("Join the tenant that claimed the caller's e-mail domain, as associate")
      .Body<EmailInput>("the caller's own registered address")
      .Answer<AutoAssignAnswer>(200, "joined")
      .AnswerConst(200, "no tenant claims the domain", "assigned", "false");
  routes.Add({"POST", "/api/tenants", kAuth}, h, &TenantHandler::CreateTenant)
      .Summary("Create a tenant; the caller becomes its owner")
      .Body<CreateTenantInput>()
      .Answer<Tenant>(201, "the new tenant")
      .Errors({{429, "the caller created TENANT_CREATE_PER_DAY tenants within 24 hours"}});
  routes.Add({"GET", "/api/tenants", kAuth}, h, &TenantHandler::ListTenants)
      .Summary("The caller's tenants with the caller's role (null for none)")
      .Answer<std::optional<std::vector<TenantWithRole>>>(200, "the tenants");
  routes.Add({"GET", "/api/tenants/{id}", kAuth}, h, &TenantHandler::GetTenant)
      .Summary("One tenant of the caller")
      .Answer<Tenant>(200, "the tenant")
      .Errors({{404, "not a tenant of the caller"}});
  routes.Add({"PUT", "/api/tenants/{id}/settings", kAuth}, h, &TenantHandler::UpdateSettings)
      .Summary("Replace the tenant's settings document (owners and partners)")
      .Body<core::json::Raw>("the settings object")
      .Answer<Tenant>(200, "the tenant with its new settings")
      .Errors({{403, "the caller is not an owner or partner"},
               {409, "a domain in auto_assign_domains is claimed by another tenant"}});
  routes.Add({"POST", "/api/tenants/{id}/invite", kAuth}, h, &TenantHandler::InviteUser)
      .Summary("Add a registered user to the tenant (owners and partners)")
      .Body<InviteInput>()
      .Answer<UserTenant>(201, "the membership")
      .Errors({{403, "the caller may not invite, or not with this role"}});
  routes.Add({"DELETE", "/api/tenants/{id}/members/{uid}", kAuth}, h, &TenantHandler::RemoveMember)
      .Summary("Remove a member (owners and partners); the last owner stays")
      .AnswerConst(200, "removed", "status", R"("removed")")
      .Errors({{403, "insufficient permissions"}});
  routes.Add({"GET", "/api/tenants/{id}/members", kAuth}, h, &TenantHandler::ListMembers)
      .Summary("The tenant's members")
      .Answer<std::vector<UserTenant>>(200, "the members")
      .Errors({{404, "not a tenant of the caller"}});
  routes
      .Add({"PUT", "/api/tenants/{id}/members/{uid}/role", kAuth}, h,
           &TenantHandler::UpdateMemberRole)
      .Summary("Change a member's role (owners and partners); the last owner stays")
      .Body<RoleInput>()
      .AnswerConst(200, "changed", "status", R"("updated")")
      .Errors({{403, "the caller may not change roles, or not to owner"}});
  routes.Add({"GET", "/api/me", Scope::kTenant}, h, &TenantHandler::GetMe)
      .Summary("The caller, the tenant acted for, the role there and its permissions")
      .Answer<MeAnswer>(200, "the caller");
}

}  // namespace handlers
