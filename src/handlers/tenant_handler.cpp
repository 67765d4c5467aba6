#include "handlers/tenant_handler.hpp"

#include "auth/context.hpp"
#include "auth/permissions.hpp"
#include "core/log.hpp"
#include "handlers/helpers.hpp"

namespace handlers {
namespace {

using core::json::F;

struct CreateTenantInput {
  std::string name;
  std::string slug;
  static constexpr auto Fields() {
    return std::tuple{F("name", &CreateTenantInput::name), F("slug", &CreateTenantInput::slug)};
  }
};

struct InviteInput {
  std::string email;
  std::string role;
  static constexpr auto Fields() {
    return std::tuple{F("email", &InviteInput::email), F("role", &InviteInput::role)};
  }
};

struct RoleInput {
  std::string role;
  static constexpr auto Fields() { return std::tuple{F("role", &RoleInput::role)}; }
};

struct EmailInput {
  std::string email;
  static constexpr auto Fields() { return std::tuple{F("email", &EmailInput::email)}; }
};

struct AutoAssignAnswer {
  bool assigned = true;
  std::string name;
  std::string role;
  core::json::Raw settings;
  std::string slug;
  core::Uuid tenant_id;
  static constexpr auto Fields() {
    return std::tuple{
        F("assigned", &AutoAssignAnswer::assigned), F("name", &AutoAssignAnswer::name),
        F("role", &AutoAssignAnswer::role),         F("settings", &AutoAssignAnswer::settings),
        F("slug", &AutoAssignAnswer::slug),         F("tenant_id", &AutoAssignAnswer::tenant_id)};
  }
};

struct MeAnswer {
  bool is_demo = false;
  std::optional<std::vector<std::string>> permissions;
  std::string role;
  core::Uuid tenant_id;
  core::Uuid user_id;
  static constexpr auto Fields() {
    return std::tuple{F("is_demo", &MeAnswer::is_demo), F("permissions", &MeAnswer::permissions),
                      F("role", &MeAnswer::role), F("tenant_id", &MeAnswer::tenant_id),
                      F("user_id", &MeAnswer::user_id)};
  }
};

bool ManagesTenant(std::string_view role) { return role == "owner" || role == "partner"; }

core::json::Raw Masked(const core::json::Raw& settings) {
  return core::json::Raw{services::MaskSettingsPassword(settings.text)};
}

std::optional<core::Uuid> RequireUser(http::Request& r, http::ResponseWriter& w) {
  auto user = auth::UserFromContext(r.ctx);
  if (!user) http::Error(w, R"({"error":"unauthorized"})", 401);
  return user;
}

std::optional<core::Uuid> PathID(http::Request& r, http::ResponseWriter& w, const char* key,
                                 std::string_view msg) {
  auto id = ParsePathUUID(r, key);
  if (!id) {
    JSONError(w, msg, 400);
    return std::nullopt;
  }
  return *id;
}

// The caller's role in the tenant of the path; nullopt once the 500 answer is written.
std::optional<std::string> CallerRole(services::TenantService& svc, http::Request& r,
                                      http::ResponseWriter& w, const core::Uuid& user,
                                      const core::Uuid& tenant) {
  auto role = svc.GetUserRole(r.ctx, user, tenant);
  if (!role) {
    core::log::Error("failed to get user role", {{"error", role.error()}});
    JSONError(w, "internal error", 500);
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
  auto id = PathID(r, w, "id", "invalid tenant ID");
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
  if (!DecodeBody(r, in)) return JSONError(w, "invalid request body", 400);
  if (in.name.empty() || in.slug.empty()) return JSONError(w, "name and slug are required", 400);
  auto tenant = svc_->Create(r.ctx, *user, in.name, in.slug);
  if (!tenant) {
    core::log::Error("failed to create tenant", {{"error", tenant.error()}});
    return JSONError(w, "internal error", 500);
  }
  JSONResponse(w, *tenant, 201);
}

void TenantHandler::ListTenants(http::Request& r, http::ResponseWriter& w) {
  auto user = RequireUser(r, w);
  if (!user) return;
  auto list = svc_->ListForUser(r.ctx, *user);
  if (!list) {
    core::log::Error("failed to list tenants", {{"error", list.error()}});
    return JSONError(w, "internal error", 500);
  }
  for (auto& t : *list) t.settings = Masked(t.settings);
  // No memberships: the list was never filled, and is written as null.
  if (list->empty()) return JSONResponse(w, core::json::Value(nullptr), 200);
  JSONResponse(w, *list, 200);
}

void TenantHandler::GetTenant(http::Request& r, http::ResponseWriter& w) {
  auto caller = CallerIn(*svc_, r, w);
  if (!caller) return;
  const auto& [user, id, role] = *caller;
  if (role.empty()) return JSONError(w, "not found", 404);
  auto tenant = svc_->GetByID(r.ctx, id);
  if (!tenant) {
    core::log::Error("failed to get tenant", {{"error", tenant.error()}});
    return JSONError(w, "internal error", 500);
  }
  if (!*tenant) return JSONError(w, "not found", 404);
  (*tenant)->settings = Masked((*tenant)->settings);
  JSONResponse(w, **tenant, 200);
}

void TenantHandler::UpdateSettings(http::Request& r, http::ResponseWriter& w) {
  auto caller = CallerIn(*svc_, r, w);
  if (!caller) return;
  const auto& [user, id, role] = *caller;
  if (!ManagesTenant(role)) {
    return JSONError(w, "only owners and partners can update settings", 403);
  }
  core::json::Raw body;
  // Only an object can be merged into the stored object.
  if (!DecodeBody(r, body) || !body.text.starts_with('{')) {
    return JSONError(w, "invalid request body", 400);
  }
  auto tenant = svc_->UpdateSettings(r.ctx, id, body.text);
  if (!tenant) {
    switch (tenant.error().kind()) {
      case core::ErrorKind::kInvalid:
        return JSONError(w, "invalid request body", 400);
      case core::ErrorKind::kForbidden:
        return JSONError(w, tenant.error().message(), 403);
      case core::ErrorKind::kConflict:
        return JSONError(w, tenant.error().message(), 409);
      default:
        break;
    }
    core::log::Error("failed to update settings", {{"error", tenant.error()}});
    return JSONError(w, "internal error", 500);
  }
  tenant->settings = Masked(tenant->settings);
  JSONResponse(w, *tenant, 200);
}

void TenantHandler::InviteUser(http::Request& r, http::ResponseWriter& w) {
  auto caller = CallerIn(*svc_, r, w);
  if (!caller) return;
  const auto& [user, id, role] = *caller;
  if (!ManagesTenant(role)) {
    return JSONError(w, "only owners and partners can invite users", 403);
  }
  InviteInput in;
  if (!DecodeBody(r, in)) return JSONError(w, "invalid request body", 400);
  if (in.email.empty()) return JSONError(w, "email is required", 400);
  if (in.role.empty()) in.role = "associate";
  if (!auth::IsValidRole(in.role)) return JSONError(w, "invalid role", 400);
  if (role != "owner" && in.role == "owner") {
    return JSONError(w, "only owners can invite as owner", 403);
  }
  auto member = svc_->InviteByEmail(r.ctx, id, in.email, in.role);
  if (!member) return JSONError(w, "failed to invite user", 400);
  JSONResponse(w, *member, 201);
}

void TenantHandler::RemoveMember(http::Request& r, http::ResponseWriter& w) {
  auto user = RequireUser(r, w);
  if (!user) return;
  auto id = PathID(r, w, "id", "invalid tenant ID");
  if (!id) return;
  auto member = PathID(r, w, "uid", "invalid member ID");
  if (!member) return;
  auto role = CallerRole(*svc_, r, w, *user, *id);
  if (!role) return;
  if (!ManagesTenant(*role) && *member != *user) {
    return JSONError(w, "insufficient permissions", 403);
  }
  if (!svc_->RemoveMember(r.ctx, *id, *member)) {
    return JSONError(w, "failed to remove member", 400);
  }
  JSONResponse(w, core::json::Object{{"status", "removed"}}, 200);
}

void TenantHandler::ListMembers(http::Request& r, http::ResponseWriter& w) {
  auto caller = CallerIn(*svc_, r, w);
  if (!caller) return;
  const auto& [user, id, role] = *caller;
  if (role.empty()) return JSONError(w, "not found", 404);
  auto members = svc_->ListMembers(r.ctx, id);
  if (!members) {
    core::log::Error("failed to list members", {{"error", members.error()}});
    return JSONError(w, "internal error", 500);
  }
  JSONResponse(w, *members, 200);
}

void TenantHandler::UpdateMemberRole(http::Request& r, http::ResponseWriter& w) {
  auto user = RequireUser(r, w);
  if (!user) return;
  auto id = PathID(r, w, "id", "invalid tenant ID");
  if (!id) return;
  auto member = PathID(r, w, "uid", "invalid member ID");
  if (!member) return;
  auto role = svc_->GetUserRole(r.ctx, *user, *id);
  if (!role) return JSONError(w, role.error().message(), 500);
  if (!ManagesTenant(*role)) {
    return JSONError(w, "only owners and partners can change roles", 403);
  }
  RoleInput in;
  if (!DecodeBody(r, in)) return JSONError(w, "invalid request body", 400);
  if (!auth::IsValidRole(in.role)) return JSONError(w, "invalid role", 400);
  if (*role != "owner" && in.role == "owner") {
    return JSONError(w, "only owners can promote to owner", 403);
  }
  if (auto done = svc_->UpdateMemberRole(r.ctx, *id, *member, in.role); !done) {
    return JSONError(w, done.error().message(), 400);
  }
  JSONResponse(w, core::json::Object{{"status", "updated"}}, 200);
}

void TenantHandler::AutoAssign(http::Request& r, http::ResponseWriter& w) {
  auto user = RequireUser(r, w);
  if (!user) return;
  EmailInput in;
  if (!DecodeBody(r, in)) return JSONError(w, "invalid request body", 400);
  if (in.email.empty()) return JSONError(w, "email is required", 400);
  auto at = in.email.find('@');
  if (at == std::string::npos || at + 1 == in.email.size()) {
    return JSONError(w, "invalid email format", 400);
  }
  std::string domain = in.email.substr(at + 1);

  auto not_assigned = [&] { JSONResponse(w, core::json::Object{{"assigned", false}}, 200); };
  auto own = svc_->UserEmail(r.ctx, *user);
  if (!own) {
    core::log::Error("auto-assign failed", {{"error", own.error()}});
    return JSONError(w, "internal error", 500);
  }
  if (!*own || !core::json::EqualFoldASCII(**own, in.email)) return not_assigned();

  auto tenant = svc_->AutoAssignByDomain(r.ctx, *user, domain);
  if (!tenant) {
    core::log::Error("auto-assign failed", {{"error", tenant.error()}});
    return JSONError(w, "internal error", 500);
  }
  if (!*tenant) return not_assigned();
  const auto& t = **tenant;
  JSONResponse(w, AutoAssignAnswer{true, t.name, t.role, Masked(t.settings), t.slug, t.id}, 200);
}

void TenantHandler::GetMe(http::Request& r, http::ResponseWriter& w) {
  auto user = RequireUser(r, w);
  if (!user) return;
  MeAnswer me;
  me.user_id = *user;
  me.role = auth::UserRoleFromContext(r.ctx);
  me.tenant_id = auth::TenantFromContext(r.ctx).value_or(core::Uuid());
  me.permissions = auth::GetRolePermissions(me.role);
  if (auto tenant = svc_->GetByID(r.ctx, me.tenant_id); tenant && *tenant) {
    auto doc = core::json::Parse((*tenant)->settings.text);
    if (doc && doc->kind == core::json::Node::Kind::kObject) {
      for (const auto& [k, v] : doc->members) {
        if (k == "demo") me.is_demo = v.kind == core::json::Node::Kind::kBool && v.boolean;
      }
    }
  }
  JSONResponse(w, me, 200);
}

}  // namespace handlers
