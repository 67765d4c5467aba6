#include "services/determine_service.hpp"

namespace services {
namespace {

std::string Or(const std::optional<std::string>& s) { return s ? *s : std::string(); }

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

TimelineEvent RuleToEvent(const models::DeadlineRule& rule) {
  TimelineEvent e;
  e.id = rule.id.ToString();
  e.code = Or(rule.code);
  e.name = rule.name;
  e.description = Or(rule.description);
  e.primary_party = Or(rule.primary_party);
  e.event_type = Or(rule.event_type);
  e.is_mandatory = rule.is_mandatory;
  e.duration_value = rule.duration_value;
  e.duration_unit = rule.duration_unit;
  e.timing = Or(rule.timing);
  e.rule_code = Or(rule.rule_code);
  e.deadline_notes = Or(rule.deadline_notes);
  e.is_spawn = rule.is_spawn;
  e.spawn_label = Or(rule.spawn_label);
  e.has_condition = rule.condition_rule_id.has_value();
  if (rule.condition_rule_id) e.condition_rule_id = rule.condition_rule_id->ToString();
  e.alt_rule_code = Or(rule.alt_rule_code);
  e.alt_duration_value = rule.alt_duration_value;
  e.alt_duration_unit = Or(rule.alt_duration_unit);
  return e;
}

std::vector<TimelineEvent> BuildTimelineTree(const std::vector<models::DeadlineRule>& rules) {
  return BuildForest<TimelineEvent>(rules, RuleToEvent);
}

core::Result<Timeline> DetermineService::GetTimeline(std::string_view code) {
  auto full = rules_->GetFullTimeline(code);
  if (!full) return core::Fail(full.error());
  return Timeline{BuildTimelineTree(full->rules), std::move(full->type)};
}

int DetermineService::CalculateDates(std::vector<TimelineEvent>& events, const Date& start,
                                     const Conditions& conditions) const {
  int count = 0;
  for (auto& e : events) {
    if (e.is_spawn && !conditions.Holds(e.id)) continue;
    int value = e.duration_value;
    std::string_view unit = e.duration_unit;
    std::string_view code = e.rule_code;
    if (e.has_condition && !e.condition_rule_id.empty() && conditions.Holds(e.condition_rule_id)) {
      if (e.alt_duration_value) value = *e.alt_duration_value;
      if (!e.alt_duration_unit.empty()) unit = e.alt_duration_unit;
      if (!e.alt_rule_code.empty()) code = e.alt_rule_code;
    }
    AdjustedDate end{start, start, false};
    // A backward period runs back from its event and ends no later than counted.
    if (value > 0) end = calculator_->CalculateEndDate(start, Period{value, unit, e.timing});
    e.date = FormatDate(end.date);
    e.original_date = FormatDate(end.original);
    e.was_adjusted = end.adjusted;
    if (code.data() != e.rule_code.data()) e.rule_code = std::string(code);
    count += 1;
    if (!e.children.empty()) count += CalculateDates(e.children, end.date, conditions);
  }
  return count;
}

core::Result<DetermineResponse> DetermineService::Determine(const DetermineRequest& request) {
  auto timeline = GetTimeline(request.proceeding_type);
  if (!timeline) return core::Fail(timeline.error().Wrap("loading timeline"));
  auto trigger = ParseDate(request.trigger_event_date);
  if (!trigger) return core::Fail(trigger.error().Wrap("invalid trigger_event_date"));
  DetermineResponse out;
  out.total_deadlines = CalculateDates(timeline->roots, *trigger, request.conditions);
  out.proceeding_type = timeline->type.code;
  out.proceeding_name = timeline->type.name;
  out.proceeding_color = timeline->type.default_color;
  out.trigger_event_date = request.trigger_event_date;
  if (!timeline->roots.empty()) out.timeline = std::move(timeline->roots);
  return out;
}

}  // namespace services
