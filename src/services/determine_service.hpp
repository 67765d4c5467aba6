#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/tenant_lookup.hpp"
#include "core/tree.hpp"
#include "models/deadline_rule.hpp"
#include "models/proceeding_type.hpp"
#include "services/deadline_calculator.hpp"
#include "services/deadline_rule_service.hpp"
#include "services/settings.hpp"

namespace services {

// One step of a timeline; date, original_date and was_adjusted are set by determination.
struct TimelineEvent {
  std::string id;
  std::string code;
  std::string name;
  std::string description;
  std::string primary_party;
  std::string event_type;
  bool is_mandatory = false;
  int duration_value = 0;
  std::string duration_unit;
  std::string timing;
  std::string rule_code;
  std::string deadline_notes;
  bool is_spawn = false;
  std::string spawn_label;
  bool has_condition = false;
  std::string condition_rule_id;
  std::string alt_rule_code;
  std::optional<int> alt_duration_value;
  std::string alt_duration_unit;
  std::string date;
  std::string original_date;
  bool was_adjusted = false;
  std::vector<std::string> moved_over;   // the holidays the move passed over
  bool anchored = false;                 // dated by the actual date the request gave
  bool calendar_incomplete = false;      // the calendar lacks closing days of the year
  std::optional<int> pre_deadline_days;  // the rule's; null for none
  bool pre_deadline_working = false;     // counted in working days of the calendar
  std::string pre_deadline;              // set with the date when a pre-deadline applies
  bool pre_deadline_passed = false;      // the pre-deadline is before today
  std::vector<TimelineEvent> children;

  // Moved, never copied: a copy would recurse once per level. Destroying releases the
  // levels one after another.
  TimelineEvent() = default;
  TimelineEvent(const TimelineEvent&) = delete;
  TimelineEvent(TimelineEvent&&) noexcept = default;
  TimelineEvent& operator=(const TimelineEvent&) = delete;
  TimelineEvent& operator=(TimelineEvent&&) noexcept = default;
  ~TimelineEvent() { core::ReleaseChildren(children); }

  static constexpr auto Fields() {
    using core::json::kOmitEmpty;
    using T = TimelineEvent;
    return std::tuple{TARVO_FIELD(id),
                      TARVO_FIELD(code, kOmitEmpty),
                      TARVO_FIELD(name),
                      TARVO_FIELD(description, kOmitEmpty),
                      TARVO_FIELD(primary_party, kOmitEmpty),
                      TARVO_FIELD(event_type, kOmitEmpty),
                      TARVO_FIELD(is_mandatory),
                      TARVO_FIELD(duration_value),
                      TARVO_FIELD(duration_unit),
                      TARVO_FIELD(timing, kOmitEmpty),
                      TARVO_FIELD(rule_code, kOmitEmpty),
                      TARVO_FIELD(deadline_notes, kOmitEmpty),
                      TARVO_FIELD(is_spawn),
                      TARVO_FIELD(spawn_label, kOmitEmpty),
                      TARVO_FIELD(has_condition),
                      TARVO_FIELD(condition_rule_id, kOmitEmpty),
                      TARVO_FIELD(alt_rule_code, kOmitEmpty),
                      TARVO_FIELD(alt_duration_value, kOmitEmpty),
                      TARVO_FIELD(alt_duration_unit, kOmitEmpty),
                      TARVO_FIELD(date, kOmitEmpty),
                      TARVO_FIELD(original_date, kOmitEmpty),
                      TARVO_FIELD(was_adjusted),
                      TARVO_FIELD(moved_over, kOmitEmpty),
                      TARVO_FIELD(anchored, kOmitEmpty),
                      TARVO_FIELD(calendar_incomplete, kOmitEmpty),
                      TARVO_FIELD(pre_deadline_days, kOmitEmpty),
                      TARVO_FIELD(pre_deadline_working, kOmitEmpty),
                      TARVO_FIELD(pre_deadline, kOmitEmpty),
                      TARVO_FIELD(pre_deadline_passed, kOmitEmpty),
                      TARVO_FIELD(children, kOmitEmpty)};
  }
};

// Rule ids (exact lower-case UUID text) mapped to whether their condition holds; a missing
// id counts as false.
struct Conditions {
  std::map<std::string, bool, std::less<>> values;
  bool Holds(std::string_view id) const {
    auto it = values.find(id);
    return it != values.end() && it->second;
  }
  static void WriteJsonSchema(core::json::Writer& w) {
    w.RawValue(R"({"anyOf":[{"type":"object","additionalProperties":{"type":"boolean"}},)"
               R"({"type":"null"}]})");
  }
};
// A JSON object of booleans, or null for none.
bool DecodeValue(const core::json::Node& n, Conditions& out);

// Rule ids (exact lower-case UUID text) mapped to the actual date ("YYYY-MM-DD") of a step
// that has happened.
struct Anchors {
  std::map<std::string, std::string, std::less<>> values;
  static void WriteJsonSchema(core::json::Writer& w) {
    w.RawValue(R"({"anyOf":[{"type":"object","additionalProperties":{"type":"string"}},)"
               R"({"type":"null"}]})");
  }
};
// A JSON object of texts, or null for none.
bool DecodeValue(const core::json::Node& n, Anchors& out);

struct DetermineRequest {
  std::string proceeding_type;
  std::string trigger_event_date;
  Conditions conditions;
  std::string calendar;  // a calendar code; empty: the case's, else the type's default
  std::optional<core::Uuid> case_id;
  Anchors anchors;

  static constexpr auto Fields() {
    using T = DetermineRequest;
    return std::tuple{TARVO_FIELD(proceeding_type), TARVO_FIELD(trigger_event_date),
                      TARVO_FIELD(conditions),      TARVO_FIELD(calendar),
                      TARVO_FIELD(case_id),         TARVO_FIELD(anchors)};
  }
};

struct DetermineResponse {
  std::string proceeding_type;
  std::string proceeding_name;
  std::string proceeding_color;
  std::string trigger_event_date;
  std::optional<std::vector<TimelineEvent>> timeline;  // null when the type has no step
  int total_deadlines = 0;
  std::string calendar;              // the code of the calendar that dated the steps
  bool calendar_incomplete = false;  // some step fell in a year the calendar lacks

  static constexpr auto Fields() {
    using core::json::kOmitEmpty;
    using T = DetermineResponse;
    return std::tuple{TARVO_FIELD(proceeding_type),  TARVO_FIELD(proceeding_name),
                      TARVO_FIELD(proceeding_color), TARVO_FIELD(trigger_event_date),
                      TARVO_FIELD(calendar),         TARVO_FIELD(timeline),
                      TARVO_FIELD(total_deadlines),  TARVO_FIELD(calendar_incomplete, kOmitEmpty)};
  }
};

struct Timeline {
  std::vector<TimelineEvent> roots;
  models::ProceedingType type;
};

// The calendar a request names, or else the proceeding type's default (the federal
// calendar when the type names none the server knows); nullptr for an unknown code.
const CourtCalendar* ResolveCalendar(std::string_view requested,
                                     const models::ProceedingType& type);

TimelineEvent RuleToEvent(const models::DeadlineRule& rule);
TimelineEvent RuleToEvent(models::DeadlineRule&& rule);  // takes the rule's texts
// The forest of events over rules, assembled as the rule tree is.
std::vector<TimelineEvent> BuildTimelineTree(const std::vector<models::DeadlineRule>& rules);
std::vector<TimelineEvent> BuildTimelineTree(std::vector<models::DeadlineRule>&& rules);

// Dates a proceeding type's whole timeline from one trigger date: each step counted from
// the date of the step that starts it.
class DetermineService {
 public:
  DetermineService(std::shared_ptr<DeadlineRuleService> rules,
                   std::shared_ptr<DeadlineCalculator> calculator)
      : rules_(std::move(rules)), calculator_(std::move(calculator)) {}

  // The undated timeline; a pending membership is read with it (kForbidden for a non-member).
  core::Result<Timeline> GetTimeline(std::string_view code,
                                     const std::optional<core::MembershipToConfirm>& pending = {});
  // Dates by the request's calendar, or by the type's default calendar when it names none;
  // an unknown code is an invalid request ("unknown calendar"). A pending membership is
  // read with the rules and refused first (kForbidden).
  core::Result<DetermineResponse> Determine(
      const DetermineRequest& request,
      const std::optional<core::MembershipToConfirm>& pending = {});

  // Dates events and their descendants from start; returns how many received a date.
  // A spawn whose id does not hold stays undated with all its descendants, unless it is
  // anchored: an anchored step keeps its actual date and its children count from it.
  int CalculateDates(std::vector<TimelineEvent>& events, const Date& start,
                     const Conditions& conditions, const CourtCalendar& cal = FederalCalendar(),
                     const std::map<std::string, Date, std::less<>>* anchors = nullptr) const;

  // Gives every dated event its pre-deadline (the firm's days for its rule, else the
  // rule's) counted back from its date on cal, flagged when before today.
  void AddPreDeadlines(std::vector<TimelineEvent>& events, const DeadlineControlSettings& settings,
                       const CourtCalendar& cal, const Date& today) const;

 private:
  std::shared_ptr<DeadlineRuleService> rules_;
  std::shared_ptr<DeadlineCalculator> calculator_;
};

}  // namespace services
