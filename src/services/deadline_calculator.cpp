#include "services/deadline_calculator.hpp"

namespace services {

Date AddPeriod(const Date& event, const Period& period) {
  using namespace std::chrono;
  const long n = period.timing == "before" ? -static_cast<long>(period.value) : period.value;
  if (period.unit == "days") return Date{sys_days{event} + days{n}};
  if (period.unit == "weeks") return Date{sys_days{event} + days{7 * n}};
  if (period.unit == "months") {
    Date d = event + months{n};
    // No such day in the last month: it ends on that month's last day (§ 188 Abs. 3 BGB).
    if (!d.ok()) d = d.year() / d.month() / last;
    return d;
  }
  return event;
}

AdjustedDate DeadlineCalculator::CalculateEndDate(const Date& event, const Period& period,
                                                  const CourtCalendar& cal) const {
  Date end = AddPeriod(event, period);
  // A backward period must not end later than counted: it moves to the preceding working day.
  if (period.timing == "before") return holidays_->AdjustToPrecedingWorkingDay(end, cal);
  return holidays_->AdjustForNonWorkingDays(end, cal);
}

AdjustedDate DeadlineCalculator::CalculateEndDate(const Date& event,
                                                  const models::DeadlineRule& rule,
                                                  const CourtCalendar& cal) const {
  return CalculateEndDate(event,
                          Period{rule.duration_value, rule.duration_unit,
                                 rule.timing ? std::string_view(*rule.timing) : std::string_view()},
                          cal);
}

std::vector<CalculatedDeadline> DeadlineCalculator::CalculateFromRules(
    const Date& event, const std::vector<models::DeadlineRule>& rules,
    const CourtCalendar& cal) const {
  std::vector<CalculatedDeadline> out;
  out.reserve(rules.size());
  for (const auto& rule : rules) {
    AdjustedDate end{event, event, false};
    if (rule.duration_value > 0) end = CalculateEndDate(event, rule, cal);
    CalculatedDeadline d;
    d.rule_code = rule.code.value_or(std::string());
    d.rule_id = rule.id.ToString();
    d.title = rule.name;
    d.due_date = FormatDate(end.date);
    d.original_due_date = FormatDate(end.original);
    d.was_adjusted = end.adjusted;
    d.moved_over = holidays_->MovedOver(end, cal);
    d.calendar_incomplete = !Complete(end, cal);
    out.push_back(std::move(d));
  }
  return out;
}

Date DeadlineCalculator::PreDeadline(const Date& due, const PreDeadlineRule& rule,
                                     const CourtCalendar& cal) const {
  using namespace std::chrono;
  if (!rule.working) {
    return holidays_->AdjustToPrecedingWorkingDay(Date{sys_days{due} - days{rule.days}}, cal).date;
  }
  // Each working day back skips the non-working days before it; the bound keeps a calendar
  // without working days from looping.
  sys_days d{due};
  for (int left = rule.days, guard = 0; left > 0 && guard < 10 * rule.days + 60; ++guard) {
    d -= days{1};
    if (!holidays_->IsNonWorkingDay(Date{d}, cal)) --left;
  }
  return Date{d};
}

void FlattenTree(const std::vector<models::RuleTreeNode>& nodes,
                 std::vector<models::DeadlineRule>& out) {
  // Pre-order from a heap stack: no recursion, whatever the depth of the tree.
  std::vector<const models::RuleTreeNode*> pending;
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) pending.push_back(&*it);
  while (!pending.empty()) {
    const models::RuleTreeNode* node = pending.back();
    pending.pop_back();
    out.push_back(static_cast<const models::DeadlineRule&>(*node));
    for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) {
      pending.push_back(&*it);
    }
  }
}

}  // namespace services
