#include "handlers/case_assignment_handler.hpp"

#include "handlers/helpers.hpp"
#include "handlers/module.hpp"

namespace handlers {
namespace {

struct AssignInput {
  std::string user_id;
  std::string role;
  static constexpr auto Fields() {
    using T = AssignInput;
    return std::tuple{TARVO_FIELD(user_id), TARVO_FIELD(role)};
  }
};

// {"assignments": list or null when the case has none, "total": count}
struct AssignmentList {
  std::optional<std::vector<models::CaseAssignment>> assignments;
  long long total = 0;
  static constexpr auto Fields() {
    using T = AssignmentList;
    return std::tuple{TARVO_FIELD(assignments), TARVO_FIELD(total)};
  }
};

bool ValidCaseRole(std::string_view role) {
  return role == "lead" || role == "team" || role == "viewer";
}

}  // namespace

void CaseAssignmentHandler::List(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return;
  auto case_id = PathUUID(r, w, "id", "invalid case ID");
  if (!case_id) return;
  auto list = svc_->ListByCase(r.ctx, *tenant, *case_id);
  if (!list) return WriteFailure(w, list.error(), {.text = list.error().message()});
  const auto total = static_cast<long long>(list->size());
  WriteJSON(w, 200, AssignmentList{OrNull(std::move(*list)), total});
}

void CaseAssignmentHandler::Assign(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return;
  auto case_id = PathUUID(r, w, "id", "invalid case ID");
  if (!case_id) return;
  AssignInput in;
  if (!DecodeBody(r, in)) return WriteError(w, 400, "invalid request body");
  auto user = core::ParseUUID(in.user_id);
  if (!user) return WriteError(w, 400, "invalid user_id");
  if (in.role.empty()) in.role = "team";
  if (!ValidCaseRole(in.role)) return WriteError(w, 400, "role must be lead, team, or viewer");
  auto assignment = svc_->Assign(r.ctx, *tenant, *case_id, *user, in.role);
  if (!assignment) return WriteError(w, 400, assignment.error().message());
  WriteJSON(w, 201, *assignment);
}

void CaseAssignmentHandler::Unassign(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return;
  auto case_id = PathUUID(r, w, "id", "invalid case ID");
  if (!case_id) return;
  auto user = PathUUID(r, w, "uid", "invalid user ID");
  if (!user) return;
  if (auto done = svc_->Unassign(r.ctx, *tenant, *case_id, *user); !done) {
    return WriteError(w, 404, done.error().message());
  }
  WriteJSON(w, 200, core::json::Object{{"status", "removed"}});
}

void CaseAssignmentHandler::Register(Routes& routes, const Services& s) {
  using auth::Permission;
  auto h = std::make_shared<CaseAssignmentHandler>(s.assignments);
  constexpr auto kTen = Scope::kTenant;
  routes.Add({"GET", "/api/cases/{id}/assignments", kTen}, h, &CaseAssignmentHandler::List)
      .Summary("The members assigned to a case")
      .Answer<AssignmentList>(200, "the assignments (null for none) and their number")
      .Errors({{404, "case not found"}});
  routes
      .Add({"POST", "/api/cases/{id}/assignments", kTen, Permission::kManageTeam}, h,
           &CaseAssignmentHandler::Assign)
      .Summary("Assign a member of the tenant to a case as lead, team or viewer")
      .Body<AssignInput>()
      .Answer<models::CaseAssignment>(201, "the assignment");
  routes
      .Add({"DELETE", "/api/cases/{id}/assignments/{uid}", kTen, Permission::kManageTeam}, h,
           &CaseAssignmentHandler::Unassign)
      .Summary("End an assignment")
      .AnswerConst(200, "removed", "status", R"("removed")")
      .Errors({{404, "assignment not found"}});
}

}  // namespace handlers
