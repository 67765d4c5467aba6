#include "handlers/deadline_handlers.hpp"

#include "handlers/helpers.hpp"
#include "handlers/module.hpp"

namespace handlers {
namespace {

constexpr std::size_t kMaxTitleLength = 500;

}  // namespace

void DeadlineHandlers::Get(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return;
  auto id = PathUUID(r, w, "deadlineID", "invalid deadline ID");
  if (!id) return;
  auto deadline = svc_->GetByID(*tenant, *id);
  if (!deadline) return InternalError(w, "failed to fetch deadline", deadline.error());
  if (!*deadline) return WriteError(w, 404, "deadline not found");
  WriteJSON(w, 200, **deadline);
}

void DeadlineHandlers::ListAll(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return;
  auto list = svc_->ListAll(*tenant);
  if (!list) return InternalError(w, "failed to list deadlines", list.error());
  WriteListOrNull(w, *list);
}

void DeadlineHandlers::ListForCase(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return;
  auto case_id = PathUUID(r, w, "caseID", "invalid case ID");
  if (!case_id) return;
  auto list = svc_->ListForCase(*tenant, *case_id);
  if (!list) return InternalError(w, "failed to list deadlines for case", list.error());
  WriteListOrNull(w, *list);
}

void DeadlineHandlers::Create(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return;
  auto case_id = PathUUID(r, w, "caseID", "invalid case ID");
  if (!case_id) return;
  models::CreateDeadlineInput in;
  if (!DecodeBody(r, in)) return WriteError(w, 400, "invalid request body");
  in.case_id = *case_id;
  if (in.title.empty() || in.due_date.Missing()) {
    return WriteError(w, 400, "title and due_date are required");
  }
  if (auto msg = ValidateStringLength("title", in.title, kMaxTitleLength); !msg.empty()) {
    return WriteError(w, 400, msg);
  }
  if (auto msg = FirstRefusal(in.due_date, in.warning_date); !msg.empty()) {
    return WriteError(w, 400, msg);
  }
  // An unknown case or rule (another tenant's case alike) answers 400 naming it.
  auto deadline = svc_->Create(r.ctx, *tenant, in);
  if (!deadline) return InternalError(w, "failed to create deadline", deadline.error());
  WriteJSON(w, 201, *deadline);
}

void DeadlineHandlers::Update(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return;
  auto id = PathUUID(r, w, "deadlineID", "invalid deadline ID");
  if (!id) return;
  services::UpdateDeadlineInput in;
  if (!DecodeBody(r, in)) return WriteError(w, 400, "invalid request body");
  if (auto msg = FirstRefusal(in.due_date, in.warning_date); !msg.empty()) {
    return WriteError(w, 400, msg);
  }
  auto deadline = svc_->Update(r.ctx, *tenant, *id, in);
  if (!deadline) return InternalError(w, "failed to update deadline", deadline.error());
  if (!*deadline) return WriteError(w, 404, "deadline not found");
  WriteJSON(w, 200, **deadline);
}

void DeadlineHandlers::Complete(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return;
  auto id = PathUUID(r, w, "deadlineID", "invalid deadline ID");
  if (!id) return;
  auto deadline = svc_->Complete(r.ctx, *tenant, *id);
  if (!deadline) return InternalError(w, "failed to complete deadline", deadline.error());
  if (!*deadline) return WriteError(w, 404, "deadline not found");
  WriteJSON(w, 200, **deadline);
}

void DeadlineHandlers::Delete(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return;
  auto id = PathUUID(r, w, "deadlineID", "invalid deadline ID");
  if (!id) return;
  // Every failure, also a database one, reads as a missing deadline.
  if (!svc_->Delete(r.ctx, *tenant, *id)) return WriteError(w, 404, "deadline not found");
  WriteJSON(w, 200, core::json::Object{{"status", "deleted"}});
}

void DeadlineHandlers::Register(Routes& routes, const Services& s) {
  using auth::Permission;
  using models::Deadline;
  auto h = std::make_shared<DeadlineHandlers>(s.deadlines);
  constexpr auto kTen = Scope::kTenant;
  constexpr auto kManage = Permission::kManageDeadlines;
  routes.Add({"GET", "/api/deadlines", kTen}, h, &DeadlineHandlers::ListAll)
      .Summary("Every deadline of the tenant, soonest first")
      .Answer<std::optional<std::vector<Deadline>>>(200, "the deadlines (null for none)");
  routes.Add({"GET", "/api/deadlines/{deadlineID}", kTen}, h, &DeadlineHandlers::Get)
      .Summary("One deadline")
      .Answer<Deadline>(200, "the deadline")
      .Errors({{404, "deadline not found"}});
  routes.Add({"GET", "/api/cases/{caseID}/deadlines", kTen}, h, &DeadlineHandlers::ListForCase)
      .Summary("The deadlines of a case, soonest first")
      .Answer<std::optional<std::vector<Deadline>>>(200, "the deadlines (null for none)");
  routes.Add({"POST", "/api/cases/{caseID}/deadlines", kTen, kManage}, h, &DeadlineHandlers::Create)
      .Summary("Add a deadline to a case; dates are YYYY-MM-DD")
      .Body<models::CreateDeadlineInput>("title and due_date are required")
      .Answer<Deadline>(201, "the new deadline");
  routes.Add({"PUT", "/api/deadlines/{deadlineID}", kTen, kManage}, h, &DeadlineHandlers::Update)
      .Summary("Change a deadline; absent members stay as they are")
      .Body<services::UpdateDeadlineInput>()
      .Answer<Deadline>(200, "the changed deadline")
      .Errors({{404, "deadline not found"}});
  routes
      .Add({"PATCH", "/api/deadlines/{deadlineID}/complete", kTen, kManage}, h,
           &DeadlineHandlers::Complete)
      .Summary("Mark a deadline as kept")
      .Answer<Deadline>(200, "the completed deadline")
      .Errors({{404, "deadline not found"}});
  routes.Add({"DELETE", "/api/deadlines/{deadlineID}", kTen, kManage}, h, &DeadlineHandlers::Delete)
      .Summary("Delete a deadline")
      .AnswerConst(200, "deleted", "status", R"("deleted")")
      .Errors({{404, "deadline not found"}});
}

}  // namespace handlers
