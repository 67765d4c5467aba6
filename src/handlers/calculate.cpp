#include "handlers/calculate.hpp"

#include "handlers/determine.hpp"
#include "handlers/helpers.hpp"
#include "handlers/module.hpp"
#include "jobs/registry.hpp"
#include "services/reference_version.hpp"

namespace handlers {
namespace {

struct CalculateRequest {
  std::string proceeding_type;
  std::string trigger_event_date;
  std::vector<std::string> selected_rule_ids;
  std::string calendar;
  std::optional<core::Uuid> case_id;

  static constexpr auto Fields() {
    using T = CalculateRequest;
    return std::tuple{TARVO_FIELD(proceeding_type), TARVO_FIELD(trigger_event_date),
                      TARVO_FIELD(selected_rule_ids), TARVO_FIELD(calendar), TARVO_FIELD(case_id)};
  }
};

struct CalculateResponse {
  std::string proceeding_type;
  std::string trigger_event_date;
  std::string calendar;
  std::vector<services::CalculatedDeadline> deadlines;
  bool calendar_incomplete = false;

  static constexpr auto Fields() {
    using T = CalculateResponse;
    return std::tuple{TARVO_FIELD(proceeding_type), TARVO_FIELD(trigger_event_date),
                      TARVO_FIELD(calendar), TARVO_FIELD(deadlines),
                      TARVO_FIELD(calendar_incomplete, core::json::kOmitEmpty)};
  }
};

}  // namespace

core::Status CalculateHandlers::Calculate(Call& c) {
  CalculateRequest in;
  if (!DecodeBody(c.r, in)) return Invalid("invalid request body");
  if (in.proceeding_type.empty() || in.trigger_event_date.empty()) {
    return Invalid("proceeding_type and trigger_event_date are required");
  }
  auto trigger = services::ParseDate(in.trigger_event_date);
  if (!trigger) {
    return Invalid("invalid trigger_event_date format, expected YYYY-MM-DD");
  }
  auto requested = RequestedCalendar(c, *cases_, std::move(in.calendar), in.case_id);
  if (!requested) return std::unexpected(requested.error());

  std::vector<models::DeadlineRule> rules;
  const services::CourtCalendar* cal = nullptr;
  if (!requested->empty()) cal = services::FindCalendar(*requested);
  if (!in.selected_rule_ids.empty()) {
    auto selected = rules_->GetByIDs(in.selected_rule_ids);
    if (!selected) {
      return Failed(selected.error(), {.text = "failed to fetch selected rules"});
    }
    rules = std::move(*selected);
    // The type's own calendar when it is known; chosen rules do not need the type.
    if (!cal) {
      auto type = rules_->GetType(in.proceeding_type);
      cal = type ? services::ResolveCalendar("", *type) : &services::FederalCalendar();
    }
  } else {
    auto tree = rules_->GetRuleTree(in.proceeding_type);
    if (!tree) {
      return Refused(tree.error(), core::ErrorKind::kInvalid, "unknown proceeding type",
                     "failed to load rule tree");
    }
    services::FlattenTree(*tree, rules);
    if (!cal) {
      auto type = rules_->GetType(in.proceeding_type);
      cal = type ? services::ResolveCalendar("", *type) : &services::FederalCalendar();
    }
  }

  CalculateResponse out;
  out.proceeding_type = std::move(in.proceeding_type);
  out.trigger_event_date = std::move(in.trigger_event_date);
  out.calendar = std::string(cal->code);
  auto settings = deadlines_->ControlSettings(c.tenant);
  if (!settings) return InternalError("failed to read deadline control settings", settings.error());
  services::HolidayReadWatch holidays;
  out.deadlines = calculator_->CalculateFromRules(*trigger, rules, *cal);
  const services::Date today = services::Today();
  for (std::size_t i = 0; i < out.deadlines.size() && i < rules.size(); ++i) {
    auto& d = out.deadlines[i];
    auto pre = services::PreDeadlineOf(*settings, rules[i].id, rules[i].pre_deadline_days,
                                       rules[i].pre_deadline_working);
    auto due = services::ParseDate(d.due_date);
    if (!pre || !due) continue;
    const services::Date day = calculator_->PreDeadline(*due, *pre, *cal);
    d.pre_deadline = services::FormatDate(day);
    d.pre_deadline_passed = std::chrono::sys_days{day} < std::chrono::sys_days{today};
  }
  if (auto read = holidays.status(); !read) {
    return Failed(read.error(), {.log = "failed to load holidays"});
  }
  for (const auto& d : out.deadlines) out.calendar_incomplete |= d.calendar_incomplete;
  WriteJSON(c.w, 200, out);
  return {};
}

void CalculateHandlers::Provide(ServiceRegistry& s) {
  // One holiday calendar (and its cache of years) for the whole process.
  s.Provide<services::HolidayService, db::Pool>();
  s.Provide<services::DeadlineCalculator, services::HolidayService>();
  s.Provide<services::ReferenceDataVersion, db::Pool>();
}

void CalculateHandlers::AddJobs(jobs::Registry& jobs, const ServiceRegistry& s) {
  auto version = s.Get<services::ReferenceDataVersion>();
  version->OnChange([holidays = s.Get<services::HolidayService>()] { holidays->ClearCache(); });
  // One small read a second per instance: a change is seen within two seconds, and no
  // request waits for the check.
  jobs.Add(std::make_shared<jobs::PeriodicTask>(
      jobs::TaskOptions{.name = "reference_data_version",
                        .period = std::chrono::seconds(1),
                        .bound = std::chrono::seconds(1),
                        .first_delay = std::chrono::seconds(0)},
      [version](core::Clock::TimePoint) { return version->Check(); }));
}

void CalculateHandlers::Register(Routes& routes, const ServiceRegistry& s) {
  routes.Tag("deadlines");
  auto h = std::make_shared<CalculateHandlers>(
      s.Get<services::DeadlineCalculator>(), s.Get<services::DeadlineRuleService>(),
      s.Get<services::CaseService>(), s.Get<services::DeadlineService>());
  routes.Add({"POST", "/api/deadlines/calculate", Scope::kTenant}, h, &CalculateHandlers::Calculate)
      .Id("calculateDeadlines")
      .Description(
          "Computes the due dates of a proceeding type's rules from the trigger date, moved off "
          "weekends and the holidays of the chosen calendar; stores nothing.")
      .Required({"proceeding_type", "trigger_event_date"})
      .Format("trigger_event_date", "date")
      .Summary("Due dates of a proceeding's rules (or of the selected rules) from a trigger date")
      .Body<CalculateRequest>("proceeding_type and trigger_event_date (YYYY-MM-DD) are required")
      .Answer<CalculateResponse>(200, "the dated deadlines");
}

}  // namespace handlers
