#include "services/determine_service.hpp"

#include <type_traits>
#include <utility>

#include "services/deadline_service.hpp"

namespace services {
namespace {

// The event of a rule; an rvalue rule gives up its texts instead of having them copied.
template <class Rule>
TimelineEvent MakeEvent(Rule&& rule) {
  constexpr bool kTake = !std::is_lvalue_reference_v<Rule>;
  auto text = [](auto& s) -> std::string {
    if constexpr (kTake) {
      return std::move(s);
    } else {
      return s;
    }
  };
  auto or_empty = [&](auto& o) { return o ? text(*o) : std::string(); };
  TimelineEvent e;
  e.id = rule.id.ToString();
  e.code = or_empty(rule.code);
  e.name = text(rule.name);
  e.description = or_empty(rule.description);
  e.primary_party = or_empty(rule.primary_party);
  e.event_type = or_empty(rule.event_type);
  e.is_mandatory = rule.is_mandatory;
  e.duration_value = rule.duration_value;
  e.duration_unit = text(rule.duration_unit);
  e.timing = or_empty(rule.timing);
  e.rule_code = or_empty(rule.rule_code);
  e.deadline_notes = or_empty(rule.deadline_notes);
  e.is_spawn = rule.is_spawn;
  e.spawn_label = or_empty(rule.spawn_label);
  e.has_condition = rule.condition_rule_id.has_value();
  if (rule.condition_rule_id) e.condition_rule_id = rule.condition_rule_id->ToString();
  e.alt_rule_code = or_empty(rule.alt_rule_code);
  e.alt_duration_value = rule.alt_duration_value;
  e.alt_duration_unit = or_empty(rule.alt_duration_unit);
  e.pre_deadline_days = rule.pre_deadline_days;
  e.pre_deadline_working = rule.pre_deadline_working;
  return e;
}

}  // namespace

bool DecodeValue(const core::json::Node& n, Conditions& out) {
  using Kind = core::json::Node::Kind;
  out.values.clear();
  if (n.kind == Kind::kNull) return true;
  if (n.kind != Kind::kObject) return false;
  for (const auto& [key, value] : n.members) {
    if (value.kind != Kind::kBool) return false;
    out.values.insert_or_assign(key, value.boolean);
  }
  return true;
}

bool DecodeValue(const core::json::Node& n, Anchors& out) {
  using Kind = core::json::Node::Kind;
  out.values.clear();
  if (n.kind == Kind::kNull) return true;
  if (n.kind != Kind::kObject) return false;
  for (const auto& [key, value] : n.members) {
    if (value.kind != Kind::kString) return false;
    out.values.insert_or_assign(key, value.text);
  }
  return true;
}

const CourtCalendar* ResolveCalendar(std::string_view requested,
                                     const models::ProceedingType& type) {
  if (!requested.empty()) return FindCalendar(requested);
  if (const CourtCalendar* own = FindCalendar(type.default_calendar)) return own;
  return &FederalCalendar();
}

TimelineEvent RuleToEvent(const models::DeadlineRule& rule) { return MakeEvent(rule); }
TimelineEvent RuleToEvent(models::DeadlineRule&& rule) { return MakeEvent(std::move(rule)); }

std::vector<TimelineEvent> BuildTimelineTree(const std::vector<models::DeadlineRule>& rules) {
  return BuildForest<TimelineEvent>(
      rules, [](const models::DeadlineRule& rule) { return MakeEvent(rule); });
}

std::vector<TimelineEvent> BuildTimelineTree(std::vector<models::DeadlineRule>&& rules) {
  return BuildForest<TimelineEvent>(
      rules, [](models::DeadlineRule& rule) { return MakeEvent(std::move(rule)); });
}

core::Result<Timeline> DetermineService::GetTimeline(
    std::string_view code, const std::optional<core::MembershipToConfirm>& pending) {
  auto full = rules_->GetFullTimeline(code, pending);
  if (!full) return core::Fail(full.error());
  return Timeline{BuildTimelineTree(std::move(full->rules)), std::move(full->type)};
}

int DetermineService::CalculateDates(
    std::vector<TimelineEvent>& events, const Date& start, const Conditions& conditions,
    const CourtCalendar& cal, const std::map<std::string, Date, std::less<>>* anchors) const {
  // Depth first from a heap stack, each event with the date it counts from: no recursion,
  // whatever the depth of the tree.
  int count = 0;
  std::vector<std::pair<TimelineEvent*, Date>> pending;
  for (auto it = events.rbegin(); it != events.rend(); ++it) pending.emplace_back(&*it, start);
  while (!pending.empty()) {
    auto [event, from] = pending.back();
    pending.pop_back();
    TimelineEvent& e = *event;
    const Date* actual = nullptr;
    if (anchors && !anchors->empty()) {
      if (auto it = anchors->find(e.id); it != anchors->end()) actual = &it->second;
    }
    // An anchored optional step has happened, so it is dated whatever the conditions say.
    if (e.is_spawn && !actual && !conditions.Holds(e.id)) continue;
    int value = e.duration_value;
    std::string_view unit = e.duration_unit;
    std::string_view code = e.rule_code;
    if (e.has_condition && !e.condition_rule_id.empty() && conditions.Holds(e.condition_rule_id)) {
      if (e.alt_duration_value) value = *e.alt_duration_value;
      if (!e.alt_duration_unit.empty()) unit = e.alt_duration_unit;
      if (!e.alt_rule_code.empty()) code = e.alt_rule_code;
    }
    // A backward period runs back from its event and ends no later than counted.
    AdjustedDate end{from, from, false};
    if (actual) {
      end = AdjustedDate{*actual, *actual, false};
      e.anchored = true;
    } else if (value > 0) {
      end = calculator_->CalculateEndDate(from, Period{value, unit, e.timing}, cal);
      if (end.adjusted) e.moved_over = calculator_->holidays().MovedOver(end, cal);
      e.calendar_incomplete = !calculator_->Complete(end, cal);
    }
    e.date = FormatDate(end.date);
    e.original_date = FormatDate(end.original);
    e.was_adjusted = end.adjusted;
    if (code.data() != e.rule_code.data()) e.rule_code = std::string(code);
    count += 1;
    for (auto it = e.children.rbegin(); it != e.children.rend(); ++it) {
      pending.emplace_back(&*it, end.date);
    }
  }
  return count;
}

void DetermineService::AddPreDeadlines(std::vector<TimelineEvent>& events,
                                       const DeadlineControlSettings& settings,
                                       const CourtCalendar& cal, const Date& today) const {
  std::vector<TimelineEvent*> pending;
  for (auto& e : events) pending.push_back(&e);
  while (!pending.empty()) {
    TimelineEvent& e = *pending.back();
    pending.pop_back();
    for (auto& c : e.children) pending.push_back(&c);
    if (e.date.empty()) continue;
    auto id = core::ParseUUID(e.id);
    auto rule = PreDeadlineOf(settings, id ? std::optional<core::Uuid>(*id) : std::nullopt,
                              e.pre_deadline_days, e.pre_deadline_working);
    auto due = ParseDate(e.date);
    if (!rule || !due) continue;
    const Date pre = calculator_->PreDeadline(*due, *rule, cal);
    e.pre_deadline = FormatDate(pre);
    e.pre_deadline_passed = std::chrono::sys_days{pre} < std::chrono::sys_days{today};
  }
}

core::Result<DetermineResponse> DetermineService::Determine(
    const DetermineRequest& request, const std::optional<core::MembershipToConfirm>& pending) {
  auto timeline = GetTimeline(request.proceeding_type, pending);
  if (!timeline) return core::Fail(timeline.error().Wrap("loading timeline"));
  auto trigger = ParseDate(request.trigger_event_date);
  if (!trigger) return core::Fail(trigger.error().Wrap("invalid trigger_event_date"));
  const CourtCalendar* cal = ResolveCalendar(request.calendar, timeline->type);
  if (!cal) return core::Fail(core::ErrorKind::kInvalid, "unknown calendar");
  std::map<std::string, Date, std::less<>> anchors;
  for (const auto& [id, text] : request.anchors.values) {
    auto day = ParseDate(text);
    if (!day) return core::Fail(day.error().Wrap("invalid anchor for rule " + id));
    anchors.emplace(id, *day);
  }
  DetermineResponse out;
  HolidayReadWatch holidays;
  out.total_deadlines =
      CalculateDates(timeline->roots, *trigger, request.conditions, *cal, &anchors);
  if (auto read = holidays.status(); !read)
    return core::Fail(read.error().Wrap("loading holidays"));
  out.calendar = std::string(cal->code);
  if (cal->published) {
    // Any step of the tree in a year whose closing days are missing flags the answer.
    std::vector<const TimelineEvent*> pending;
    for (const auto& e : timeline->roots) pending.push_back(&e);
    while (!pending.empty() && !out.calendar_incomplete) {
      const TimelineEvent* e = pending.back();
      pending.pop_back();
      out.calendar_incomplete = e->calendar_incomplete;
      for (const auto& c : e->children) pending.push_back(&c);
    }
  }
  out.proceeding_type = timeline->type.code;
  out.proceeding_name = timeline->type.name;
  out.proceeding_color = timeline->type.default_color;
  out.trigger_event_date = request.trigger_event_date;
  if (!timeline->roots.empty()) out.timeline = std::move(timeline->roots);
  return out;
}

}  // namespace services
