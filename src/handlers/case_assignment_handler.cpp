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
  return role == "responsible" || role == "lead" || role == "team" || role == "viewer";
}

}  // namespace

core::Status CaseAssignmentHandler::List(Call& c) {
  auto list = svc_->ListByCase(c.r.ctx, c.tenant, c.id);
  if (!list) return InternalError("failed to list assignments", list.error());
  const auto total = static_cast<long long>(list->size());
  WriteJSON(c.w, 200, AssignmentList{OrNull(std::move(*list)), total});
  return {};
}

core::Status CaseAssignmentHandler::Assign(Call& c) {
  AssignInput in;
  if (!DecodeBody(c.r, in)) return Invalid("invalid request body");
  auto user = core::ParseUUID(in.user_id);
  if (!user) return Invalid("invalid user_id");
  if (in.role.empty()) in.role = "team";
  if (!ValidCaseRole(in.role)) return Invalid("role must be responsible, lead, team, or viewer");
  auto assignment = svc_->Assign(c.r.ctx, c.tenant, c.id, *user, in.role);
  // A non-member and an unknown case are refused with their own text.
  if (!assignment) return Refusal(assignment.error(), "failed to assign user");
  WriteJSON(c.w, 201, *assignment);
  return {};
}

core::Status CaseAssignmentHandler::Unassign(Call& c) {
  if (auto done = svc_->Unassign(c.r.ctx, c.tenant, c.id, c.uid); !done) {
    return Failed(done.error(),
                  {.not_found = "assignment not found", .log = "failed to unassign user"});
  }
  WriteJSON(c.w, 200, core::json::Object{{"status", "removed"}});
  return {};
}

void CaseAssignmentHandler::Provide(ServiceRegistry& s) {
  s.Provide<services::CaseAssignmentService, db::Pool>();
}

void CaseAssignmentHandler::Register(Routes& routes, const ServiceRegistry& s) {
  routes.Tag("assignments", "Who works on a case, and in which role");
  using auth::Permission;
  auto h = std::make_shared<CaseAssignmentHandler>(s.Get<services::CaseAssignmentService>());
  constexpr auto kTen = Scope::kTenant;
  routes.Add({"GET", "/api/cases/{id}/assignments", kTen}, h, &CaseAssignmentHandler::List)
      .Id("listAssignments")
      .Description("Who works on the case and in which role.")
      .Summary("The members assigned to a case")
      .Answer<AssignmentList>(200, "the assignments (null for none) and their number")
      .Errors({{404, "case not found"}});
  routes
      .Add({.method = "POST",
            .path = "/api/cases/{id}/assignments",
            .scope = kTen,
            .permission = Permission::kManageTeam,
            .edits = Edits::kCase},
           h, &CaseAssignmentHandler::Assign)
      .Id("assignMember")
      .Description(
          "Assigns a member of the tenant to the case as responsible lawyer, lead, team member or "
          "viewer; assigning again changes the role.")
      .Required({"user_id"})
      .Format("user_id", "uuid")
      .OneOf("role", {"responsible", "lead", "team", "viewer"})
      .Summary("Assign a member of the tenant to a case as responsible, lead, team or viewer")
      .Body<AssignInput>()
      .Answer<models::CaseAssignment>(201, "the assignment");
  routes
      .Add({.method = "DELETE",
            .path = "/api/cases/{id}/assignments/{uid}",
            .scope = kTen,
            .permission = Permission::kManageTeam,
            .edits = Edits::kCase},
           h, &CaseAssignmentHandler::Unassign)
      .Id("unassignMember")
      .Description("Ends the member's assignment to the case.")
      .Summary("End an assignment")
      .AnswerConst(200, "removed", "status", R"("removed")")
      .Errors({{404, "assignment not found"}});
}

}  // namespace handlers
