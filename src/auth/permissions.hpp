#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/uuid.hpp"
#include "http/http.hpp"

namespace auth {

enum class Permission : int {
  kManageTeam = 0,
  kManageBilling = 1,
  kCreateCase = 2,
  kEditAllCases = 3,
  kEditAssignedCase = 4,
  kViewAllCases = 5,
  kManageDeadlines = 6,
  kManageAppointments = 7,
  kUploadDocuments = 8,
  kDeleteDocuments = 9,
  kDeleteOwnDocuments = 10,
  kViewAuditLog = 11,
  kManageSettings = 12,
  kAIExtraction = 13,
};
inline constexpr int kPermissionCount = 14;

// "manage_team", "manage_billing", ...
std::string_view PermissionName(Permission p);

// "owner", "partner", "associate", "paralegal", "secretary", in this order.
inline constexpr std::array<std::string_view, 5> kValidRoles = {"owner", "partner", "associate",
                                                                "paralegal", "secretary"};

bool IsValidRole(std::string_view role);
// True exactly when role is one of the five and its set holds p (letter case counts).
bool HasPermission(std::string_view role, Permission p);
// The names of the role's permissions; nullopt (written as null) for an unknown role.
std::optional<std::vector<std::string>> GetRolePermissions(std::string_view role);
// delete_documents, or delete_own_documents on a document the user uploaded.
bool CanDeleteDocument(std::string_view role, const std::optional<core::Uuid>& uploader,
                       const core::Uuid& user);

// The permission gate: runs fn only when the context's role has p, else 403 with the
// 36 bytes {"error":"insufficient permissions"}.
http::Handler RequirePermission(Permission p, http::Handler fn);

}  // namespace auth
