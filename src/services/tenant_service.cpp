#include "services/tenant_service.hpp"

#include "core/context.hpp"
#include "core/merge_patch.hpp"
#include "db/record.hpp"
#include "services/versions.hpp"

namespace services {
namespace {

using core::ErrorKind;

constexpr std::string_view kInsertTenant =
    "INSERT INTO tenants (name, slug) VALUES ($1, $2) "
    "RETURNING id, name, slug, settings, created_at, updated_at";
// Creations by one user run one after another, so that the count below sees every one that
// committed before (READ COMMITTED: the count's own snapshot is taken after the lock).
constexpr std::string_view kLockCreator =
    "SELECT pg_advisory_xact_lock(hashtextextended('tenant-create:' || $1::text, 0))";
// Whether the user created $2 tenants or more within the last 24 hours.
constexpr std::string_view kCreationsUsedUp =
    "SELECT count(*) >= $2 FROM tenant_creations "
    "WHERE created_by = $1 AND created_at > now() - interval '24 hours'";
constexpr std::string_view kRecordCreation =
    "INSERT INTO tenant_creations (tenant_id, created_by) VALUES ($1, $2)";
constexpr std::string_view kInsertOwner =
    "INSERT INTO user_tenants (user_id, tenant_id, role) VALUES ($1, $2, 'owner')";
constexpr std::string_view kListForUser =
    "SELECT t.id, t.name, t.slug, t.settings, t.created_at, t.updated_at, ut.role "
    "FROM tenants t JOIN user_tenants ut ON ut.tenant_id = t.id "
    "WHERE ut.user_id = $1 ORDER BY t.name";
constexpr std::string_view kGetTenant =
    "SELECT id, name, slug, settings, created_at, updated_at FROM tenants WHERE id = $1";
constexpr std::string_view kGetRole =
    "SELECT role FROM user_tenants WHERE user_id = $1 AND tenant_id = $2";
constexpr std::string_view kFirstTenant =
    "SELECT ut.tenant_id FROM user_tenants ut JOIN tenants t ON t.id = ut.tenant_id "
    "WHERE ut.user_id = $1 ORDER BY t.name LIMIT 1";
constexpr std::string_view kListMembers =
    "SELECT ut.user_id, ut.tenant_id, ut.role, ut.created_at, COALESCE(au.email, '') AS email "
    "FROM user_tenants ut LEFT JOIN auth.users au ON au.id = ut.user_id "
    "WHERE ut.tenant_id = $1 ORDER BY ut.created_at";
constexpr std::string_view kUserByEmail = "SELECT id FROM auth.users WHERE email = $1";
constexpr std::string_view kEmailByUser = "SELECT email FROM auth.users WHERE id = $1";
constexpr std::string_view kMembershipExists =
    "SELECT EXISTS (SELECT 1 FROM user_tenants WHERE user_id = $1 AND tenant_id = $2)";
constexpr std::string_view kInsertMember =
    "INSERT INTO user_tenants (user_id, tenant_id, role) VALUES ($1, $2, $3) "
    "RETURNING user_id, tenant_id, role, created_at";
// The owners' rows, locked in one order: a role change or removal that counts owners holds
// them until it commits, so two such changes never both see the other owner.
constexpr std::string_view kLockOwners =
    "SELECT user_id FROM user_tenants WHERE tenant_id = $1 AND role = 'owner' "
    "ORDER BY user_id FOR UPDATE";
constexpr std::string_view kLockMember =
    "SELECT role FROM user_tenants WHERE user_id = $1 AND tenant_id = $2 FOR UPDATE";
constexpr std::string_view kUpdateRole =
    "UPDATE user_tenants SET role = $1 WHERE user_id = $2 AND tenant_id = $3";
constexpr std::string_view kDeleteMember =
    "DELETE FROM user_tenants WHERE user_id = $1 AND tenant_id = $2";
constexpr std::string_view kTenantByDomain =
    "SELECT t.id, t.name, t.slug, t.settings, t.created_at, t.updated_at "
    "FROM tenant_domains d JOIN tenants t ON t.id = d.tenant_id WHERE d.domain = $1";
// Saves of one tenant's claims run one after the other, so that claims and document agree.
constexpr std::string_view kLockTenant = "SELECT 1 FROM tenants WHERE id = $1 FOR UPDATE";
constexpr std::string_view kDomainHolder = "SELECT tenant_id FROM tenant_domains WHERE domain = $1";
// Answers the domain's holder, the new one or the one before (whose row stays locked until
// the transaction ends, so that a concurrent claim waits and then sees it).
constexpr std::string_view kClaimDomain =
    "INSERT INTO tenant_domains (domain, tenant_id, claimed_by) VALUES ($1, $2, $3) "
    "ON CONFLICT (domain) DO UPDATE SET tenant_id = tenant_domains.tenant_id "
    "RETURNING tenant_id";
// $2 is the JSON list of the domains the tenant keeps.
constexpr std::string_view kReleaseDomains =
    "DELETE FROM tenant_domains WHERE tenant_id = $1 "
    "AND domain NOT IN (SELECT jsonb_array_elements_text($2::jsonb))";
// A masked password in the input keeps the stored one (or none, when none is stored).
constexpr std::string_view kUpdateSettings =
    "UPDATE tenants SET settings = COALESCE(settings, '{}'::jsonb) || "
    "CASE WHEN NOT $3::boolean THEN $2::jsonb "
    "WHEN jsonb_typeof(settings->'caldav') = 'object' AND settings->'caldav' ? 'password' "
    "THEN jsonb_set($2::jsonb, '{caldav,password}', settings->'caldav'->'password') "
    "ELSE $2::jsonb #- '{caldav,password}' END, "
    "updated_at = now() WHERE id = $1 "
    "AND ($4::timestamptz[] IS NULL OR updated_at = ANY($4::timestamptz[])) "
    "RETURNING id, name, slug, settings, created_at, updated_at";

// The stored document, the row locked until the patch commits.
constexpr std::string_view kLockSettings =
    "SELECT settings, updated_at FROM tenants WHERE id = $1 FOR UPDATE";
// $2 the merged document; with the mask in place of the password ($3) the stored one stays.
constexpr std::string_view kStoreSettings =
    "UPDATE tenants SET settings = CASE WHEN NOT $3::boolean THEN $2::jsonb "
    "WHEN jsonb_typeof(settings->'caldav') = 'object' AND settings->'caldav' ? 'password' "
    "AND jsonb_typeof($2::jsonb->'caldav') = 'object' "
    "THEN jsonb_set($2::jsonb, '{caldav,password}', settings->'caldav'->'password') "
    "ELSE $2::jsonb #- '{caldav,password}' END, "
    "updated_at = now() WHERE id = $1 "
    "AND ($4::timestamptz[] IS NULL OR updated_at = ANY($4::timestamptz[])) "
    "RETURNING id, name, slug, settings, created_at, updated_at";

}  // namespace

core::Result<std::optional<models::Tenant>> TenantService::Create(const Ctx& ctx,
                                                                  const core::Uuid& user,
                                                                  std::string_view name,
                                                                  std::string_view slug,
                                                                  int per_day) {
  auto tx = pool_->Begin();
  if (!tx) return core::Fail(tx.error().Wrap("begin transaction"));
  if (auto locked = tx->Query(kLockCreator, user); !locked) {
    return core::Fail(locked.error().Wrap("lock tenant creator"));
  }
  auto used_up = tx->Query(kCreationsUsedUp, user, per_day);
  if (!used_up) return core::Fail(used_up.error().Wrap("count tenants created today"));
  if (used_up->Text(0, 0) == "t") return std::nullopt;
  auto rows = tx->Query(kInsertTenant, name, slug);
  if (!rows) return core::Fail(rows.error().Wrap("insert tenant"));
  auto tenant = db::ReadOne<models::Tenant>(*rows);
  if (!tenant || !*tenant) {
    return core::Fail(tenant ? core::Error(ErrorKind::kDatabase, "insert tenant: no row returned")
                             : tenant.error().Wrap("insert tenant"));
  }
  if (auto owner = tx->Query(kInsertOwner, user, (*tenant)->id); !owner) {
    return core::Fail(owner.error().Wrap("assign owner"));
  }
  if (auto record = tx->Query(kRecordCreation, (*tenant)->id, user); !record) {
    return core::Fail(record.error().Wrap("record tenant creation"));
  }
  if (auto done = tx->Commit(); !done) return core::Fail(done.error().Wrap("commit"));
  audit_->LogFor((*tenant)->id, ctx, "create", "tenant", (*tenant)->id, std::nullopt,
                 AuditValue(**tenant));
  return std::move(*tenant);
}

core::Result<std::vector<models::TenantWithRole>> TenantService::ListForUser(
    const Ctx&, const core::Uuid& user) {
  auto rows = pool_->Query(kListForUser, user);
  if (!rows) return core::Fail(rows.error().Wrap("list tenants"));
  auto list = db::ReadAll<models::TenantWithRole>(*rows);
  if (!list) return core::Fail(list.error().Wrap("list tenants"));
  return list;
}

core::Result<std::optional<models::Tenant>> TenantService::GetByID(const Ctx&,
                                                                   const core::Uuid& tenant) {
  auto rows = pool_->Query(kGetTenant, tenant);
  if (!rows) return core::Fail(rows.error().Wrap("get tenant"));
  auto t = db::ReadOne<models::Tenant>(*rows);
  if (!t) return core::Fail(t.error().Wrap("get tenant"));
  return t;
}

namespace {

core::Result<std::string> ReadUserRole(const core::Result<db::Rows>& rows) {
  if (!rows) return core::Fail(rows.error().Wrap("get user role"));
  if (rows->size() == 0) return std::string();
  return std::string(rows->Text(0, 0));
}

db::Statement UserRoleStatement(const core::Uuid& user, const core::Uuid& tenant) {
  return db::Statement{kGetRole, db::MakeParams(user, tenant), "get_user_role"};
}

}  // namespace

core::Result<std::vector<core::Result<db::Rows>>> TenantService::PipelineAsMember(
    db::Pool& pool, const std::optional<core::MembershipToConfirm>& pending,
    std::vector<db::Statement> statements) {
  if (!pending) return pool.Pipeline(statements);
  statements.insert(statements.begin(), UserRoleStatement(pending->user, pending->tenant));
  auto results = pool.Pipeline(statements);
  auto role = ReadUserRole(results.front());
  if (!role) return core::Fail(role.error());
  if (role->empty()) return core::Fail(core::ErrorKind::kForbidden, "not a member of the tenant");
  results.erase(results.begin());
  return results;
}

void TenantService::AddMembershipGate(db::Builder& b, const core::MembershipToConfirm& m) {
  b.Bind(" AND EXISTS (SELECT 1 FROM user_tenants WHERE user_id = ", db::ToParam(m.user))
      .Bind(" AND tenant_id = ", db::ToParam(m.tenant))
      .Add(")");
}

core::Result<std::string> TenantService::GetUserRole(const Ctx&, const core::Uuid& user,
                                                     const core::Uuid& tenant) {
  const auto statement = UserRoleStatement(user, tenant);
  return ReadUserRole(pool_->Exec(statement.sql, statement.params, statement.name));
}

core::Result<std::optional<core::Uuid>> TenantService::FirstTenantForUser(const Ctx&,
                                                                          const core::Uuid& user) {
  auto rows = pool_->Query(kFirstTenant, user);
  if (!rows) return core::Fail(rows.error().Wrap("first tenant"));
  if (rows->size() == 0) return std::optional<core::Uuid>();
  auto id = core::ParseUUID(rows->Text(0, 0));
  if (!id) return core::Fail(id.error().Wrap("first tenant"));
  return std::optional<core::Uuid>(*id);
}

core::Result<std::vector<models::UserTenant>> TenantService::ListMembers(const Ctx&,
                                                                         const core::Uuid& tenant) {
  auto rows = pool_->Query(kListMembers, tenant);
  if (!rows) return core::Fail(rows.error().Wrap("list members"));
  auto list = db::ReadAll<models::UserTenant>(*rows);
  if (!list) return core::Fail(list.error().Wrap("list members"));
  return list;
}

core::Result<models::UserTenant> TenantService::InviteByEmail(const Ctx& ctx,
                                                              const core::Uuid& tenant,
                                                              std::string_view email,
                                                              std::string_view role) {
  auto users = pool_->Query(kUserByEmail, email);
  if (!users) return core::Fail(users.error().Wrap("lookup user"));
  if (users->size() == 0) {
    return core::Fail(ErrorKind::kNotFound, "no user found with email " + std::string(email));
  }
  auto user = core::ParseUUID(users->Text(0, 0));
  if (!user) return core::Fail(user.error().Wrap("lookup user"));

  auto exists = pool_->Query(kMembershipExists, *user, tenant);
  if (!exists) return core::Fail(exists.error().Wrap("check membership"));
  if (exists->Text(0, 0) == "t") {
    return core::Fail(ErrorKind::kConflict, "user is already a member of this tenant");
  }
  auto rows = pool_->Query(kInsertMember, *user, tenant, role);
  if (!rows) return core::Fail(rows.error().Wrap("invite user"));
  auto member = db::ReadOne<models::UserTenant>(*rows);
  if (!member || !*member) {
    return core::Fail(member ? core::Error(ErrorKind::kDatabase, "invite user: no row returned")
                             : member.error().Wrap("invite user"));
  }
  audit_->LogFor(tenant, ctx, "create", "membership", tenant, std::nullopt, AuditValue(**member));
  return std::move(**member);
}

core::Result<std::size_t> TenantService::LockOwners(db::Tx& tx, const core::Uuid& tenant) {
  auto rows = tx.Query(kLockOwners, tenant);
  if (!rows) return core::Fail(rows.error().Wrap("count owners"));
  return rows->size();
}

core::Result<std::string> TenantService::LockMemberRole(db::Tx& tx, const core::Uuid& tenant,
                                                        const core::Uuid& user) {
  auto rows = tx.Query(kLockMember, user, tenant);
  if (!rows) return core::Fail(rows.error());
  if (rows->size() == 0) return std::string();
  return std::string(rows->Text(0, 0));
}

core::Status TenantService::UpdateMemberRole(const Ctx&, const core::Uuid& tenant,
                                             const core::Uuid& user, std::string_view new_role) {
  auto tx = pool_->Begin();
  if (!tx) return core::Fail(tx.error().Wrap("begin transaction"));
  auto owners = LockOwners(*tx, tenant);
  if (!owners) return core::Fail(owners.error());
  auto current = LockMemberRole(*tx, tenant, user);
  if (!current) return core::Fail(current.error().Wrap("get current role"));
  if (current->empty()) {
    return core::Fail(ErrorKind::kNotFound, "user is not a member of this tenant");
  }
  if (*current == "owner" && new_role != "owner" && *owners < 2) {
    return core::Fail(ErrorKind::kConflict, "cannot demote the last owner");
  }
  if (auto done = tx->Query(kUpdateRole, new_role, user, tenant); !done) {
    return core::Fail(done.error().Wrap("update role"));
  }
  if (auto done = tx->Commit(); !done) return core::Fail(done.error().Wrap("update role"));
  return {};
}

core::Status TenantService::RemoveMember(const Ctx& ctx, const core::Uuid& tenant,
                                         const core::Uuid& user) {
  auto tx = pool_->Begin();
  if (!tx) return core::Fail(tx.error().Wrap("begin transaction"));
  auto owners = LockOwners(*tx, tenant);
  if (!owners) return core::Fail(owners.error());
  auto role = LockMemberRole(*tx, tenant, user);
  if (!role) return core::Fail(role.error().Wrap("check role"));
  if (role->empty()) {
    return core::Fail(ErrorKind::kNotFound, "user is not a member of this tenant");
  }
  if (*role == "owner" && *owners <= 1) {
    return core::Fail(ErrorKind::kConflict, "cannot remove the last owner of a tenant");
  }
  if (auto done = tx->Query(kDeleteMember, user, tenant); !done) {
    return core::Fail(done.error().Wrap("remove member"));
  }
  if (auto done = tx->Commit(); !done) return core::Fail(done.error().Wrap("remove member"));
  audit_->LogFor(tenant, ctx, "delete", "membership", tenant,
                 AuditValue(core::json::Object{{"role", *role}, {"user_id", user}}), std::nullopt);
  return {};
}

core::Result<std::optional<models::TenantWithRole>> TenantService::AutoAssignByDomain(
    const Ctx& ctx, const core::Uuid& user, std::string_view domain) {
  using Out = std::optional<models::TenantWithRole>;
  const std::string key = DomainKey(domain);
  auto rows = pool_->Query(kTenantByDomain, key);
  if (!rows) return Out();  // a failing lookup counts as no tenant taking the domain
  auto found = db::ReadOne<models::Tenant>(*rows);
  if (!found || !*found) return Out();
  const models::Tenant& t = **found;
  models::TenantWithRole out{t.id, t.name, t.slug, t.settings, t.created_at, t.updated_at, ""};

  auto exists = pool_->Query(kMembershipExists, user, t.id);
  if (!exists) return core::Fail(exists.error().Wrap("check membership"));
  if (exists->Text(0, 0) == "t") {
    auto role = GetUserRole(ctx, user, t.id);
    if (!role) return core::Fail(role.error().Wrap("get existing role"));
    out.role = std::move(*role);
    return Out(std::move(out));
  }
  if (auto done = pool_->Query(kInsertMember, user, t.id, "associate"); !done) {
    return core::Fail(done.error().Wrap("auto-assign user"));
  }
  audit_->LogFor(t.id, ctx, "create", "auto_membership", t.id,
                 AuditValue(core::json::Object{{"domain", key}}),
                 AuditValue(core::json::Object{{"role", "associate"}, {"user_id", user}}));
  out.role = "associate";
  return Out(std::move(out));
}

core::Result<std::optional<std::string>> TenantService::UserEmail(const Ctx&,
                                                                  const core::Uuid& user) {
  auto rows = pool_->Query(kEmailByUser, user);
  if (!rows) return core::Fail(rows.error().Wrap("lookup email"));
  if (rows->size() == 0 || rows->IsNull(0, 0)) return std::optional<std::string>();
  return std::optional<std::string>(std::string(rows->Text(0, 0)));
}

core::Status TenantService::ClaimDomains(db::Tx& tx, const Ctx& ctx, const core::Uuid& tenant,
                                         const std::vector<std::string>& domains) {
  auto user = core::UserFromContext(ctx);
  if (!user) return core::Fail(ErrorKind::kForbidden, "no user to claim domains");
  if (auto locked = tx.Query(kLockTenant, tenant); !locked) {
    return core::Fail(locked.error().Wrap("lock tenant"));
  }
  auto email = tx.Query(kEmailByUser, *user);
  if (!email) return core::Fail(email.error().Wrap("lookup email"));
  std::string own;
  if (email->size() != 0 && !email->IsNull(0, 0)) {
    std::string_view address = email->Text(0, 0);
    if (auto at = address.rfind('@'); at != std::string_view::npos) {
      own = DomainKey(address.substr(at + 1));
    }
  }
  for (const auto& domain : domains) {
    // A new claim needs the saver's own domain; one the tenant holds may be kept by anyone
    // who may save the settings.
    auto holder = !own.empty() && domain == own ? tx.Query(kClaimDomain, domain, tenant, *user)
                                                : tx.Query(kDomainHolder, domain);
    if (!holder) return core::Fail(holder.error().Wrap("claim domain"));
    if (holder->size() == 0) {
      return core::Fail(ErrorKind::kForbidden, "domain does not match your email address");
    }
    if (holder->Text(0, 0) != tenant.ToString()) {
      return core::Fail(ErrorKind::kConflict, "domain already claimed");
    }
  }
  auto keep = core::json::Encode(domains);
  if (!keep) return core::Fail(ErrorKind::kInternal, "encoding domains");
  if (auto done = tx.Query(kReleaseDomains, tenant, *keep); !done) {
    return core::Fail(done.error().Wrap("release domains"));
  }
  return {};
}

core::Result<models::Tenant> TenantService::UpdateSettings(const Ctx& ctx, const core::Uuid& tenant,
                                                           std::string_view settings) {
  // The answer names the member at fault.
  if (auto checked = CheckSettings(settings); !checked) {
    return core::Fail(checked.error().WithText(checked.error().message()).Wrap("update settings"));
  }
  auto input = PrepareSettingsInput(settings, cipher_);
  if (!input) return core::Fail(input.error().Wrap("update settings"));
  auto tx = pool_->Begin();
  if (!tx) return core::Fail(tx.error().Wrap("update settings"));
  // The claims change with the document, so that they never disagree.
  if (auto domains = AutoAssignDomains(settings)) {
    if (auto claimed = ClaimDomains(*tx, ctx, tenant, *domains); !claimed) {
      return core::Fail(claimed.error());
    }
  }
  auto rows = tx->Query(kUpdateSettings, tenant, input->document, input->password_masked,
                        VersionsParam(ctx));
  if (!rows) return core::Fail(rows.error().Wrap("update settings"));
  auto updated = db::ReadOne<models::Tenant>(*rows);
  if (!updated) return core::Fail(updated.error().Wrap("update settings"));
  if (!*updated && Conditional(ctx)) return VersionMismatch("update settings");
  if (!*updated) return core::Fail(ErrorKind::kNotFound, "update settings: tenant not found");
  if (auto done = tx->Commit(); !done) return core::Fail(done.error().Wrap("update settings"));
  audit_->LogFor(tenant, ctx, "update", "settings", tenant, std::nullopt,
                 MaskSettingsPassword(settings));
  return std::move(**updated);
}

core::Result<models::Tenant> TenantService::PatchSettings(const Ctx& ctx, const core::Uuid& tenant,
                                                          std::string_view patch) {
  auto patch_doc = core::json::Parse(patch);
  if (!patch_doc || patch_doc->kind != core::json::Node::Kind::kObject) {
    return core::Fail(ErrorKind::kInvalid, "patch settings: the patch must be a JSON object");
  }
  auto input = PrepareSettingsInput(patch, cipher_);
  if (!input) return core::Fail(input.error().Wrap("patch settings"));
  auto tx = pool_->Begin();
  if (!tx) return core::Fail(tx.error().Wrap("patch settings"));
  auto current = tx->Query(kLockSettings, tenant);
  if (!current) return core::Fail(current.error().Wrap("patch settings"));
  if (current->size() == 0) {
    return core::Fail(ErrorKind::kNotFound, "patch settings: tenant not found");
  }
  const core::Timestamp version{core::TimestampFromPostgres(current->Text(0, 1))};
  if (!VersionMatches(ctx, version)) return VersionMismatch("patch settings");
  auto merged = core::json::MergePatch(current->Text(0, 0), input->document);
  if (!merged) return core::Fail(merged.error().Wrap("patch settings"));
  // The answer names the member at fault.
  if (auto checked = CheckSettings(*merged); !checked) {
    return core::Fail(checked.error().WithText(checked.error().message()));
  }
  if (patch_doc->Find("auto_assign_domains") != nullptr) {
    auto domains = AutoAssignDomains(*merged).value_or(std::vector<std::string>{});
    if (auto claimed = ClaimDomains(*tx, ctx, tenant, domains); !claimed) {
      return core::Fail(claimed.error());
    }
  }
  auto rows =
      tx->Query(kStoreSettings, tenant, *merged, input->password_masked, VersionsParam(ctx));
  if (!rows) return core::Fail(rows.error().Wrap("patch settings"));
  auto updated = db::ReadOne<models::Tenant>(*rows);
  if (!updated) return core::Fail(updated.error().Wrap("patch settings"));
  if (!*updated) return VersionMismatch("patch settings");
  if (auto done = tx->Commit(); !done) return core::Fail(done.error().Wrap("patch settings"));
  audit_->LogFor(tenant, ctx, "update", "settings", tenant, std::nullopt,
                 MaskSettingsPassword(patch));
  return std::move(**updated);
}

}  // namespace services
