#include "handlers/deadline_handlers.hpp"

#include "handlers/helpers.hpp"
#include "handlers/module.hpp"

namespace handlers {
namespace {

constexpr std::size_t kMaxTitleLength = 500;
constexpr std::size_t kMaxReferenceLength = 500;

// The ?status= of a list: empty for the default (all but struck), else one of the set.
core::Result<std::optional<models::DeadlineStatus>> StatusFilter(Call& c) {
  const std::string status = c.r.Query("status");
  if (status.empty()) return std::optional<models::DeadlineStatus>();
  auto parsed = core::ParseEnum<models::DeadlineStatus>(status);
  if (!parsed) return Invalid("invalid status");
  return std::optional<models::DeadlineStatus>(*parsed);
}

// Reads a body that may be left out: true with out untouched when there is none.
template <class T>
bool DecodeOptionalBody(http::Request& r, T& out) {
  auto body = r.ReadBody();
  if (!body) return false;
  if (body->find_first_not_of(" \t\r\n") == std::string::npos) return true;
  return core::json::Decode(*body, out).has_value();
}

struct StrikeInput {
  std::optional<std::string> reason;
  static constexpr auto Fields() {
    using T = StrikeInput;
    return std::tuple{TARVO_FIELD(reason)};
  }
};

// A refusal of the service whose kind is one of kinds is answered as it is; any other
// failure is the server's.
std::unexpected<core::Error> Answer(const core::Error& err,
                                    std::initializer_list<core::ErrorKind> kinds,
                                    std::string_view log) {
  for (auto kind : kinds) {
    if (err.kind() == kind) return core::Fail(core::Error(kind, err.message()));
  }
  return Failed(err, {.log = log});
}

}  // namespace

core::Status DeadlineHandlers::Get(Call& c) {
  auto deadline = svc_->GetByID(c.r.ctx, c.tenant, c.id);
  if (!deadline) return InternalError("failed to fetch deadline", deadline.error());
  if (!*deadline) return NotFound("deadline not found");
  WriteJSON(c.w, 200, **deadline);
  return {};
}

core::Status DeadlineHandlers::ListAll(Call& c) {
  auto status = StatusFilter(c);
  if (!status) return std::unexpected(status.error());
  auto list = svc_->ListAll(c.r.ctx, c.tenant, *status);
  if (!list) return InternalError("failed to list deadlines", list.error());
  WriteListOrNull(c.w, *list);
  return {};
}

core::Status DeadlineHandlers::ListForCase(Call& c) {
  auto status = StatusFilter(c);
  if (!status) return std::unexpected(status.error());
  auto list = svc_->ListForCase(c.r.ctx, c.tenant, c.id, *status);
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
  if (!deadline) {
    return Answer(deadline.error(), {core::ErrorKind::kInvalid, core::ErrorKind::kConflict},
                  "failed to update deadline");
  }
  if (!*deadline) return NotFound("deadline not found");
  WriteJSON(c.w, 200, **deadline);
  return {};
}

core::Status DeadlineHandlers::Complete(Call& c) {
  services::CompleteDeadlineInput in;
  if (!DecodeOptionalBody(c.r, in)) return Invalid("invalid request body");
  if (in.reference) {
    if (auto msg = ValidateStringLength("reference", *in.reference, kMaxReferenceLength);
        !msg.empty()) {
      return Invalid(msg);
    }
  }
  auto deadline = svc_->Complete(c.r.ctx, c.tenant, c.id, in);
  if (!deadline) {
    return Answer(deadline.error(), {core::ErrorKind::kInvalid, core::ErrorKind::kConflict},
                  "failed to complete deadline");
  }
  if (!*deadline) return NotFound("deadline not found");
  WriteJSON(c.w, 200, **deadline);
  return {};
}

core::Status DeadlineHandlers::Check(Call& c) {
  auto deadline = svc_->Check(c.r.ctx, c.tenant, c.id);
  if (!deadline) {
    return Answer(deadline.error(), {core::ErrorKind::kForbidden, core::ErrorKind::kConflict},
                  "failed to check deadline");
  }
  if (!*deadline) return NotFound("deadline not found");
  WriteJSON(c.w, 200, **deadline);
  return {};
}

core::Status DeadlineHandlers::Delete(Call& c) {
  // The reason comes as ?reason= or in a body; the query wins when both are given.
  StrikeInput in;
  if (!DecodeOptionalBody(c.r, in)) return Invalid("invalid request body");
  if (std::string reason = c.r.Query("reason"); !reason.empty()) in.reason = std::move(reason);
  if (auto done = svc_->Strike(c.r.ctx, c.tenant, c.id, in.reason); !done) {
    if (done.error().kind() == core::ErrorKind::kInvalid) {
      return Invalid(done.error().message());
    }
    return Failed(done.error(),
                  {.not_found = "deadline not found", .log = "failed to delete deadline"});
  }
  WriteJSON(c.w, 200, core::json::Object{{"status", "deleted"}});
  return {};
}

core::Status DeadlineHandlers::History(Call& c) {
  auto list = svc_->History(c.r.ctx, c.tenant, c.id);
  if (!list) return InternalError("failed to read deadline history", list.error());
  if (!*list) return NotFound("deadline not found");
  WriteJSON(c.w, 200, **list);
  return {};
}

void DeadlineHandlers::Provide(ServiceRegistry& s) {
  s.Provide<services::DeadlineService, db::Pool, services::AuditService,
            services::DeadlineCalculator, services::NotificationService>();
}

void DeadlineHandlers::Register(Routes& routes, const ServiceRegistry& s) {
  routes.Tag("deadlines",
             "Procedural deadlines: stored, calculated from rules and determined from timelines");
  using auth::Permission;
  using models::Deadline;
  auto h = std::make_shared<DeadlineHandlers>(s.Get<services::DeadlineService>());
  constexpr auto kTen = Scope::kTenant;
  constexpr auto kManage = Permission::kManageDeadlines;
  constexpr std::string_view kStatusQuery =
      "pending, completed or struck; without it every deadline that is not struck";
  routes.Add({"GET", "/api/deadlines", kTen}, h, &DeadlineHandlers::ListAll)
      .Id("listDeadlines")
      .Description(
          "Every deadline of the tenant across its cases, soonest due first; struck ones only "
          "under ?status=struck.")
      .Summary("Every deadline of the tenant, soonest first")
      .QueryOneOf("status", kStatusQuery, models::kDeadlineStatusTexts)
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
      .Description(
          "The deadlines of the case, soonest due first; struck ones only under ?status=struck.")
      .Summary("The deadlines of a case, soonest first")
      .QueryOneOf("status", kStatusQuery, models::kDeadlineStatusTexts)
      .Answer<std::optional<std::vector<Deadline>>>(200, "the deadlines (null for none)");
  routes
      .Add({.method = "POST",
            .path = "/api/cases/{caseID}/deadlines",
            .scope = kTen,
            .permission = kManage,
            .edits = Edits::kCase},
           h, &DeadlineHandlers::Create)
      .Id("createDeadline")
      .Description(
          "Adds a deadline to the case with its due date. Its pre-deadline (warning_date) is "
          "counted from the rule on the forum's calendar unless the body gives one; one already "
          "past is flagged and told to the case's responsible and lead lawyers at once.")
      .Required({"title", "due_date"})
      .MaxLength("title", kMaxTitleLength)
      .Versioned()
      .Summary("Add a deadline to a case; dates are YYYY-MM-DD")
      .Body<models::CreateDeadlineInput>("title and due_date are required")
      .Answer<models::CreatedDeadline>(
          201, "the new deadline; pre_deadline_passed when its pre-deadline is already past");
  routes
      .Add({.method = "PUT",
            .path = "/api/deadlines/{deadlineID}",
            .scope = kTen,
            .permission = kManage,
            .edits = Edits::kDeadline},
           h, &DeadlineHandlers::Update)
      .Id("updateDeadline")
      .Description(
          "Changes the members given; absent members keep their values. A new due date clears "
          "the check and recounts the pre-deadline unless a user set it.")
      .AllOptional()
      .OneOf("status", models::kDeadlineStatusTexts)
      .Versioned()
      .Summary("Change a deadline; absent members stay as they are")
      .Body<services::UpdateDeadlineInput>()
      .Answer<Deadline>(200, "the changed deadline")
      .Errors({{404, "deadline not found"}, {409, "deadline is struck"}});
  routes
      .Add({.method = "PATCH",
            .path = "/api/deadlines/{deadlineID}/complete",
            .scope = kTen,
            .permission = kManage,
            .edits = Edits::kDeadline},
           h, &DeadlineHandlers::Complete)
      .Id("completeDeadline")
      .Description(
          "Marks the deadline as kept, with the time it was completed and the proof of how the "
          "pleading went out (method, the receipt's reference, when it was sent). A firm that "
          "requires proof refuses a completion without method and reference; a deadline is "
          "completed once.")
      .AllOptional()
      .MaxLength("reference", kMaxReferenceLength)
      .Summary("Mark a deadline as kept, with the proof of how the pleading went out")
      .Versioned()
      .Body<services::CompleteDeadlineInput>()
      .Answer<Deadline>(200, "the completed deadline")
      .Errors({{404, "deadline not found"},
               {409, "deadline already completed"},
               {400, "completion needs method and reference"}});
  routes
      .Add({.method = "POST",
            .path = "/api/deadlines/{deadlineID}/check",
            .scope = kTen,
            .permission = kManage,
            .edits = Edits::kDeadline},
           h, &DeadlineHandlers::Check)
      .Id("checkDeadline")
      .Description(
          "Records that a second member has checked the deadline as entered; the member who "
          "entered it cannot. A deadline checked already keeps its first check; a new due date "
          "clears it.")
      .Summary("Confirm a deadline as a second person (not the one who entered it)")
      .Answer<Deadline>(200, "the checked deadline")
      .Errors({{403, "a deadline is checked by a second person"},
               {404, "deadline not found"},
               {409, "deadline is struck"}});
  routes
      .Add({.method = "DELETE",
            .path = "/api/deadlines/{deadlineID}",
            .scope = kTen,
            .permission = kManage,
            .edits = Edits::kDeadline},
           h, &DeadlineHandlers::Delete)
      .Id("deleteDeadline")
      .Description(
          "Strikes the deadline off: it leaves the lists, reminders, dashboard, reports and the "
          "calendar, and stays readable by id and under ?status=struck, with who struck it, "
          "when and why.")
      .AllOptional()
      .Versioned()
      .MaxLength("reason", services::kMaxStrikeReasonLength)
      .Summary("Strike a deadline off; it stays readable by id and under ?status=struck")
      .Query("reason", "string", "why it is struck (also accepted as {\"reason\": ...})")
      .Body<StrikeInput>()
      .AnswerConst(200, "struck", "status", R"("deleted")")
      .Errors({{404, "deadline not found"}});
  routes.Add({"GET", "/api/deadlines/{deadlineID}/history", kTen}, h, &DeadlineHandlers::History)
      .Id("listDeadlineHistory")
      .Description(
          "Every change of the deadline's due date, status, pre-deadline and check: who, when, "
          "old and new value, oldest first. The history is append-only.")
      .Summary("The changes of a deadline's due date, status, pre-deadline and check, oldest first")
      .Answer<std::vector<models::DeadlineChange>>(200, "the changes")
      .Errors({{404, "deadline not found"}});
}

}  // namespace handlers
