#include "services/case_assignment_service.hpp"

#include "db/record.hpp"

namespace services {
namespace {

using core::ErrorKind;

constexpr std::string_view kListAssignments =
    "SELECT ca.id, ca.case_id, ca.user_id, ca.role, ca.assigned_at "
    "FROM case_assignments ca JOIN cases c ON c.id = ca.case_id "
    "WHERE ca.case_id = $1 AND c.tenant_id = $2 ORDER BY ca.assigned_at, ca.id";
constexpr std::string_view kMemberExists =
    "SELECT EXISTS(SELECT 1 FROM user_tenants WHERE user_id = $1 AND tenant_id = $2)";
constexpr std::string_view kCaseExists =
    "SELECT EXISTS(SELECT 1 FROM cases WHERE id = $1 AND tenant_id = $2)";
// Inserts only through a case of the tenant, so that the statement itself cannot reach
// another tenant's case; a repeated assignment keeps its id and assigned_at.
constexpr std::string_view kUpsertAssignment =
    "INSERT INTO case_assignments (case_id, user_id, role) "
    "SELECT c.id, $2::uuid, $3::text FROM cases c WHERE c.id = $1 AND c.tenant_id = $4 "
    "ON CONFLICT (case_id, user_id) DO UPDATE SET role = EXCLUDED.role "
    "RETURNING id, case_id, user_id, role, assigned_at";
constexpr std::string_view kDeleteAssignment =
    "DELETE FROM case_assignments ca USING cases c "
    "WHERE c.id = ca.case_id AND ca.case_id = $1 AND ca.user_id = $2 AND c.tenant_id = $3";

core::Result<bool> Exists(db::Pool& pool, std::string_view sql, const core::Uuid& a,
                          const core::Uuid& b) {
  auto rows = pool.Query(sql, a, b);
  if (!rows) return core::Fail(rows.error());
  return rows->size() > 0 && rows->Text(0, 0) == "t";
}

}  // namespace

core::Result<std::vector<models::CaseAssignment>> CaseAssignmentService::ListByCase(
    const Ctx&, const core::Uuid& tenant, const core::Uuid& case_id) {
  auto rows = pool_->Query(kListAssignments, case_id, tenant);
  if (!rows) return core::Fail(rows.error().Wrap("list case assignments"));
  auto list = db::ReadAll<models::CaseAssignment>(*rows);
  if (!list) return core::Fail(list.error().Wrap("list case assignments"));
  return list;
}

core::Result<models::CaseAssignment> CaseAssignmentService::Assign(const Ctx&,
                                                                   const core::Uuid& tenant,
                                                                   const core::Uuid& case_id,
                                                                   const core::Uuid& user,
                                                                   std::string_view role) {
  auto member = Exists(*pool_, kMemberExists, user, tenant);
  if (!member) return core::Fail(member.error().Wrap("check membership"));
  if (!*member) return core::Fail(ErrorKind::kInvalid, "user is not a member of this tenant");
  auto found = Exists(*pool_, kCaseExists, case_id, tenant);
  if (!found) return core::Fail(found.error().Wrap("check case"));
  if (!*found) return core::Fail(ErrorKind::kNotFound, "case not found");

  auto rows = pool_->Query(kUpsertAssignment, case_id, user, role, tenant);
  if (!rows) return core::Fail(rows.error().Wrap("assign user to case"));
  auto assignment = db::ReadOne<models::CaseAssignment>(*rows);
  if (!assignment) return core::Fail(assignment.error().Wrap("assign user to case"));
  // Cases are never deleted, so only a case outside the tenant gives no row.
  if (!*assignment) return core::Fail(ErrorKind::kNotFound, "case not found");
  return std::move(**assignment);
}

core::Status CaseAssignmentService::Unassign(const Ctx&, const core::Uuid& tenant,
                                             const core::Uuid& case_id, const core::Uuid& user) {
  auto rows = pool_->Query(kDeleteAssignment, case_id, user, tenant);
  if (!rows) return core::Fail(rows.error().Wrap("unassign"));
  if (rows->Affected() == 0) return core::Fail(ErrorKind::kNotFound, "assignment not found");
  return {};
}

}  // namespace services
