#include "handlers/determine.hpp"

#include "handlers/helpers.hpp"
#include "handlers/module.hpp"

namespace handlers {
namespace {

struct TimelineResponse {
  models::ProceedingType proceeding_type;
  std::string calendar;
  std::optional<std::vector<services::TimelineEvent>> timeline;  // null without a root

  static constexpr auto Fields() {
    using T = TimelineResponse;
    return std::tuple{TARVO_FIELD(proceeding_type), TARVO_FIELD(calendar), TARVO_FIELD(timeline)};
  }
};

// One chosen step; original_due_date (the date before a move to a working day) is stored,
// rule_code is accepted and not stored.
struct BatchItem {
  std::string title;
  core::json::Checked<core::Date> due_date;
  core::json::Checked<core::Date> original_due_date;
  std::optional<core::Uuid> rule_id;
  std::optional<std::string> rule_code;
  std::optional<std::string> notes;

  static constexpr auto Fields() {
    using T = BatchItem;
    return std::tuple{TARVO_FIELD(title),   TARVO_FIELD(due_date),  TARVO_FIELD(original_due_date),
                      TARVO_FIELD(rule_id), TARVO_FIELD(rule_code), TARVO_FIELD(notes)};
  }
};

struct BatchRequest {
  std::vector<BatchItem> deadlines;
  static constexpr auto Fields() {
    using T = BatchRequest;
    return std::tuple{TARVO_FIELD(deadlines)};
  }
};

}  // namespace

std::optional<std::string> RequestedCalendar(http::Request& r, http::ResponseWriter& w,
                                             services::CaseService& cases, std::string calendar,
                                             const std::optional<core::Uuid>& case_id) {
  if (!calendar.empty()) {
    if (!services::FindCalendar(calendar)) {
      WriteError(w, 400, "unknown calendar");
      return std::nullopt;
    }
    return calendar;
  }
  if (!case_id) return std::string();
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return std::nullopt;
  auto found = cases.Fetch(*tenant, *case_id);
  if (!found) {
    InternalError(w, "failed to read case calendar", found.error());
    return std::nullopt;
  }
  // Another firm's case reads as unknown.
  if (!*found) {
    WriteError(w, 400, "case not found");
    return std::nullopt;
  }
  return (*found)->calendar.value_or(std::string());
}

void DetermineHandlers::GetTimeline(http::Request& r, http::ResponseWriter& w) {
  std::string_view code = r.PathValue("code");
  if (code.empty()) return WriteError(w, 400, "proceeding type code required");
  auto timeline = determine_->GetTimeline(code);
  if (!timeline) {
    return WriteFailure(
        w, timeline.error(),
        {.text = "proceeding type not found", .log = "failed to load timeline", .status = 404});
  }
  const services::CourtCalendar* cal =
      services::ResolveCalendar(r.Query("calendar"), timeline->type);
  if (!cal) return WriteError(w, 400, "unknown calendar");
  TimelineResponse out{std::move(timeline->type), std::string(cal->code), std::nullopt};
  if (!timeline->roots.empty()) out.timeline = std::move(timeline->roots);
  WriteJSON(w, 200, out);
}

void DetermineHandlers::Determine(http::Request& r, http::ResponseWriter& w) {
  auto target = RequireTenantToConfirm(r, w);
  if (!target) return;
  services::DetermineRequest in;
  if (!DecodeBody(r, in)) return RefuseInput(r, w, *tenants_, 400, "invalid request body");
  if (in.proceeding_type.empty() || in.trigger_event_date.empty()) {
    return RefuseInput(r, w, *tenants_, 400, "proceeding_type and trigger_event_date are required");
  }
  // A named calendar may be refused and a named case is read within the tenant: both come
  // after the membership. Without either, the membership is read with the rules.
  if (!in.calendar.empty() || in.case_id) {
    if (!ConfirmMembershipNow(r, w, *tenants_)) return;
    target->pending.reset();
  }
  auto calendar = RequestedCalendar(r, w, *cases_, std::move(in.calendar), in.case_id);
  if (!calendar) return;
  in.calendar = std::move(*calendar);
  auto out = determine_->Determine(in, target->pending);
  if (!out) {
    if (out.error().kind() == core::ErrorKind::kForbidden) return auth::DenyTenant(w);
    return WriteRefusal(w, out.error(), "failed to determine deadlines");
  }
  WriteJSON(w, 200, *out);
}

void DetermineHandlers::BatchCreate(http::Request& r, http::ResponseWriter& w) {
  auto tenant = RequireTenant(r, w, 403);
  if (!tenant) return;
  auto case_id = PathUUID(r, w, "caseID", "invalid case ID");
  if (!case_id) return;
  BatchRequest in;
  if (!DecodeBody(r, in)) return WriteError(w, 400, "invalid request body");
  if (in.deadlines.empty()) return WriteError(w, 400, "at least one deadline is required");

  // Every date is checked before anything is stored; then all items or none.
  for (const auto& item : in.deadlines) {
    if (item.title.empty() || item.due_date.Missing()) continue;  // skipped below
    if (auto msg = FirstRefusal(item.due_date, item.original_due_date); !msg.empty()) {
      return WriteError(w, 400, msg);
    }
  }
  std::vector<models::CreateDeadlineInput> inputs;
  inputs.reserve(in.deadlines.size());
  for (auto& item : in.deadlines) {
    if (item.title.empty() || item.due_date.Missing()) continue;
    models::CreateDeadlineInput input;
    input.case_id = *case_id;
    input.title = std::move(item.title);
    input.due_date = std::move(item.due_date);
    input.original_due_date = item.original_due_date.value;
    input.rule_id = item.rule_id;
    input.notes = std::move(item.notes);
    input.source = "determined";
    inputs.push_back(std::move(input));
  }
  int created = 0;
  if (!inputs.empty()) {
    auto stored = deadlines_->CreateAll(r.ctx, *tenant, inputs);
    if (!stored) return InternalError(w, "failed to create deadline", stored.error());
    created = static_cast<int>(stored->size());
  }
  WriteJSON(w, 201, core::json::Object{{"created", created}});
}

void DetermineHandlers::Register(Routes& routes, const Services& s) {
  using auth::Permission;
  auto h = std::make_shared<DetermineHandlers>(s.determine, s.deadlines, s.cases, s.tenants);
  constexpr auto kTen = Scope::kTenant;
  routes
      .Add({"GET", "/api/proceeding-types/{code}/timeline", kTen}, h,
           &DetermineHandlers::GetTimeline)
      .Summary("The undated timeline of a proceeding type")
      .Query("calendar", "string",
             "the court calendar (GET /api/holiday-calendars); default the type's")
      .Answer<TimelineResponse>(200, "the proceeding type and its timeline")
      .Errors({{404, "proceeding type not found"}});
  routes
      .Add({.method = "POST",
            .path = "/api/deadlines/determine",
            .scope = kTen,
            .confirms_membership = true},
           h, &DetermineHandlers::Determine)
      .Summary("Date a proceeding's timeline from a trigger date and the answers to its conditions")
      .Body<services::DetermineRequest>("proceeding_type and trigger_event_date are required")
      .Answer<services::DetermineResponse>(200, "the dated timeline");
  routes
      .Add({"POST", "/api/cases/{caseID}/deadlines/batch", kTen, Permission::kManageDeadlines}, h,
           &DetermineHandlers::BatchCreate)
      .Summary("Store chosen steps of a determination as deadlines of a case, all or none")
      .Body<BatchRequest>()
      .AnswerRaw(201, "how many were stored",
                 R"({"type":"object","properties":{"created":{"type":"integer"}},)"
                 R"("required":["created"],"additionalProperties":false})");
}

}  // namespace handlers
