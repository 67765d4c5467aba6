#include "handlers/deadline_handlers.hpp"

#include "handlers/helpers.hpp"
#include "handlers/module.hpp"

namespace handlers {
namespace {

constexpr std::size_t kMaxTitleLength = 500;

}  // namespace

core::Status DeadlineHandlers::Get(Call& c) {
  auto deadline = svc_->GetByID(c.tenant, c.id);
  if (!deadline) return InternalError("failed to fetch deadline", deadline.error());
  if (!*deadline) return NotFound("deadline not found");
  WriteJSON(c.w, 200, **deadline);
  return {};
}

core::Status DeadlineHandlers::ListAll(Call& c) {
  auto list = svc_->ListAll(c.tenant);
  if (!list) return InternalError("failed to list deadlines", list.error());
  WriteListOrNull(c.w, *list);
  return {};
}

core::Status DeadlineHandlers::ListForCase(Call& c) {
  auto list = svc_->ListForCase(c.tenant, c.id);
  if (!list) return InternalError("failed to list deadlines for case", list.error());
  WriteListOrNull(c.w, *list);
  return {};
}

core::Status DeadlineHandlers::Create(Call& c) {
  models::CreateDeadlineInput in;
  if (!DecodeBody(c.r, in)) return Invalid("invalid request body");
  in.case_id = c.id;
  if (in.title.empty() || in.due_date.Missing()) {
    return Invalid("title and due_date are required");
  }
  if (auto msg = ValidateStringLength("title", in.title, kMaxTitleLength); !msg.empty()) {
    return Invalid(msg);
  }
  if (auto msg = FirstRefusal(in.due_date, in.warning_date); !msg.empty()) {
    return Invalid(msg);
  }
  // An unknown case or rule (another tenant's case alike) answers 400 naming it.
  auto deadline = svc_->Create(c.r.ctx, c.tenant, in);
  if (!deadline) return InternalError("failed to create deadline", deadline.error());
  WriteJSON(c.w, 201, *deadline);
  return {};
}

core::Status DeadlineHandlers::Update(Call& c) {
  services::UpdateDeadlineInput in;
  if (!DecodeBody(c.r, in)) return Invalid("invalid request body");
  if (auto msg = FirstRefusal(in.due_date, in.warning_date); !msg.empty()) {
    return Invalid(msg);
  }
  auto deadline = svc_->Update(c.r.ctx, c.tenant, c.id, in);
  if (!deadline) return InternalError("failed to update deadline", deadline.error());
  if (!*deadline) return NotFound("deadline not found");
  WriteJSON(c.w, 200, **deadline);
  return {};
}

core::Status DeadlineHandlers::Complete(Call& c) {
  auto deadline = svc_->Complete(c.r.ctx, c.tenant, c.id);
  if (!deadline) return InternalError("failed to complete deadline", deadline.error());
  if (!*deadline) return NotFound("deadline not found");
  WriteJSON(c.w, 200, **deadline);
  return {};
}

core::Status DeadlineHandlers::Delete(Call& c) {
  if (auto done = svc_->Delete(c.r.ctx, c.tenant, c.id); !done) {
    return Failed(done.error(),
                  {.not_found = "deadline not found", .log = "failed to delete deadline"});
  }
  WriteJSON(c.w, 200, core::json::Object{{"status", "deleted"}});
  return {};
}

void DeadlineHandlers::Provide(ServiceRegistry& s) {
  s.Provide<services::DeadlineService, db::Pool, services::AuditService>();
}

void DeadlineHandlers::Register(Routes& routes, const ServiceRegistry& s) {
  routes.Tag("deadlines",
             "Procedural deadlines: stored, calculated from rules and determined from timelines");
  using auth::Permission;
  using models::Deadline;
  auto h = std::make_shared<DeadlineHandlers>(s.Get<services::DeadlineService>());
  constexpr auto kTen = Scope::kTenant;
  constexpr auto kManage = Permission::kManageDeadlines;
  routes.Add({"GET", "/api/deadlines", kTen}, h, &DeadlineHandlers::ListAll)
      .Id("listDeadlines")
      .Description(
          "Every deadline of the tenant across its cases, soonest due first, filtered by status or "
          "due date.")
      .Summary("Every deadline of the tenant, soonest first")
      .Answer<std::optional<std::vector<Deadline>>>(200, "the deadlines (null for none)");
  routes.Add({"GET", "/api/deadlines/{deadlineID}", kTen}, h, &DeadlineHandlers::Get)
      .Id("getDeadline")
      .Description("The deadline with its dates and status.")
      .Versioned()
      .Summary("One deadline")
      .Answer<Deadline>(200, "the deadline")
      .Errors({{404, "deadline not found"}});
  routes.Add({"GET", "/api/cases/{caseID}/deadlines", kTen}, h, &DeadlineHandlers::ListForCase)
      .Id("listCaseDeadlines")
      .Description("The deadlines of the case, soonest due first.")
      .Summary("The deadlines of a case, soonest first")
      .Answer<std::optional<std::vector<Deadline>>>(200, "the deadlines (null for none)");
  routes.Add({"POST", "/api/cases/{caseID}/deadlines", kTen, kManage}, h, &DeadlineHandlers::Create)
      .Id("createDeadline")
      .Description("Adds a deadline to the case with its due date and, optionally, a warning date.")
      .Required({"title", "due_date"})
      .MaxLength("title", kMaxTitleLength)
      .Versioned()
      .Summary("Add a deadline to a case; dates are YYYY-MM-DD")
      .Body<models::CreateDeadlineInput>("title and due_date are required")
      .Answer<Deadline>(201, "the new deadline");
  routes.Add({"PUT", "/api/deadlines/{deadlineID}", kTen, kManage}, h, &DeadlineHandlers::Update)
      .Id("updateDeadline")
      .Description("Changes the members given; absent members keep their values.")
      .AllOptional()

      .Versioned()
      .Summary("Change a deadline; absent members stay as they are")
      .Body<services::UpdateDeadlineInput>()
      .Answer<Deadline>(200, "the changed deadline")
      .Errors({{404, "deadline not found"}});
  routes
      .Add({"PATCH", "/api/deadlines/{deadlineID}/complete", kTen, kManage}, h,
           &DeadlineHandlers::Complete)
      .Id("completeDeadline")
      .Description("Marks the deadline as kept, with the time it was completed.")
      .Versioned()
      .Summary("Mark a deadline as kept")
      .Answer<Deadline>(200, "the completed deadline")
      .Errors({{404, "deadline not found"}});
  routes.Add({"DELETE", "/api/deadlines/{deadlineID}", kTen, kManage}, h, &DeadlineHandlers::Delete)
      .Id("deleteDeadline")
      .Description("Deletes the deadline.")
      .Versioned()
      .Summary("Delete a deadline")
      .AnswerConst(200, "deleted", "status", R"("deleted")")
      .Errors({{404, "deadline not found"}});
}

}  // namespace handlers
