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
  static constexpr auto DescribeRaw = models::TenantSettings::DescribeRaw;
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

core::Result<core::Uuid> RequireUser(const Call& c) {
  auto user = core::UserFromContext(c.r.ctx);
  if (!user) return Unauthorized("unauthorized");
  return *user;
}

// The caller's role in the tenant of the path.
core::Result<std::string> CallerRole(services::TenantService& svc, const Call& c,
                                     const core::Uuid& user) {
  auto role = svc.GetUserRole(c.r.ctx, user, c.id);
  if (!role) return InternalError("failed to get user role", role.error());
  return std::move(*role);
}

// The caller, the tenant of the path and the caller's role in it.
struct Caller {
  core::Uuid user;
  core::Uuid tenant;
  std::string role;
};
core::Result<Caller> CallerIn(services::TenantService& svc, const Call& c) {
  auto user = RequireUser(c);
  if (!user) return std::unexpected(user.error());
  auto role = CallerRole(svc, c, *user);
  if (!role) return std::unexpected(role.error());
  return Caller{*user, c.id, std::move(*role)};
}

// The settings document a PUT or PATCH brings, after the caller's right to change them: an
// object, since only an object is stored and merged into the stored one.
core::Result<core::json::Raw> SettingsBody(services::TenantService& svc, Call& c) {
  auto caller = CallerIn(svc, c);
  if (!caller) return std::unexpected(caller.error());
  if (!ManagesTenant(caller->role)) {
    return Forbidden("only owners and partners can update settings");
  }
  core::json::Raw body;
  if (!DecodeBody(c.r, body) || !body.text.starts_with('{')) {
    return Invalid("invalid request body");
  }
  return body;
}

// The answer to a settings write: the stored tenant with its secrets masked, or the refusal,
// which names the member at fault when the settings' check refused one.
core::Status AnswerSettings(Call& c, core::Result<models::Tenant> tenant,
                            std::string_view failure) {
  if (!tenant) {
    const auto& err = tenant.error();
    switch (err.kind()) {
      case core::ErrorKind::kInvalid:
        return Invalid(err.text().empty() ? "invalid request body" : err.text());
      case core::ErrorKind::kForbidden:
      case core::ErrorKind::kConflict:
        return core::Fail(core::Error(err.kind(), err.message()));
      default:
        return InternalError(failure, err);
    }
  }
  tenant->settings = Masked(tenant->settings);
  WriteJSON(c.w, 200, *tenant);
  return {};
}

}  // namespace

core::Status TenantHandler::CreateTenant(Call& c) {
  auto user = RequireUser(c);
  if (!user) return std::unexpected(user.error());
  CreateTenantInput in;
  if (!DecodeBody(c.r, in)) return Invalid("invalid request body");
  if (in.name.empty() || in.slug.empty()) return Invalid("name and slug are required");
  auto tenant = svc_->Create(c.r.ctx, *user, in.name, in.slug, tenants_per_day_);
  if (!tenant) return InternalError("failed to create tenant", tenant.error());
  if (!*tenant) return TooMany("too many tenants created today");
  WriteJSON(c.w, 201, **tenant);
  return {};
}

core::Status TenantHandler::ListTenants(Call& c) {
  auto user = RequireUser(c);
  if (!user) return std::unexpected(user.error());
  auto list = svc_->ListForUser(c.r.ctx, *user);
  if (!list) return InternalError("failed to list tenants", list.error());
  for (auto& t : *list) t.settings = Masked(t.settings);
  // No memberships: the list was never filled, and is written as null.
  WriteListOrNull(c.w, *list);
  return {};
}

core::Status TenantHandler::GetTenant(Call& c) {
  auto caller = CallerIn(*svc_, c);
  if (!caller) return std::unexpected(caller.error());
  const auto& [user, id, role] = *caller;
  if (role.empty()) return NotFound("not found");
  auto tenant = svc_->GetByID(c.r.ctx, id);
  if (!tenant) return InternalError("failed to get tenant", tenant.error());
  if (!*tenant) return NotFound("not found");
  (*tenant)->settings = Masked((*tenant)->settings);
  WriteJSON(c.w, 200, **tenant);
  return {};
}

core::Status TenantHandler::UpdateSettings(Call& c) {
  auto body = SettingsBody(*svc_, c);
  if (!body) return std::unexpected(body.error());
  return AnswerSettings(c, svc_->UpdateSettings(c.r.ctx, c.id, body->text),
                        "failed to update settings");
}

core::Status TenantHandler::PatchSettings(Call& c) {
  auto body = SettingsBody(*svc_, c);
  if (!body) return std::unexpected(body.error());
  return AnswerSettings(c, svc_->PatchSettings(c.r.ctx, c.id, body->text),
                        "failed to patch settings");
}

core::Status TenantHandler::InviteUser(Call& c) {
  auto caller = CallerIn(*svc_, c);
  if (!caller) return std::unexpected(caller.error());
  const auto& [user, id, role] = *caller;
  if (!ManagesTenant(role)) {
    return Forbidden("only owners and partners can invite users");
  }
  InviteInput in;
  if (!DecodeBody(c.r, in)) return Invalid("invalid request body");
  if (in.email.empty()) return Invalid("email is required");
  if (in.role.empty()) in.role = "associate";
  if (!auth::IsValidRole(in.role)) return Invalid("invalid role");
  if (role != "owner" && in.role == "owner") {
    return Forbidden("only owners can invite as owner");
  }
  auto member = svc_->InviteByEmail(c.r.ctx, id, in.email, in.role);
  // An unknown address and an existing member are one refusal.
  if (!member) {
    return Refused(member.error(), core::ErrorKind::kInvalid, "failed to invite user",
                   "failed to invite user");
  }
  WriteJSON(c.w, 201, *member);
  return {};
}

core::Status TenantHandler::RemoveMember(Call& c) {
  auto user = RequireUser(c);
  if (!user) return std::unexpected(user.error());
  auto role = CallerRole(*svc_, c, *user);
  if (!role) return std::unexpected(role.error());
  if (!ManagesTenant(*role) && c.uid != *user) {
    return Forbidden("insufficient permissions");
  }
  // A non-member and the last owner are one refusal.
  if (auto done = svc_->RemoveMember(c.r.ctx, c.id, c.uid); !done) {
    return Refused(done.error(), core::ErrorKind::kInvalid, "failed to remove member",
                   "failed to remove member");
  }
  WriteJSON(c.w, 200, core::json::Object{{"status", "removed"}});
  return {};
}

core::Status TenantHandler::ListMembers(Call& c) {
  auto caller = CallerIn(*svc_, c);
  if (!caller) return std::unexpected(caller.error());
  const auto& [user, id, role] = *caller;
  if (role.empty()) return NotFound("not found");
  auto members = svc_->ListMembers(c.r.ctx, id);
  if (!members) return InternalError("failed to list members", members.error());
  WriteJSON(c.w, 200, *members);
  return {};
}

core::Status TenantHandler::UpdateMemberRole(Call& c) {
  auto user = RequireUser(c);
  if (!user) return std::unexpected(user.error());
  auto role = svc_->GetUserRole(c.r.ctx, *user, c.id);
  if (!role) return InternalError("failed to get user role", role.error());
  if (!ManagesTenant(*role)) {
    return Forbidden("only owners and partners can change roles");
  }
  RoleInput in;
  if (!DecodeBody(c.r, in)) return Invalid("invalid request body");
  if (!auth::IsValidRole(in.role)) return Invalid("invalid role");
  if (*role != "owner" && in.role == "owner") {
    return Forbidden("only owners can promote to owner");
  }
  if (auto done = svc_->UpdateMemberRole(c.r.ctx, c.id, c.uid, in.role); !done) {
    return Refusal(done.error(), "failed to update member role");
  }
  WriteJSON(c.w, 200, core::json::Object{{"status", "updated"}});
  return {};
}

core::Status TenantHandler::AutoAssign(Call& c) {
  auto user = RequireUser(c);
  if (!user) return std::unexpected(user.error());
  EmailInput in;
  if (!DecodeBody(c.r, in)) return Invalid("invalid request body");
  if (in.email.empty()) return Invalid("email is required");
  auto at = in.email.find('@');
  if (at == std::string::npos || at + 1 == in.email.size()) {
    return Invalid("invalid email format");
  }
  std::string domain = in.email.substr(at + 1);

  auto not_assigned = [&]() -> core::Status {
    WriteJSON(c.w, 200, core::json::Object{{"assigned", false}});
    return {};
  };
  auto own = svc_->UserEmail(c.r.ctx, *user);
  if (!own) return InternalError("auto-assign failed", own.error());
  if (!*own || !core::json::EqualFoldASCII(**own, in.email)) return not_assigned();

  auto tenant = svc_->AutoAssignByDomain(c.r.ctx, *user, domain);
  if (!tenant) return InternalError("auto-assign failed", tenant.error());
  if (!*tenant) return not_assigned();
  const auto& t = **tenant;
  WriteJSON(c.w, 200, AutoAssignAnswer{true, t.name, t.role, Masked(t.settings), t.slug, t.id});
  return {};
}

core::Status TenantHandler::GetMe(Call& c) {
  auto user = RequireUser(c);
  if (!user) return std::unexpected(user.error());
  MeAnswer me;
  me.user_id = *user;
  me.role = core::UserRoleFromContext(c.r.ctx);
  me.tenant_id = core::TenantFromContext(c.r.ctx).value_or(core::Uuid());
  me.permissions = auth::GetRolePermissions(me.role);
  if (auto tenant = svc_->GetByID(c.r.ctx, me.tenant_id); tenant && *tenant) {
    auto doc = core::json::Parse((*tenant)->settings.text);
    if (doc && doc->kind == core::json::Node::Kind::kObject) {
      for (const auto& [k, v] : doc->members) {
        if (k == "demo") me.is_demo = v.kind == core::json::Node::Kind::kBool && v.boolean;
      }
    }
  }
  WriteJSON(c.w, 200, me);
  return {};
}

void TenantHandler::Provide(ServiceRegistry& s) {
  s.Provide<services::TenantService>([](std::shared_ptr<db::Pool> pool,
                                        std::shared_ptr<services::AuditService> audit,
                                        std::shared_ptr<services::SettingsCipher> cipher) {
    return std::make_shared<services::TenantService>(std::move(pool), std::move(audit), *cipher);
  });
}

void TenantHandler::Register(Routes& routes, const ServiceRegistry& s) {
  routes.Tag("tenants", "Firms, their members and roles, and their settings");
  using models::Tenant;
  using models::TenantWithRole;
  using models::UserTenant;
  auto h = std::make_shared<TenantHandler>(s.Get<services::TenantService>(),
                                           s.config().tenant_create_per_day);
  constexpr auto kAuth = Scope::kAuthOnly;
  routes.Add({"POST", "/api/tenants/auto-assign", kAuth}, h, &TenantHandler::AutoAssign)
      .Id("autoAssignTenant")
      .Description(
          "Looks up the tenant whose settings list the domain of the given address in "
          "auto_assign_domains and makes the caller an associate there; answers assigned false "
          "when no tenant claims the domain.")
      .Required({"email"})
      .Format("email", "email")
      .Summary("Join the tenant that claimed the caller's e-mail domain, as associate")
      .Body<EmailInput>("the caller's own registered address")
      .Answer<AutoAssignAnswer>(200, "joined")
      .AnswerConst(200, "no tenant claims the domain", "assigned", "false");
  routes.Add({"POST", "/api/tenants", kAuth}, h, &TenantHandler::CreateTenant)
      .Id("createTenant")
      .Description("Creates a tenant with its name and slug; the caller becomes its first owner.")
      .Required({"name", "slug"})
      .Summary("Create a tenant; the caller becomes its owner")
      .Body<CreateTenantInput>()
      .Answer<Tenant>(201, "the new tenant")
      .Errors({{429, "the caller created TENANT_CREATE_PER_DAY tenants within 24 hours"}});
  routes.Add({"GET", "/api/tenants", kAuth}, h, &TenantHandler::ListTenants)
      .Id("listTenants")
      .Description(
          "Every tenant the caller belongs to, each with the caller's role there and its settings, "
          "the CalDAV password masked.")
      .Summary("The caller's tenants with the caller's role (null for none)")
      .Answer<std::optional<std::vector<TenantWithRole>>>(200, "the tenants");
  routes.Add({"GET", "/api/tenants/{id}", kAuth}, h, &TenantHandler::GetTenant)
      .Id("getTenant")
      .Description(
          "The tenant with its settings, the CalDAV password masked; only for its members.")
      .Versioned()
      .Summary("One tenant of the caller")
      .Answer<Tenant>(200, "the tenant")
      .Errors({{404, "not a tenant of the caller"}});
  routes.Add({"PUT", "/api/tenants/{id}/settings", kAuth}, h, &TenantHandler::UpdateSettings)
      .Id("updateTenantSettings")
      .Description(
          "Merges the given top-level members into the tenant's settings document: a member given "
          "replaces the stored one whole, members not given stay. A CalDAV password is stored "
          "encrypted, and the mask sent back in its place keeps the stored one.")
      .AllOptional()
      .Versioned()
      .Summary("Replace the tenant's settings document (owners and partners)")
      .BodyWith(&models::TenantSettings::WriteBody, "the members to set")
      .Answer<Tenant>(200, "the tenant with its new settings")
      .Errors({{403, "the caller is not an owner or partner"},
               {409, "a domain in auto_assign_domains is claimed by another tenant"}});
  routes.Add({"PATCH", "/api/tenants/{id}/settings", kAuth}, h, &TenantHandler::PatchSettings)
      .Id("patchTenantSettings")
      .Description(
          "Applies a JSON merge patch to the tenant's settings document: a member given replaces "
          "the stored one, an object merges into the stored object member by member, null removes "
          "a member, members not given stay. The merged document is checked whole. A CalDAV "
          "password is stored encrypted, and the mask sent back in its place keeps the stored one.")
      .AllOptional()
      .Summary(
          "Change members of the tenant's settings by a JSON merge patch (RFC 7396): null "
          "removes a member, objects merge (owners and partners)")
      .Body<core::json::Raw>("the merge patch, an object")
      .Answer<Tenant>(200, "the tenant with its new settings")
      .Errors({{403, "the caller is not an owner or partner"},
               {409, "a domain in auto_assign_domains is claimed by another tenant"}})
      .Versioned();
  routes.Add({"POST", "/api/tenants/{id}/invite", kAuth}, h, &TenantHandler::InviteUser)
      .Id("inviteMember")
      .Description(
          "Adds an already registered user, found by e-mail address, to the tenant; without a role "
          "the member becomes an associate.")
      .Required({"email"})
      .Format("email", "email")
      .OneOf("role", auth::kValidRoles)
      .Summary("Add a registered user to the tenant (owners and partners)")
      .Body<InviteInput>()
      .Answer<UserTenant>(201, "the membership")
      .Errors({{403, "the caller may not invite, or not with this role"}});
  routes.Add({"DELETE", "/api/tenants/{id}/members/{uid}", kAuth}, h, &TenantHandler::RemoveMember)
      .Id("removeMember")
      .Description("Removes a member from the tenant; the tenant's last owner cannot be removed.")
      .Summary("Remove a member (owners and partners); the last owner stays")
      .AnswerConst(200, "removed", "status", R"("removed")")
      .Errors({{403, "insufficient permissions"}});
  routes.Add({"GET", "/api/tenants/{id}/members", kAuth}, h, &TenantHandler::ListMembers)
      .Id("listMembers")
      .Description(
          "The tenant's members with their roles and e-mail addresses; only for its members.")
      .Summary("The tenant's members")
      .Answer<std::vector<UserTenant>>(200, "the members")
      .Errors({{404, "not a tenant of the caller"}});
  routes
      .Add({"PUT", "/api/tenants/{id}/members/{uid}/role", kAuth}, h,
           &TenantHandler::UpdateMemberRole)
      .Id("changeMemberRole")
      .Description("Gives a member another of the five roles; the last owner keeps the owner role.")
      .Required({"role"})
      .OneOf("role", auth::kValidRoles)
      .Summary("Change a member's role (owners and partners); the last owner stays")
      .Body<RoleInput>()
      .AnswerConst(200, "changed", "status", R"("updated")")
      .Errors({{403, "the caller may not change roles, or not to owner"}});
  routes.Add({"GET", "/api/me", Scope::kTenant}, h, &TenantHandler::GetMe)
      .Id("getMe")
      .Description(
          "Who the caller is, which tenant the request acts for, the caller's role and permissions "
          "there, and whether the tenant is a demonstration tenant.")
      .Summary("The caller, the tenant acted for, the role there and its permissions")
      .Answer<MeAnswer>(200, "the caller");
}

}  // namespace handlers
