// Periods counted on the calendar: every expected date below was checked against a
// calendar (weekday in the comment), not derived from the code.
#include "services/deadline_calculator.hpp"

#include <gtest/gtest.h>

#include "services/deadline_rule_service.hpp"

namespace {

using models::DeadlineRule;
using services::Date;
using services::FormatDate;

Date D(std::string_view s) { return *services::ParseDate(s); }

class Calculator : public ::testing::Test {
 protected:
  services::DeadlineCalculator calc_{
      std::make_shared<services::HolidayService>(std::shared_ptr<db::Pool>{})};
};

DeadlineRule Rule(std::string name, int value, std::string unit,
                  std::optional<std::string> timing = std::nullopt) {
  DeadlineRule r;
  r.id = core::Uuid::NewV4();
  r.name = std::move(name);
  r.duration_value = value;
  r.duration_unit = std::move(unit);
  r.timing = std::move(timing);
  return r;
}

struct PeriodCase {
  const char* event;
  int value;
  const char* unit;
  const char* timing;
  const char* due;
  const char* original;
  bool adjusted;
  const char* why;
};

TEST_F(Calculator, Periods) {
  const PeriodCase cases[] = {
      // Months: the same day number, else the month's last day; no end-of-month rule.
      {"2026-01-31", 1, "months", "", "2026-03-02", "2026-02-28", true, "Sat 28.2. -> Mon"},
      {"2028-01-31", 1, "months", "", "2028-02-29", "2028-02-29", false, "leap year, Tue"},
      {"2025-01-31", 1, "months", "", "2025-02-28", "2025-02-28", false, "Fri"},
      {"2025-02-28", 1, "months", "", "2025-03-28", "2025-03-28", false, "Fri, not 31.3."},
      {"2025-08-31", 1, "months", "", "2025-09-30", "2025-09-30", false, "Tue"},
      {"2024-02-29", 12, "months", "", "2025-02-28", "2025-02-28", false, "a year, Fri"},
      {"2025-11-30", 3, "months", "", "2026-03-02", "2026-02-28", true, "over New Year"},
      {"2026-03-31", 1, "months", "before", "2026-02-27", "2026-02-28", true, "back: Sat -> Fri"},
      {"2024-03-31", 1, "months", "before", "2024-02-29", "2024-02-29", false,
       "back, leap year, Thu"},
      // Every movable holiday, moving forwards.
      {"2026-04-17", 14, "days", "", "2026-05-04", "2026-05-01", true, "1 May, a Friday"},
      {"2026-03-27", 1, "weeks", "", "2026-04-07", "2026-04-03", true, "Good Friday"},
      {"2027-03-22", 7, "days", "", "2027-03-30", "2027-03-29", true, "Easter Monday"},
      {"2026-04-14", 1, "months", "", "2026-05-15", "2026-05-14", true, "Ascension, Thu"},
      {"2026-05-11", 2, "weeks", "", "2026-05-26", "2026-05-25", true, "Whit Monday"},
      {"2025-09-03", 1, "months", "", "2025-10-06", "2025-10-03", true, "3 October, Fri"},
      // Christmas and New Year.
      {"2026-12-11", 2, "weeks", "", "2026-12-28", "2026-12-25", true, "Fri 25.12. -> Mon"},
      {"2027-11-25", 1, "months", "", "2027-12-27", "2027-12-25", true, "Sat 25., Sun 26."},
      {"2022-12-17", 2, "weeks", "", "2023-01-02", "2022-12-31", true, "Sat -> Sun 1.1. -> Mon"},
      {"2025-12-01", 1, "months", "", "2026-01-02", "2026-01-01", true, "Thu 1.1. -> Fri"},
      {"2021-11-24", 1, "months", "", "2021-12-24", "2021-12-24", false, "24.12. works"},
      {"2025-12-17", 2, "weeks", "", "2025-12-31", "2025-12-31", false, "31.12. works"},
      // Backwards: the end moves to the preceding working day.
      {"2026-01-10", 2, "weeks", "before", "2025-12-24", "2025-12-27", true,
       "Sat 27.12. back past 26. and 25."},
      {"2026-01-05", 10, "days", "before", "2025-12-24", "2025-12-26", true, "Fri 26.12."},
      {"2026-04-13", 1, "weeks", "before", "2026-04-02", "2026-04-06", true,
       "back past Easter to Thu"},
      {"2023-01-08", 7, "days", "before", "2022-12-30", "2023-01-01", true, "Sun 1.1. -> Fri"},
      // Units and timings outside the three: no shift, forwards.
      {"2026-01-10", 1, "years", "", "2026-01-12", "2026-01-10", true, "unknown unit, Sat"},
      {"2026-01-10", 1, "Days", "", "2026-01-12", "2026-01-10", true, "units are exact"},
      {"2026-01-05", 1, "weeks", "BEFORE", "2026-01-12", "2026-01-12", false, "forwards"},
      {"2026-01-05", 1, "weeks", "after", "2026-01-12", "2026-01-12", false, "Mon"},
  };
  for (const auto& c : cases) {
    auto rule =
        Rule("r", c.value, c.unit, *c.timing ? std::optional<std::string>(c.timing) : std::nullopt);
    auto end = calc_.CalculateEndDate(D(c.event), rule);
    EXPECT_EQ(FormatDate(end.date), c.due) << c.event << " " << c.why;
    EXPECT_EQ(FormatDate(end.original), c.original) << c.event << " " << c.why;
    EXPECT_EQ(end.adjusted, c.adjusted) << c.event << " " << c.why;
  }
}

// The worked examples of German procedural law, through the rule list.
TEST_F(Calculator, WorkedExamples) {
  struct Example {
    const char* event;
    int value;
    const char* unit;
    const char* due;
  } examples[] = {
      {"2025-01-31", 1, "months", "2025-02-28"}, {"2025-02-28", 1, "months", "2025-03-28"},
      {"2025-04-17", 2, "weeks", "2025-05-02"},  {"2025-09-03", 1, "months", "2025-10-06"},
      {"2021-11-24", 1, "months", "2021-12-24"}, {"2025-12-17", 2, "weeks", "2025-12-31"},
  };
  for (const auto& e : examples) {
    auto out = calc_.CalculateFromRules(D(e.event), {Rule("step", e.value, e.unit)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].due_date, e.due) << e.event;
  }
  // A Revision served Friday 30.11.2018 ends Monday 31.12.2018; its grounds, counted from
  // the same service, Wednesday 30.1.2019: the first move does not shift the second.
  auto out = calc_.CalculateFromRules(
      D("2018-11-30"), {Rule("Revision", 1, "months"), Rule("Revisionsbegründung", 2, "months")});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].due_date, "2018-12-31");
  EXPECT_EQ(out[0].original_due_date, "2018-12-30");
  EXPECT_TRUE(out[0].was_adjusted);
  EXPECT_EQ(out[1].due_date, "2019-01-30");
  EXPECT_FALSE(out[1].was_adjusted);
}

TEST_F(Calculator, RuleListKeepsOrderAndZeroLengthStaysOnTheEvent) {
  auto a = Rule("Anzeige", 2, "weeks");
  a.code = "VA";
  auto zero = Rule("Termin", 0, "days");
  auto negative = Rule("Vorher", -3, "days", "before");
  auto none = Rule("Ohne Einheit", 5, "");
  auto out = calc_.CalculateFromRules(D("2026-01-11"), {a, zero, negative, none});  // a Sunday
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].rule_code, "VA");
  EXPECT_EQ(out[0].rule_id, a.id.ToString());
  EXPECT_EQ(out[0].title, "Anzeige");
  EXPECT_EQ(out[0].due_date, "2026-01-26");
  for (int i : {1, 2}) {
    EXPECT_EQ(out[i].due_date, "2026-01-11") << i;
    EXPECT_EQ(out[i].original_due_date, "2026-01-11") << i;
    EXPECT_FALSE(out[i].was_adjusted) << i;
    EXPECT_EQ(out[i].rule_code, "") << i;
  }
  EXPECT_EQ(out[3].original_due_date, "2026-01-11");
  EXPECT_EQ(out[3].due_date, "2026-01-12");
  EXPECT_TRUE(calc_.CalculateFromRules(D("2026-01-11"), {}).empty());

  auto json = core::json::Encode(out[1]);
  EXPECT_EQ(*json, "{\"rule_code\":\"\",\"rule_id\":\"" + zero.id.ToString() +
                       "\",\"title\":\"Termin\",\"due_date\":\"2026-01-11\","
                       "\"original_due_date\":\"2026-01-11\",\"was_adjusted\":false}");
}

TEST(FlattenTree, PreOrder) {
  std::vector<DeadlineRule> rules;
  auto add = [&](const char* name, int parent) {
    auto r = Rule(name, 1, "days");
    if (parent >= 0) r.parent_id = rules[parent].id;
    rules.push_back(r);
  };
  add("A", -1);  // 0
  add("B", -1);  // 1
  add("A1", 0);  // 2
  add("A2", 0);  // 3
  add("A1a", 2);
  add("B1", 1);
  std::vector<DeadlineRule> flat;
  services::FlattenTree(services::BuildTree(rules), flat);
  std::vector<std::string> names;
  for (const auto& r : flat) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "A1", "A1a", "A2", "B", "B1"}));
}

// Pre-deadlines count back from the (moved) end and never land later than counted: a
// non-working day of the forum's calendar moves them to the preceding working day.
TEST_F(Calculator, PreDeadlines) {
  struct Case {
    const char* due;
    int days;
    bool working;
    const char* calendar;
    const char* pre;
    const char* why;
  } cases[] = {
      {"2027-11-08", 7, false, "DE", "2027-11-01", "Mon 1.11. works in the federal calendar"},
      {"2027-11-08", 7, false, "DE-BY", "2027-10-29", "Allerheiligen in Bavaria: back to Fri"},
      {"2026-03-09", 2, false, "DE", "2026-03-06", "Sat 7.3. -> Fri"},
      {"2026-03-09", 0, false, "DE", "2026-03-09", "none before: the due day"},
      {"2026-04-07", 3, true, "DE", "2026-03-31", "over Easter Monday and Good Friday"},
      {"2026-03-12", 3, true, "DE", "2026-03-09", "Thu -> Mon, no holiday"},
      {"2026-03-09", 3, true, "DE", "2026-03-04", "over the weekend: Fri, Thu, Wed"},
  };
  for (const auto& c : cases) {
    const services::CourtCalendar* cal = services::FindCalendar(c.calendar);
    ASSERT_NE(cal, nullptr) << c.calendar;
    EXPECT_EQ(FormatDate(calc_.PreDeadline(D(c.due), {c.days, c.working}, *cal)), c.pre) << c.why;
  }
}

}  // namespace
