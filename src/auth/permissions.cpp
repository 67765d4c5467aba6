#include "auth/permissions.hpp"

#include <bitset>

#include "auth/error_body.hpp"
#include "core/context.hpp"

namespace auth {
namespace {

using Set = std::bitset<kPermissionCount>;

constexpr std::array<std::string_view, kPermissionCount> kNames = {
    "manage_team",        "manage_billing",   "create_case",          "edit_all_cases",
    "edit_assigned_case", "view_all_cases",   "manage_deadlines",     "manage_appointments",
    "upload_documents",   "delete_documents", "delete_own_documents", "view_audit_log",
    "manage_settings",    "ai_extraction"};

Set Of(std::initializer_list<Permission> ps) {
  Set s;
  for (auto p : ps) s.set(static_cast<std::size_t>(p));
  return s;
}

// The role table, indexed like kValidRoles.
const std::array<Set, 5>& RoleSets() {
  using P = Permission;
  static const std::array<Set, 5> sets = {
      Set().set(),
      Set().set(),
      Of({P::kCreateCase, P::kEditAssignedCase, P::kViewAllCases, P::kManageDeadlines,
          P::kManageAppointments, P::kUploadDocuments, P::kDeleteOwnDocuments, P::kAIExtraction}),
      Of({P::kEditAssignedCase, P::kViewAllCases, P::kManageDeadlines, P::kManageAppointments,
          P::kUploadDocuments}),
      Of({P::kViewAllCases, P::kManageAppointments, P::kUploadDocuments}),
  };
  return sets;
}

const Set* RoleSet(std::string_view role) {
  for (std::size_t i = 0; i < kValidRoles.size(); ++i) {
    if (kValidRoles[i] == role) return &RoleSets()[i];
  }
  return nullptr;
}

}  // namespace

std::string_view PermissionName(Permission p) { return kNames[static_cast<std::size_t>(p)]; }

bool IsValidRole(std::string_view role) { return RoleSet(role) != nullptr; }

bool HasPermission(std::string_view role, Permission p) {
  const Set* s = RoleSet(role);
  return s != nullptr && s->test(static_cast<std::size_t>(p));
}

std::optional<std::vector<std::string>> GetRolePermissions(std::string_view role) {
  const Set* s = RoleSet(role);
  if (s == nullptr) return std::nullopt;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (s->test(i)) names.emplace_back(kNames[i]);
  }
  return names;
}

bool CanDeleteDocument(std::string_view role, const std::optional<core::Uuid>& uploader,
                       const core::Uuid& user) {
  if (HasPermission(role, Permission::kDeleteDocuments)) return true;
  return HasPermission(role, Permission::kDeleteOwnDocuments) && uploader && *uploader == user;
}

http::Handler RequirePermission(Permission p, http::Handler fn) {
  return [p, fn = std::move(fn)](http::Request& r, http::ResponseWriter& w) {
    if (HasPermission(core::UserRoleFromContext(r.ctx), p)) {
      fn(r, w);
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(403);
    w.Write(ErrorBody("insufficient permissions"));
  };
}

}  // namespace auth
