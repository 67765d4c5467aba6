#include "services/case_assignment_service.hpp"

#include "db/record.hpp"

namespace services {
namespace {

using core::ErrorKind;

using models::CaseAssignment;

const db::Query kListAssignments{"list_case_assignments",
                                 "SELECT " + db::Columns<CaseAssignment>("ca.") +
                                     " FROM case_assignments ca JOIN cases c ON c.id = ca.case_id "
                                     "WHERE ca.case_id = $1 AND c.tenant_id = $2 AND " +
                                     db::CaseVisible(db::CaseRow{"c"}, 3) +
                                     " ORDER BY ca.assigned_at, ca.id"};
const db::Query kMemberExists{
    "member_exists",
    "SELECT EXISTS(SELECT 1 FROM user_tenants WHERE user_id = $1 AND tenant_id = $2)"};
const db::Query kCaseExists{"case_exists_for_assignment",
                            "SELECT EXISTS(SELECT 1 FROM cases WHERE id = $1 AND tenant_id = $2 "
                            "AND " +
                                db::CaseVisible(db::CaseRow{"cases"}, 3) + ")"};
// Inserts only through a case of the tenant, so that the statement itself cannot reach
// another tenant's case; a repeated assignment keeps its id and assigned_at.
const db::Query kUpsertAssignment{
    "upsert_case_assignment",
    "INSERT INTO case_assignments (case_id, user_id, role) "
    "SELECT c.id, $2::uuid, $3::text FROM cases c WHERE c.id = $1 AND c.tenant_id = $4 AND " +
        db::CaseVisible(db::CaseRow{"c"}, 5) +
        " ON CONFLICT (case_id, user_id) DO UPDATE SET role = EXCLUDED.role" +
        db::Returning<CaseAssignment>()};
const db::Query kDeleteAssignment{
    "delete_case_assignment",
    "DELETE FROM case_assignments ca USING cases c "
    "WHERE c.id = ca.case_id AND ca.case_id = $1 AND ca.user_id = $2 AND c.tenant_id = $3 AND " +
        db::CaseVisible(db::CaseRow{"c"}, 4)};

core::Result<bool> Exists(db::Pool& pool, const db::Query& q, const db::Params& params) {
  auto rows = db::Run(pool, q, params);
  if (!rows) return core::Fail(rows.error());
  return rows->size() > 0 && rows->Text(0, 0) == "t";
}

}  // namespace

core::Result<std::vector<models::CaseAssignment>> CaseAssignmentService::ListByCase(
    const Ctx& ctx, const core::Uuid& tenant, const core::Uuid& case_id) {
  auto list =
      db::QueryAll<CaseAssignment>(*pool_, kListAssignments, case_id, tenant, db::Viewer(ctx));
  if (!list) return core::Fail(list.error().Wrap("list case assignments"));
  return list;
}

core::Result<models::CaseAssignment> CaseAssignmentService::Assign(const Ctx& ctx,
                                                                   const core::Uuid& tenant,
                                                                   const core::Uuid& case_id,
                                                                   const core::Uuid& user,
                                                                   std::string_view role) {
  auto member = Exists(*pool_, kMemberExists, db::MakeParams(user, tenant));
  if (!member) return core::Fail(member.error().Wrap("check membership"));
  if (!*member) return core::Fail(ErrorKind::kInvalid, "user is not a member of this tenant");
  auto found = Exists(*pool_, kCaseExists, db::MakeParams(case_id, tenant, db::Viewer(ctx)));
  if (!found) return core::Fail(found.error().Wrap("check case"));
  if (!*found) return core::Fail(ErrorKind::kNotFound, "case not found");

  auto assignment = db::QueryOne<CaseAssignment>(*pool_, kUpsertAssignment, case_id, user, role,
                                                 tenant, db::Viewer(ctx));
  if (!assignment) return core::Fail(assignment.error().Wrap("assign user to case"));
  // Cases are never deleted, so only a case outside the tenant gives no row.
  if (!*assignment) return core::Fail(ErrorKind::kNotFound, "case not found");
  return std::move(**assignment);
}

core::Status CaseAssignmentService::Unassign(const Ctx& ctx, const core::Uuid& tenant,
                                             const core::Uuid& case_id, const core::Uuid& user) {
  auto rows = db::Run(*pool_, kDeleteAssignment, case_id, user, tenant, db::Viewer(ctx));
  if (!rows) return core::Fail(rows.error().Wrap("unassign"));
  if (rows->Affected() == 0) return core::Fail(ErrorKind::kNotFound, "assignment not found");
  return {};
}

}  // namespace services
