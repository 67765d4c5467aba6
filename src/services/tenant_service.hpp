#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/tenant_lookup.hpp"
#include "db/db.hpp"
#include "db/record.hpp"
#include "models/tenant.hpp"
#include "services/audit_service.hpp"
#include "services/settings.hpp"

namespace services {

// Tenants, memberships and the settings document.
class TenantService final : public core::TenantLookup {
 public:
  TenantService(std::shared_ptr<db::Pool> pool, std::shared_ptr<AuditService> audit,
                SettingsCipher cipher)
      : pool_(std::move(pool)), audit_(std::move(audit)), cipher_(std::move(cipher)) {}

  using Ctx = core::RequestContext;

  // The new tenant with the user as its owner; nullopt when the user has created per_day
  // tenants within the last 24 hours already.
  core::Result<std::optional<models::Tenant>> Create(const Ctx& ctx, const core::Uuid& user,
                                                     std::string_view name, std::string_view slug,
                                                     int per_day);
  core::Result<std::vector<models::TenantWithRole>> ListForUser(const Ctx& ctx,
                                                                const core::Uuid& user);
  core::Result<std::optional<models::Tenant>> GetByID(const Ctx& ctx, const core::Uuid& tenant);
  core::Result<std::string> GetUserRole(const Ctx& ctx, const core::Uuid& user,
                                        const core::Uuid& tenant) override;
  // Sends statements in one pipeline (one snapshot), led by GetUserRole's read when a
  // membership is pending, and gives their results in order. A non-member is kForbidden,
  // whatever the others gave: nothing else of those reads answers kForbidden, so that their
  // routes can tell the refusal of a non-member by its kind.
  static core::Result<std::vector<core::Result<db::Rows>>> PipelineAsMember(
      db::Pool& pool, const std::optional<core::MembershipToConfirm>& pending,
      std::vector<db::Statement> statements);
  // Appends to a WHERE clause the condition that the membership holds. PostgreSQL checks it
  // once, before the statement reads any row: statements of tenant data piped beside the
  // membership read touch nothing of a tenant the user is not in.
  static void AddMembershipGate(db::Builder& b, const core::MembershipToConfirm& m);
  core::Result<std::optional<core::Uuid>> FirstTenantForUser(const Ctx& ctx,
                                                             const core::Uuid& user) override;
  core::Result<std::vector<models::UserTenant>> ListMembers(const Ctx& ctx,
                                                            const core::Uuid& tenant);
  core::Result<models::UserTenant> InviteByEmail(const Ctx& ctx, const core::Uuid& tenant,
                                                 std::string_view email, std::string_view role);
  core::Status UpdateMemberRole(const Ctx& ctx, const core::Uuid& tenant, const core::Uuid& user,
                                std::string_view new_role);
  core::Status RemoveMember(const Ctx& ctx, const core::Uuid& tenant, const core::Uuid& user);
  core::Result<std::optional<models::TenantWithRole>> AutoAssignByDomain(const Ctx& ctx,
                                                                         const core::Uuid& user,
                                                                         std::string_view domain);
  // The caller's registered e-mail address; nullopt when there is none.
  core::Result<std::optional<std::string>> UserEmail(const Ctx& ctx, const core::Uuid& user);
  // Merges a JSON object into the stored document (top-level members replaced whole). An
  // "auto_assign_domains" member changes the tenant's domain claims with it: a domain not
  // yet held needs the saving user's (ctx) own address in it (kForbidden), a domain held by
  // another tenant is refused (kConflict), and domains left out are released. Text holding
  // U+0000 is kInvalid.
  core::Result<models::Tenant> UpdateSettings(const Ctx& ctx, const core::Uuid& tenant,
                                              std::string_view settings);
  // Applies a JSON merge patch (RFC 7396) to the stored document, under the tenant row's
  // lock so that concurrent patches each see the other's result. The merged document is
  // checked as a whole (kInvalid names the member); the CalDAV password is handled as
  // UpdateSettings does (encrypted, kept when the mask is sent, removed by null); a patch
  // that touches "auto_assign_domains" changes the claims to the merged list.
  core::Result<models::Tenant> PatchSettings(const Ctx& ctx, const core::Uuid& tenant,
                                             std::string_view patch);

 private:
  // The number of the tenant's owners, whose rows stay locked until tx ends.
  core::Result<std::size_t> LockOwners(db::Tx& tx, const core::Uuid& tenant);
  // The member's role ("" for none), the row locked until tx ends.
  core::Result<std::string> LockMemberRole(db::Tx& tx, const core::Uuid& tenant,
                                           const core::Uuid& user);
  core::Status ClaimDomains(db::Tx& tx, const Ctx& ctx, const core::Uuid& tenant,
                            const std::vector<std::string>& domains);

  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<AuditService> audit_;
  SettingsCipher cipher_;
};

}  // namespace services
