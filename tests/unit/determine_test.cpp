// Rule forests (with broken data: missing parents, cycles) and the dating of timelines.
#include <gtest/gtest.h>

#include "services/determine_service.hpp"

namespace {

using models::DeadlineRule;
using services::Conditions;
using services::TimelineEvent;

DeadlineRule Rule(const char* name, int value = 1, const char* unit = "days") {
  DeadlineRule r;
  r.id = core::Uuid::NewV4();
  r.name = name;
  r.duration_value = value;
  r.duration_unit = unit;
  return r;
}

// "name/depth" in pre-order, so that one line shows a whole forest.
template <class Node>
void Walk(const std::vector<Node>& nodes, int depth, std::vector<std::string>& out) {
  for (const auto& n : nodes) {
    out.push_back(std::string(n.name) + "/" + std::to_string(depth));
    Walk(n.children, depth + 1, out);
  }
}
template <class Node>
std::vector<std::string> Shape(const std::vector<Node>& roots) {
  std::vector<std::string> out;
  Walk(roots, 0, out);
  return out;
}

struct Forest {
  std::vector<DeadlineRule> rules;
  DeadlineRule& Add(const char* name, int parent = -1, int value = 1, const char* unit = "days") {
    rules.push_back(Rule(name, value, unit));
    if (parent >= 0) rules.back().parent_id = rules[parent].id;
    return rules.back();
  }
  void Link(int child, int parent) { rules[child].parent_id = rules[parent].id; }
};

TEST(RuleForest, Shapes) {
  struct Case {
    const char* what;
    std::function<void(Forest&)> build;
    std::vector<std::string> shape;
  } cases[] = {
      {"three levels, siblings in input order",
       [](Forest& f) {
         f.Add("A");
         f.Add("B", 0);
         f.Add("C", 1);
         f.Add("B2", 0);
         f.Add("R2");
       },
       {"A/0", "B/1", "C/2", "B2/1", "R2/0"}},
      {"a child listed before its parent",
       [](Forest& f) {
         f.Add("C");
         f.Add("A");
         f.Link(0, 1);
       },
       {"A/0", "C/1"}},
      {"a parent that is not among the rules (inactive) makes a root",
       [](Forest& f) {
         f.Add("A");
         f.Add("orphan").parent_id = core::Uuid::NewV4();
         f.Add("B", 1);
       },
       {"A/0", "orphan/0", "B/1"}},
      {"a rule that is its own parent",
       [](Forest& f) {
         f.Add("self");
         f.Link(0, 0);
         f.Add("child", 0);
       },
       {"self/0", "child/1"}},
      {"a cycle of three with a branch: broken at its first member",
       [](Forest& f) {
         f.Add("root");
         f.Add("X");  // 1
         f.Add("Y");  // 2
         f.Add("Z");  // 3
         f.Link(1, 3);
         f.Link(2, 1);
         f.Link(3, 2);
         f.Add("tail", 2);
         f.Add("last");
       },
       {"root/0", "X/0", "Y/1", "Z/2", "tail/2", "last/0"}},
      {"two cycles",
       [](Forest& f) {
         f.Add("P");
         f.Add("Q");
         f.Link(0, 1);
         f.Link(1, 0);
         f.Add("S");
         f.Add("T");
         f.Link(2, 3);
         f.Link(3, 2);
       },
       {"P/0", "Q/1", "S/0", "T/1"}},
  };
  for (auto& c : cases) {
    Forest f;
    c.build(f);
    EXPECT_EQ(Shape(services::BuildTree(f.rules)), c.shape) << c.what;
    EXPECT_EQ(Shape(services::BuildTimelineTree(f.rules)), c.shape) << c.what;
  }
}

TEST(TimelineEvent, FromRuleAndJSON) {
  auto r = Rule("Klageerwiderung", 2, "weeks");
  auto cond = core::Uuid::NewV4();
  r.code = "KE";
  r.rule_code = "§ 276";
  r.timing = "before";
  r.condition_rule_id = cond;
  r.alt_duration_value = 0;
  r.is_mandatory = true;
  auto e = services::RuleToEvent(r);
  EXPECT_TRUE(e.has_condition);
  EXPECT_EQ(e.condition_rule_id, cond.ToString());
  EXPECT_EQ(*core::json::Encode(e),
            "{\"id\":\"" + r.id.ToString() +
                "\",\"code\":\"KE\",\"name\":\"Klageerwiderung\",\"is_mandatory\":true,"
                "\"duration_value\":2,\"duration_unit\":\"weeks\",\"timing\":\"before\","
                "\"rule_code\":\"§ 276\",\"is_spawn\":false,\"has_condition\":true,"
                "\"condition_rule_id\":\"" +
                cond.ToString() + "\",\"alt_duration_value\":0,\"was_adjusted\":false}");
  auto plain = services::RuleToEvent(Rule("Plain"));
  EXPECT_EQ(*core::json::Encode(plain),
            "{\"id\":\"" + plain.id +
                "\",\"name\":\"Plain\",\"is_mandatory\":false,\"duration_value\":1,"
                "\"duration_unit\":\"days\",\"is_spawn\":false,\"has_condition\":false,"
                "\"was_adjusted\":false}");
}

class Dating : public ::testing::Test {
 protected:
  // Events of f's rules, dated from start.
  std::vector<TimelineEvent> Date(const Forest& f, const char* start, const Conditions& cond,
                                  int* total = nullptr) {
    auto events = services::BuildTimelineTree(f.rules);
    int n = service_.CalculateDates(events, *services::ParseDate(start), cond);
    if (total) *total = n;
    return events;
  }
  static Conditions With(std::initializer_list<std::pair<std::string, bool>> kv) {
    Conditions c;
    for (const auto& [k, v] : kv) c.values[k] = v;
    return c;
  }

  services::DetermineService service_{
      nullptr, std::make_shared<services::DeadlineCalculator>(
                   std::make_shared<services::HolidayService>(std::shared_ptr<db::Pool>{}))};
};

TEST_F(Dating, ChildrenCountFromTheMovedParent) {
  Forest f;
  f.Add("Zustellung", -1, 0);         // the trigger day itself
  f.Add("Anzeige", 0, 1, "days");     // Sat 3.1.2026 -> Mon 5.1.
  f.Add("Erwiderung", 1, 2, "days");  // from Mon 5.1.: Wed 7.1. (from Sat: Mon 5.1.)
  f.Add("Termin", -1, 0);
  int total = 0;
  auto roots = Date(f, "2026-01-04", {}, &total);  // a Sunday
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].date, "2026-01-04");
  EXPECT_EQ(roots[0].original_date, "2026-01-04");
  EXPECT_FALSE(roots[0].was_adjusted);

  roots = Date(f, "2026-01-02", {}, &total);  // Friday
  const auto& anzeige = roots[0].children.at(0);
  EXPECT_EQ(anzeige.original_date, "2026-01-03");
  EXPECT_EQ(anzeige.date, "2026-01-05");
  EXPECT_TRUE(anzeige.was_adjusted);
  EXPECT_EQ(anzeige.children.at(0).date, "2026-01-07");
  EXPECT_EQ(total, 4);
}

TEST_F(Dating, BackwardStepCountsBackFromItsStart) {
  Forest f;
  f.Add("Verhandlung", -1, 0);
  f.Add("Dolmetscher", 0, 2, "weeks").timing = "before";
  f.Add("Antrag", 0, 1, "months").timing = "before";
  auto roots = Date(f, "2026-01-10", {});  // hearing on a Saturday, kept
  EXPECT_EQ(roots[0].date, "2026-01-10");
  const auto& two_weeks = roots[0].children.at(0);
  EXPECT_EQ(two_weeks.timing, "before");
  EXPECT_EQ(two_weeks.original_date, "2025-12-27");
  EXPECT_EQ(two_weeks.date, "2025-12-24");
  EXPECT_TRUE(two_weeks.was_adjusted);
  EXPECT_EQ(roots[0].children.at(1).date, "2025-12-10");
}

TEST_F(Dating, SpawnsOnlyWhenAskedFor) {
  Forest f;
  f.Add("Klage", -1, 0);
  auto& spawn = f.Add("Widerklage", 0, 3, "months");
  spawn.is_spawn = true;
  spawn.spawn_label = "counterclaim";
  f.Add("Erwiderung Widerklage", 1, 2, "months");
  const std::string id = f.rules[1].id.ToString();
  std::string upper = id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));

  for (const auto& cond : {Conditions{}, With({{id, false}}), With({{upper, true}})}) {
    int total = 0;
    auto roots = Date(f, "2026-01-15", cond, &total);
    const auto& s = roots[0].children.at(0);
    EXPECT_EQ(s.date, "");
    EXPECT_EQ(s.original_date, "");
    EXPECT_EQ(s.children.at(0).date, "");
    EXPECT_EQ(total, 1);
    EXPECT_EQ(core::json::Encode(s)->find("\"date\""), std::string::npos);
  }
  int total = 0;
  auto roots = Date(f, "2026-01-15", With({{id, true}}), &total);
  EXPECT_EQ(roots[0].children.at(0).date, "2026-04-15");
  EXPECT_EQ(roots[0].children.at(0).children.at(0).date, "2026-06-15");
  EXPECT_EQ(total, 3);
}

TEST_F(Dating, AlternativeMemberByMember) {
  const auto cond = core::Uuid::NewV4();
  const std::string key = cond.ToString();
  struct Case {
    const char* what;
    std::optional<int> alt_value;
    const char* alt_unit;
    const char* alt_code;
    Conditions holds;
    const char* date;
    const char* rule_code;
  } cases[] = {
      {"only the value", 1, "", "", With({{key, true}}), "2026-02-16", "R. 23"},
      {"only the unit", std::nullopt, "weeks", "", With({{key, true}}), "2026-02-06", "R. 23"},
      {"only the code", std::nullopt, "", "R. 29(a)", With({{key, true}}), "2026-04-16",
       "R. 29(a)"},
      {"all three", 15, "days", "R. 224.1(b)", With({{key, true}}), "2026-02-02", "R. 224.1(b)"},
      {"condition false", 1, "weeks", "X", With({{key, false}}), "2026-04-16", "R. 23"},
      {"condition missing", 1, "weeks", "X", Conditions{}, "2026-04-16", "R. 23"},
  };
  for (const auto& c : cases) {
    Forest f;
    auto& r = f.Add("Klageerwiderung", -1, 3, "months");
    r.rule_code = "R. 23";
    r.condition_rule_id = cond;
    r.alt_duration_value = c.alt_value;
    if (*c.alt_unit) r.alt_duration_unit = c.alt_unit;
    if (*c.alt_code) r.alt_rule_code = c.alt_code;
    auto roots = Date(f, "2026-01-16", c.holds);  // a Friday
    EXPECT_EQ(roots[0].date, c.date) << c.what;
    EXPECT_EQ(roots[0].rule_code, c.rule_code) << c.what;
    EXPECT_EQ(roots[0].duration_value, 3) << c.what;
    EXPECT_EQ(roots[0].duration_unit, "months") << c.what;
  }
}

TEST(DetermineRequest, ConditionsDecoding) {
  services::DetermineRequest in;
  ASSERT_TRUE(core::json::Decode(R"({"proceeding_type":"X","trigger_event_date":"2026-01-05",)"
                                 R"("conditions":{"a":true,"b":false,"a":false}})",
                                 in)
                  .has_value());
  EXPECT_FALSE(in.conditions.Holds("a"));  // the later member wins
  EXPECT_FALSE(in.conditions.Holds("b"));
  EXPECT_FALSE(in.conditions.Holds("c"));
  ASSERT_TRUE(core::json::Decode(R"({"conditions":{"A":true}})", in).has_value());
  EXPECT_TRUE(in.conditions.Holds("A"));
  EXPECT_FALSE(in.conditions.Holds("a"));
  services::DetermineRequest none;
  ASSERT_TRUE(core::json::Decode(R"({"conditions":null})", none).has_value());
  EXPECT_TRUE(none.conditions.values.empty());
  for (const char* bad : {R"({"conditions":{"a":"true"}})", R"({"conditions":{"a":1}})",
                          R"({"conditions":[true]})", R"({"conditions":true})"}) {
    services::DetermineRequest r;
    EXPECT_FALSE(core::json::Decode(bad, r).has_value()) << bad;
  }
}

}  // namespace
