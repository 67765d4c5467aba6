// The shipped proceeding types, determined from fixed trigger dates and compared with
// dates worked out by hand (German federal holidays; weekdays checked).
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/api.hpp"

namespace {

using core::json::Node;
using testsupport::Api;
using testsupport::At;
using testsupport::Text;

// code -> date ("" when the step got no date), over the whole tree.
void Collect(const Node& events, std::map<std::string, std::string>& out) {
  // The recursion ends at nodes whose children hold no items. The map is keyed by code alone, so
  // if a code occurred twice in one tree, the one visited later would win.
  for (const auto& e : events.items) {
    // A step without a date still gets an entry, which lets the test tell a branch that was not
    // asked for from a rule missing from the tree.
    out[Text(At(e, "code"))] = At(e, "date").kind == Node::Kind::kString ? Text(At(e, "date")) : "";
    Collect(At(e, "children"), out);
  }
}

std::string RuleID(std::string_view type, std::string_view code) {
  // The type is part of the lookup because codes repeat between types: reply_to_defence occurs in
  // upc_infringement and in upc_revocation.
  auto rows = Api::Get().db().Query(
      "SELECT r.id::text FROM deadline_rules r JOIN proceeding_types t ON t.id = "
      "r.proceeding_type_id WHERE t.code = $1 AND r.code = $2",
      type, code);
  // Zero matches, several matches and a failed query all give an empty string, which the caller
  // turns into a test failure.
  return rows && rows->size() == 1 ? std::string(rows->Text(0, 0)) : std::string();
}

TEST(ReferenceData, EveryShippedProceedingDeterminesTheDatesOfTheLaw) {
  // Several types appear twice with the same trigger and different conditions, to show what a
  // condition does. It can open a branch, as defence_to_counterclaim does, or change the date of a
  // step that is there anyway: statement_of_appeal moves from 2026-05-06 to 2026-03-23.
  struct Case {
    std::string type;
    // Counting can run backwards from this day. For the oral hearing on 2026-01-08 the steps lie
    // before it, and one that falls on a holiday moves to an earlier day, not a later one.
    std::string trigger;
    std::vector<std::string> conditions;  // rule codes switched on
    // Only the codes listed here are compared, so a row may leave out steps. Some steps count from
    // the moved date of the step before: verteidigungsanzeige falls on the holiday 2025-05-01 and
    // moves to 05-02, and klageerwiderung on 05-16 is 14 days after that. Others count from the
    // trigger: in epo_appeal the grounds are due on 2025-10-16, four months after 06-16, although
    // the notice has moved to 08-18.
    std::map<std::string, std::string> dates;
  } cases[] = {
      {"upc_infringement",
       "2026-01-30",
       {},
       {{"preliminary_objection", "2026-03-02"},  // 28.2.2026 (month end) is a Saturday
        {"statement_of_defence", "2026-04-30"},
        {"reply_to_defence", "2026-06-30"},
        {"rejoinder", "2026-07-30"},
        {"defence_to_counterclaim", ""},  // optional branch not asked for
        {"reply_to_defence_to_counterclaim", ""},
        {"rejoinder_on_counterclaim", ""}}},
      {"upc_infringement",
       "2026-01-30",
       {"defence_to_counterclaim"},
       {{"statement_of_defence", "2026-04-30"},
        {"defence_to_counterclaim", "2026-06-30"},
        {"reply_to_defence_to_counterclaim", "2026-08-31"},  // 30.8.2026 is a Sunday
        {"rejoinder_on_counterclaim", "2026-09-30"}}},
      {"upc_revocation",
       "2025-12-17",
       {},
       {{"defence_to_revocation", "2026-02-17"},
        {"reply_to_defence", "2026-04-17"},
        {"rejoinder", "2026-05-18"}}},  // 17.5.2026 is a Sunday
      {"upc_appeal",
       "2026-03-06",
       {},
       {{"statement_of_appeal", "2026-05-06"},
        {"statement_of_grounds", "2026-07-06"},
        {"statement_of_response", "2026-10-06"},
        {"reply_to_cross_appeal", ""},
        {"application_for_costs", "2026-04-07"}}},  // 6.4.2026 is Easter Monday
      {"upc_appeal",
       "2026-03-06",
       {"statement_of_appeal", "reply_to_cross_appeal"},
       {{"statement_of_appeal", "2026-03-23"},  // 15 days: 21.3.2026 is a Saturday
        {"statement_of_grounds", "2026-03-23"},
        {"statement_of_response", "2026-04-07"},
        {"reply_to_cross_appeal", "2026-06-08"}}},  // 7.6.2026 is a Sunday
      {"upc_oral_hearing",
       "2026-01-08",
       {},
       {{"request_interpretation", "2025-12-08"},
        {"notice_own_interpreter", "2025-12-24"}}},  // 25.12. is a holiday: one day earlier
      {"de_zpo_first_instance",
       "2025-04-17",
       {},
       {{"verteidigungsanzeige", "2025-05-02"},  // 1.5.2025 is a holiday
        {"klageerwiderung", "2025-05-16"}}},
      {"de_zpo_first_instance",
       "2025-04-17",
       {"verteidigungsanzeige"},
       {{"verteidigungsanzeige", "2025-05-19"}, {"klageerwiderung", "2025-06-02"}}},
      {"de_zpo_versaeumnisurteil", "2025-12-17", {}, {{"einspruch", "2025-12-31"}}},
      {"de_zpo_berufung",
       "2025-09-03",
       {},
       {{"berufung", "2025-10-06"},  // 3.10.2025 is a holiday, then a weekend
        {"berufungsbegruendung", "2025-11-03"}}},
      {"de_zpo_revision",
       "2018-11-30",
       {},
       {{"revision", "2018-12-31"},                // 30.12.2018 is a Sunday
        {"revisionsbegruendung", "2019-01-30"}}},  // counted from service, not moved
      {"de_zpo_nichtzulassungsbeschwerde",
       "2025-01-31",
       {},
       {{"nichtzulassungsbeschwerde", "2025-02-28"}, {"nzb_begruendung", "2025-03-31"}}},
      {"de_zpo_sofortige_beschwerde", "2025-12-10", {}, {{"sofortige_beschwerde", "2025-12-24"}}},
      {"de_bpatg_nichtigkeit",
       "2021-11-24",
       {},
       {{"widerspruch", "2021-12-24"}, {"widerspruchsbegruendung", "2022-01-24"}}},
      {"de_bgh_nichtigkeitsberufung", "2025-02-28", {}, {{"berufung_bgh", "2025-03-28"}}},
      {"epo_opposition", "2025-04-30", {}, {{"notice_of_opposition", "2026-01-30"}}},
      {"epo_appeal",
       "2025-06-16",
       {},
       {{"notice_of_appeal", "2025-08-18"}, {"statement_of_grounds", "2025-10-16"}}},
  };
  auto& api = Api::Get();
  auto user = api.NewUser("reference");
  api.NewTenant(user, "Reference Data");
  for (const auto& c : cases) {
    std::string conditions;
    for (const auto& code : c.conditions) {
      // The request names conditions by rule id, not by code, and the id is looked up in the
      // database when the test runs.
      std::string id = RuleID(c.type, code);
      // Stops a mistyped code here; otherwise an empty key would be sent and the mistake would
      // surface later as a wrong date.
      ASSERT_FALSE(id.empty()) << c.type << " has no rule " << code;
      // The comma goes in front of every member but the first, so two codes give
      // "id1":true,"id2":true and an empty list leaves the object as {}.
      conditions += (conditions.empty() ? "" : ",") + std::string("\"") + id + "\":true";
    }
    auto r = api.Call("POST", "/api/deadlines/determine", &user,
                      "{\"proceeding_type\":\"" + c.type + "\",\"trigger_event_date\":\"" +
                          c.trigger + "\",\"conditions\":{" + conditions + "}}");
    ASSERT_EQ(r.status, 200) << c.type << ": " << r.body;
    std::map<std::string, std::string> got;
    Collect(At(r.Json(), "timeline"), got);
    for (const auto& [code, date] : c.dates) {
      // This must come before got[code], which inserts an empty string for an unknown code. A rule
      // missing from the tree would then pass wherever "" is expected.
      ASSERT_TRUE(got.contains(code)) << c.type << " lacks " << code;
      EXPECT_EQ(got[code], date) << c.type << " " << code << " from " << c.trigger;
    }
  }
}

TEST(ReferenceData, EveryTypeHasARuleTreeAndLoadingTwiceKeepsOneCopy) {
  auto& api = Api::Get();
  auto user = api.NewUser("reference-list");
  api.NewTenant(user, "Reference List");
  // Reads only the first field of the first row, so the statement must return a single value. It
  // stays text because the counts are only compared with each other.
  auto count = [&](std::string_view sql) {
    auto rows = api.db().Query(sql);
    return rows ? std::string(rows->Text(0, 0)) : std::string("error");
  };
  // This list is kept by hand. A type that is in the database but not named here is skipped below,
  // so a newly shipped type is checked only once it has been added.
  const std::set<std::string> kShipped = {"upc_infringement",
                                          "upc_revocation",
                                          "upc_appeal",
                                          "upc_oral_hearing",
                                          "de_zpo_first_instance",
                                          "de_zpo_versaeumnisurteil",
                                          "de_zpo_berufung",
                                          "de_zpo_revision",
                                          "de_zpo_nichtzulassungsbeschwerde",
                                          "de_zpo_sofortige_beschwerde",
                                          "de_bpatg_nichtigkeit",
                                          "de_bgh_nichtigkeitsberufung",
                                          "epo_opposition",
                                          "epo_appeal"};
  // Both counts are taken before the seed file is loaded again, so the test expects its contents
  // to be in the database already. On an empty database the load would raise the counts and the
  // comparisons would fail.
  std::string types = count("SELECT count(*) FROM proceeding_types");
  // Only rules whose id starts with 5eed are counted, so rules with other ids do not affect the
  // result.
  std::string rules = count("SELECT count(*) FROM deadline_rules WHERE id::text LIKE '5eed%'");
  // A failed load has to end the test, because counts that stay equal after it would prove
  // nothing.
  ASSERT_TRUE(
      testsupport::LoadSqlFile(std::string(TARVO_SOURCE_DIR) + "/db/seed/10_proceedings.sql")
          .has_value());
  EXPECT_EQ(count("SELECT count(*) FROM proceeding_types"), types);
  EXPECT_EQ(count("SELECT count(*) FROM deadline_rules WHERE id::text LIKE '5eed%'"), rules);

  auto list = api.Call("GET", "/api/proceeding-types", &user);
  ASSERT_EQ(list.status, 200);
  std::set<std::string> listed;
  for (const auto& t : list.Json().items) {
    std::string code = Text(At(t, "code"));
    // Types outside the list are passed over without an error, so extra rows in the table do not
    // break the test.
    if (!kShipped.contains(code)) continue;
    listed.insert(code);
    // The rules are fetched by code for each listed type, so a type that was loaded without rules
    // fails under its own name.
    auto tree = api.Call("GET", "/api/deadline-rules/" + code, &user);
    EXPECT_EQ(tree.status, 200) << code;
    EXPECT_FALSE(tree.Json().items.empty()) << code << " has no rules";
  }
  // Codes outside kShipped never reach listed, so this can fail only when a shipped type is
  // missing from the answer.
  EXPECT_EQ(listed, kShipped);
}

}  // namespace
