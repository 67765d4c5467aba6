#include "handlers/determine.hpp"

#include "handlers/helpers.hpp"
#include "handlers/module.hpp"
#include "services/tenant_service.hpp"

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

// How many were stored, and the ids of those whose pre-deadline had passed already.
struct BatchAnswer {
  int created = 0;
  std::vector<core::Uuid> pre_deadline_passed;

  static constexpr auto Fields() {
    using T = BatchAnswer;
    return std::tuple{TARVO_FIELD(created),
                      TARVO_FIELD(pre_deadline_passed, core::json::kOmitEmpty)};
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

core::Result<std::string> RequestedCalendar(Call& c, services::CaseService& cases,
                                            std::string calendar,
                                            const std::optional<core::Uuid>& case_id) {
  if (!calendar.empty()) {
    if (!services::FindCalendar(calendar)) return Invalid("unknown calendar");
    return calendar;
  }
  if (!case_id) return std::string();
  auto found = cases.Fetch(c.r.ctx, c.tenant, *case_id);
  if (!found) return InternalError("failed to read case calendar", found.error());
  // Another firm's case reads as unknown.
  if (!*found) return Invalid("case not found");
  return (*found)->calendar.value_or(std::string());
}

core::Status DetermineHandlers::GetTimeline(Call& c) {
  std::string_view code = c.r.PathValue("code");
  if (code.empty()) return Invalid("proceeding type code required");
  auto timeline = determine_->GetTimeline(code);
  if (!timeline) {
    return Refused(timeline.error(), core::ErrorKind::kNotFound, "proceeding type not found",
                   "failed to load timeline");
  }
  const services::CourtCalendar* cal =
      services::ResolveCalendar(c.r.Query("calendar"), timeline->type);
  if (!cal) return Invalid("unknown calendar");
  TimelineResponse out{std::move(timeline->type), std::string(cal->code), std::nullopt};
  if (!timeline->roots.empty()) out.timeline = std::move(timeline->roots);
  WriteJSON(c.w, 200, out);
  return {};
}

core::Status DetermineHandlers::Determine(Call& c) {
  services::DetermineRequest in;
  if (!DecodeBody(c.r, in)) return RefuseInput(c, *tenants_, "invalid request body");
  if (in.proceeding_type.empty() || in.trigger_event_date.empty()) {
    return RefuseInput(c, *tenants_, "proceeding_type and trigger_event_date are required");
  }
  // A named calendar may be refused and a named case is read within the tenant: both come
  // after the membership. Without either, the membership is read with the rules.
  if (!in.calendar.empty() || in.case_id) {
    if (auto confirmed = ConfirmMembership(c, *tenants_); !confirmed) return confirmed;
  }
  auto calendar = RequestedCalendar(c, *cases_, std::move(in.calendar), in.case_id);
  if (!calendar) return std::unexpected(calendar.error());
  in.calendar = std::move(*calendar);
  auto out = determine_->Determine(in, c.pending);
  if (!out) {
    // A non-member, found by the rules' own read of the membership.
    if (out.error().kind() == core::ErrorKind::kForbidden) return Forbidden("no access to tenant");
    return Refusal(out.error(), "failed to determine deadlines");
  }
  // Read after the membership is confirmed: the firm's own pre-deadlines per rule.
  auto settings = deadlines_->ControlSettings(c.tenant);
  if (!settings) return InternalError("failed to read deadline control settings", settings.error());
  if (out->timeline) {
    const services::CourtCalendar* cal = services::FindCalendar(out->calendar);
    services::HolidayReadWatch holidays;
    determine_->AddPreDeadlines(*out->timeline, *settings, cal ? *cal : services::FederalCalendar(),
                                services::Today());
    if (auto read = holidays.status(); !read) {
      return Failed(read.error(), {.log = "failed to load holidays"});
    }
  }
  WriteJSON(c.w, 200, *out);
  return {};
}

core::Status DetermineHandlers::BatchCreate(Call& c) {
  BatchRequest in;
  if (!DecodeBody(c.r, in)) return Invalid("invalid request body");
  if (in.deadlines.empty()) return Invalid("at least one deadline is required");

  // Every date is checked before anything is stored; then all items or none.
  for (const auto& item : in.deadlines) {
    if (item.title.empty() || item.due_date.Missing()) continue;  // skipped below
    if (auto msg = FirstRefusal(item.due_date, item.original_due_date); !msg.empty()) {
      return Invalid(msg);
    }
  }
  std::vector<models::CreateDeadlineInput> inputs;
  inputs.reserve(in.deadlines.size());
  for (auto& item : in.deadlines) {
    if (item.title.empty() || item.due_date.Missing()) continue;
    models::CreateDeadlineInput input;
    input.case_id = c.id;
    input.title = std::move(item.title);
    input.due_date = std::move(item.due_date);
    input.original_due_date = item.original_due_date.value;
    input.rule_id = item.rule_id;
    input.notes = std::move(item.notes);
    input.source = "determined";
    inputs.push_back(std::move(input));
  }
  BatchAnswer answer;
  if (!inputs.empty()) {
    auto stored = deadlines_->CreateAll(c.r.ctx, c.tenant, inputs);
    if (!stored) return InternalError("failed to create deadline", stored.error());
    answer.created = static_cast<int>(stored->size());
    for (const auto& d : *stored) {
      if (d.pre_deadline_passed) answer.pre_deadline_passed.push_back(d.id);
    }
  }
  WriteJSON(c.w, 201, answer);
  return {};
}

void DetermineHandlers::Provide(ServiceRegistry& s) {
  s.Provide<services::DetermineService, services::DeadlineRuleService,
            services::DeadlineCalculator>();
}

void DetermineHandlers::Register(Routes& routes, const ServiceRegistry& s) {
  routes.Tag("deadlines");
  using auth::Permission;
  auto h = std::make_shared<DetermineHandlers>(
      s.Get<services::DetermineService>(), s.Get<services::DeadlineService>(),
      s.Get<services::CaseService>(), s.Get<services::TenantService>());
  constexpr auto kTen = Scope::kTenant;
  routes
      .Add({"GET", "/api/proceeding-types/{code}/timeline", kTen}, h,
           &DetermineHandlers::GetTimeline)
      .Id("getProceedingTimeline")
      .Description(
          "The steps of a proceeding type in order, with the conditions that decide which apply, "
          "before any date is known.")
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
      .Id("determineDeadlines")
      .Description(
          "Dates the steps of a proceeding type's timeline from the trigger date and the answers "
          "to its conditions; stores nothing.")
      .Required({"proceeding_type", "trigger_event_date"})
      .Summary("Date a proceeding's timeline from a trigger date and the answers to its conditions")
      .Body<services::DetermineRequest>("proceeding_type and trigger_event_date are required")
      .Answer<services::DetermineResponse>(200, "the dated timeline");
  routes
      .Add({.method = "POST",
            .path = "/api/cases/{caseID}/deadlines/batch",
            .scope = kTen,
            .permission = Permission::kManageDeadlines,
            .edits = Edits::kCase},
           h, &DetermineHandlers::BatchCreate)
      .Id("createDeadlineBatch")
      .Description(
          "Stores the chosen steps of a determination as deadlines of the case in one transaction: "
          "all of them or none.")
      .Required({"deadlines"})
      .Summary("Store chosen steps of a determination as deadlines of a case, all or none")
      .Body<BatchRequest>()
      .Answer<BatchAnswer>(201,
                           "how many were stored; pre_deadline_passed lists those whose "
                           "pre-deadline is already past");
}

}  // namespace handlers
