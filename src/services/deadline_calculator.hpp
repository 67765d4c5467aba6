#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "models/deadline_rule.hpp"
#include "services/holidays.hpp"

namespace services {

// A period of a rule: its length, its unit ("days", "weeks", "months"; any other unit
// shifts nothing) and its direction ("before" counts backwards, anything else forwards).
struct Period {
  int value = 0;
  std::string_view unit;
  std::string_view timing;
};

// How a deadline's pre-deadline is counted back from its moved end.
struct PreDeadlineRule {
  int days = 0;
  bool working = false;  // working days of the calendar, else calendar days
};

// One computed due date of a rule.
struct CalculatedDeadline {
  std::string rule_code;  // the rule's own code
  std::string rule_id;
  std::string title;
  std::string due_date;
  std::string original_due_date;
  bool was_adjusted = false;
  std::vector<std::string> moved_over;  // the holidays the move passed over
  bool calendar_incomplete = false;     // the calendar lacks closing days of the year
  std::string pre_deadline;             // empty when the rule has none
  bool pre_deadline_passed = false;     // the pre-deadline is before today

  static constexpr auto Fields() {
    using core::json::kOmitEmpty;
    using T = CalculatedDeadline;
    return std::tuple{TARVO_FIELD(rule_code),
                      TARVO_FIELD(rule_id),
                      TARVO_FIELD(title),
                      TARVO_FIELD(due_date),
                      TARVO_FIELD(original_due_date),
                      TARVO_FIELD(was_adjusted),
                      TARVO_FIELD(moved_over, kOmitEmpty),
                      TARVO_FIELD(calendar_incomplete, kOmitEmpty),
                      TARVO_FIELD(pre_deadline, kOmitEmpty),
                      TARVO_FIELD(pre_deadline_passed, kOmitEmpty)};
  }
};

// Counts procedural periods on calendar days and moves their ends off non-working days.
class DeadlineCalculator {
 public:
  explicit DeadlineCalculator(std::shared_ptr<HolidayService> holidays)
      : holidays_(std::move(holidays)) {}

  // The end of the period counted from event, moved off the calendar's non-working days
  // (forwards for forward periods, backwards for backward ones), with the unmoved end.
  AdjustedDate CalculateEndDate(const Date& event, const Period& period,
                                const CourtCalendar& cal = FederalCalendar()) const;
  AdjustedDate CalculateEndDate(const Date& event, const models::DeadlineRule& rule,
                                const CourtCalendar& cal = FederalCalendar()) const;

  // One result per rule, in order, each counted from event itself; a rule of length 0 or
  // less falls on event, unmoved.
  std::vector<CalculatedDeadline> CalculateFromRules(
      const Date& event, const std::vector<models::DeadlineRule>& rules,
      const CourtCalendar& cal = FederalCalendar()) const;

  // The pre-deadline of a deadline ending on due (its moved end): rule.days calendar days
  // before it and then back to the preceding working day of cal, or rule.days working days
  // of cal before it. Never later than counted, so never after the deadline.
  Date PreDeadline(const Date& due, const PreDeadlineRule& rule,
                   const CourtCalendar& cal = FederalCalendar()) const;

  // Whether the calendar knows all closing days of the years a dated step touched.
  bool Complete(const AdjustedDate& end, const CourtCalendar& cal) const {
    return !cal.published ||
           (holidays_->IsYearComplete(static_cast<int>(end.date.year()), cal) &&
            holidays_->IsYearComplete(static_cast<int>(end.original.year()), cal));
  }

  HolidayService& holidays() const { return *holidays_; }

 private:
  std::shared_ptr<HolidayService> holidays_;
};

// The unmoved end of a period: day and week periods by calendar days, month periods by
// the day with the same number.
Date AddPeriod(const Date& event, const Period& period);

// Depth-first pre-order: each node, then its descendants, then its next sibling.
void FlattenTree(const std::vector<models::RuleTreeNode>& nodes,
                 std::vector<models::DeadlineRule>& out);

}  // namespace services
