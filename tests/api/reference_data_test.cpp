// The shipped proceeding types, determined from fixed trigger dates and compared with
// dates worked out by hand from the statutes and the forums' holidays (weekdays checked).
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
  struct Case {
    std::string type;
    std::string trigger;
    std::vector<std::string> conditions;  // rule codes switched on
    std::map<std::string, std::string> dates;
    std::string calendar = "";                     // empty: the type's default
    std::map<std::string, std::string> anchors{};  // rule code -> actual date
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
      {"upc_infringement",
       "2026-01-30",
       {"comments_on_preliminary_objection", "defence_to_counterclaim", "rejoinder_on_amendment"},
       {{"comments_on_preliminary_objection", "2026-03-16"},  // 14 days from Mon 2.3.2026
        {"rejoinder_on_amendment", "2026-10-30"}}},           // R. 32.3: a month after 30.9.
      {"upc_revocation",
       "2025-12-17",
       {},
       {{"preliminary_objection", "2026-01-19"},  // 17.1.2026 is a Saturday
        {"comments_on_preliminary_objection", ""},
        {"defence_to_revocation", "2026-02-17"},
        {"reply_to_defence", "2026-04-17"},
        {"rejoinder", "2026-05-18"},  // 17.5.2026 is a Sunday
        {"rejoinder_on_amendment", ""},
        {"defence_to_counterclaim_for_infringement", ""}}},
      {"upc_revocation",
       "2025-12-17",
       {"comments_on_preliminary_objection", "rejoinder_on_amendment",
        "defence_to_counterclaim_for_infringement"},
       {{"comments_on_preliminary_objection", "2026-02-02"},
        {"rejoinder_on_amendment", "2026-06-18"},
        {"defence_to_counterclaim_for_infringement", "2026-04-17"},
        {"reply_on_counterclaim_for_infringement", "2026-05-18"},  // 17.5.2026 is a Sunday
        {"rejoinder_on_counterclaim_for_infringement", "2026-06-18"}}},
      // Good Friday and Easter Monday are not holidays in France: the Paris seat keeps
      // Friday 3 April 2026, a German seat moves it to Tuesday 7 April.
      {"upc_revocation",
       "2026-02-03",
       {},
       {{"defence_to_revocation", "2026-04-03"}},
       "UPC-CD-PARIS"},
      {"upc_revocation", "2026-02-03", {}, {{"defence_to_revocation", "2026-04-07"}}},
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
        {"reply_to_cross_appeal", "2026-04-22"}}},  // 15 days (R. 238.2)
      // The Court of Appeal sits in Luxembourg: 3 October is a working day there.
      {"upc_appeal",
       "2025-03-03",
       {},
       {{"statement_of_appeal", "2025-05-05"},  // 3.5.2025 is a Saturday
        {"statement_of_grounds", "2025-07-03"},
        {"statement_of_response", "2025-10-03"}}},
      {"upc_appeal", "2025-03-03", {}, {{"statement_of_response", "2025-10-06"}}, "DE"},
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
      // Service abroad: one month (§ 339 Abs. 2 ZPO); 17.1.2026 is a Saturday.
      {"de_zpo_versaeumnisurteil", "2025-12-17", {"einspruch"}, {{"einspruch", "2026-01-19"}}},
      {"de_zpo_berufung",
       "2025-09-03",
       {},
       {{"berufung", "2025-10-06"},  // 3.10.2025 is a holiday, then a weekend
        {"berufungsbegruendung", "2025-11-03"}}},
      // Friday 15 August 2025 is a holiday at the OLG München, not at the OLG Düsseldorf.
      {"de_zpo_berufung",
       "2025-07-15",
       {},
       {{"berufung", "2025-08-18"}, {"berufungsbegruendung", "2025-09-15"}},
       "DE-BY-MUENCHEN"},
      {"de_zpo_berufung", "2025-07-15", {}, {{"berufung", "2025-08-15"}}, "DE-NW"},
      {"de_zpo_revision",
       "2018-11-30",
       {},
       {{"revision", "2018-12-31"},              // 30.12.2018 is a Sunday
        {"revisionsbegruendung", "2019-01-30"},  // counted from service, not moved
        {"anschlussrevision", ""}}},
      // A month after 30.1.2019: February has no 30th, so its last day.
      {"de_zpo_revision",
       "2018-11-30",
       {"anschlussrevision"},
       {{"anschlussrevision", "2019-02-28"}}},
      {"de_zpo_nichtzulassungsbeschwerde",
       "2025-01-31",
       {},
       {{"nichtzulassungsbeschwerde", "2025-02-28"},
        {"nzb_begruendung", "2025-03-31"},
        {"revisionsbegruendung_nach_zulassung", ""}}},
      // The admission served on Friday 12 September 2025 starts the grounds of the Revision.
      {"de_zpo_nichtzulassungsbeschwerde",
       "2025-01-31",
       {},
       {{"zulassung_zugestellt", "2025-09-12"},
        {"revisionsbegruendung_nach_zulassung", "2025-11-12"}},
       "",
       {{"zulassung_zugestellt", "2025-09-12"}}},
      {"de_zpo_rechtsbeschwerde",
       "2025-09-03",
       {},
       {{"rechtsbeschwerde", "2025-10-06"}, {"rechtsbeschwerde_begruendung", "2025-10-06"}}},
      {"de_zpo_sofortige_beschwerde", "2025-12-10", {}, {{"sofortige_beschwerde", "2025-12-24"}}},
      {"de_bpatg_nichtigkeit",
       "2021-11-24",
       {},
       {{"widerspruch", "2021-12-24"}, {"widerspruchsbegruendung", "2022-01-24"}}},
      {"de_bgh_nichtigkeitsberufung",
       "2025-02-28",
       {},
       {{"berufung_bgh", "2025-03-28"}, {"berufungsbegruendung_bgh", "2025-05-28"}}},
      {"epo_opposition",
       "2025-04-30",
       {},
       {{"notice_of_opposition", "2026-01-30"}, {"proprietor_reply", "2026-06-01"}}},
      // The EPO was closed from 24 December 2025 to 1 January 2026 (R. 134(1) EPC).
      {"epo_opposition", "2025-03-26", {}, {{"notice_of_opposition", "2026-01-02"}}},
      // Corpus Christi 2020 closed the Munich filing offices.
      {"epo_appeal",
       "2020-04-11",
       {},
       {{"notice_of_appeal", "2020-06-12"}, {"statement_of_grounds", "2020-08-11"}}},
      {"epo_appeal",
       "2025-06-16",
       {},
       {{"notice_of_appeal", "2025-08-18"}, {"statement_of_grounds", "2025-10-16"}}},
  };
  auto& api = Api::Get();
  auto user = api.NewUser("reference");
  api.NewTenant(user, "Reference Data");
  for (const auto& c : cases) {
    std::string conditions, anchors;
    for (const auto& code : c.conditions) {
      std::string id = RuleID(c.type, code);
      ASSERT_FALSE(id.empty()) << c.type << " has no rule " << code;
      conditions += (conditions.empty() ? "" : ",") + std::string("\"") + id + "\":true";
    }
    for (const auto& [code, date] : c.anchors) {
      std::string id = RuleID(c.type, code);
      ASSERT_FALSE(id.empty()) << c.type << " has no rule " << code;
      anchors += (anchors.empty() ? "" : ",") + std::string("\"") + id + "\":\"" + date + "\"";
    }
    std::string calendar = c.calendar.empty() ? "" : ",\"calendar\":\"" + c.calendar + "\"";
    auto r = api.Call("POST", "/api/deadlines/determine", &user,
                      "{\"proceeding_type\":\"" + c.type + "\",\"trigger_event_date\":\"" +
                          c.trigger + "\",\"conditions\":{" + conditions + "},\"anchors\":{" +
                          anchors + "}" + calendar + "}");
    ASSERT_EQ(r.status, 200) << c.type << ": " << r.body;
    std::map<std::string, std::string> got;
    Collect(At(r.Json(), "timeline"), got);
    for (const auto& [code, date] : c.dates) {
      ASSERT_TRUE(got.contains(code)) << c.type << " lacks " << code;
      EXPECT_EQ(got[code], date) << c.type << " " << code << " from " << c.trigger;
    }
  }
}

// Published closing days: a year whose list is complete dates without a flag; a year the
// table lacks in part is flagged, and the answer names every day a date was moved over.
TEST(ReferenceData, EpoClosingDaysExplainEveryMoveAndFlagMissingYears) {
  auto& api = Api::Get();
  auto user = api.NewUser("reference-epo");
  api.NewTenant(user, "Reference EPO");
  auto determine = [&](const char* type, const char* trigger) {
    auto r = api.Call("POST", "/api/deadlines/determine", &user,
                      std::string("{\"proceeding_type\":\"") + type +
                          "\",\"trigger_event_date\":\"" + trigger + "\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    return r;
  };
  // Nodes view into their response's body: the responses are kept while they are read.
  const auto christmas_answer = determine("epo_opposition", "2025-03-26");
  const Node christmas = christmas_answer.Json();
  EXPECT_EQ(Text(At(christmas, "calendar")), "EPO");
  EXPECT_EQ(Text(At(christmas, "calendar_incomplete")), "true");
  const Node& opposition = At(christmas, "timeline").items[0];
  EXPECT_EQ(Text(At(opposition, "original_date")), "2025-12-26");
  EXPECT_EQ(Text(At(opposition, "date")), "2026-01-02");
  EXPECT_EQ(Text(At(opposition, "calendar_incomplete")), "true");
  EXPECT_EQ(Text(At(opposition, "moved_over")),
            R"(["Boxing Day","Bridging day","Bridging day","New Year's Eve","New Year's Day"])");

  const auto complete_answer = determine("epo_appeal", "2020-04-11");
  const Node complete = complete_answer.Json();
  EXPECT_EQ(At(complete, "calendar_incomplete").kind, Node::Kind::kNull) << Text(complete);
  const Node& notice = At(complete, "timeline").items[0];
  EXPECT_EQ(Text(At(notice, "moved_over")), R"(["Corpus Christi"])");
  EXPECT_EQ(At(notice, "calendar_incomplete").kind, Node::Kind::kNull);
}

TEST(ReferenceData, EveryTypeHasARuleTreeAndLoadingTwiceKeepsOneCopy) {
  auto& api = Api::Get();
  auto user = api.NewUser("reference-list");
  api.NewTenant(user, "Reference List");
  auto count = [&](std::string_view sql) {
    auto rows = api.db().Query(sql);
    return rows ? std::string(rows->Text(0, 0)) : std::string("error");
  };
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
                                          "de_zpo_rechtsbeschwerde",
                                          "de_bpatg_nichtigkeit",
                                          "de_bgh_nichtigkeitsberufung",
                                          "epo_opposition",
                                          "epo_appeal"};
  std::string types = count("SELECT count(*) FROM proceeding_types");
  std::string rules = count("SELECT count(*) FROM deadline_rules WHERE id::text LIKE '5eed%'");
  std::string closing_days = count("SELECT count(*) FROM holidays WHERE calendar = 'EPO'");
  for (const char* seed : {"/db/seed/10_proceedings.sql", "/db/seed/20_epo_closing_days.sql"}) {
    ASSERT_TRUE(testsupport::LoadSqlFile(std::string(TARVO_SOURCE_DIR) + seed).has_value()) << seed;
  }
  EXPECT_EQ(count("SELECT count(*) FROM holidays WHERE calendar = 'EPO'"), closing_days);
  EXPECT_EQ(count("SELECT count(*) FROM proceeding_types"), types);
  EXPECT_EQ(count("SELECT count(*) FROM deadline_rules WHERE id::text LIKE '5eed%'"), rules);
  // A quoted NULL in the seed stores the word, which answers would show as a label.
  EXPECT_EQ(count("SELECT count(*) FROM deadline_rules r WHERE id::text LIKE '5eed%' "
                  "AND to_jsonb(r)::text LIKE '%\"NULL\"%'"),
            "0");

  auto list = api.Call("GET", "/api/proceeding-types", &user);
  ASSERT_EQ(list.status, 200);
  std::set<std::string> listed;
  for (const auto& t : list.Json().items) {
    std::string code = Text(At(t, "code"));
    if (!kShipped.contains(code)) continue;
    listed.insert(code);
    const std::string want = code.starts_with("epo_") ? "EPO"
                             : code == "upc_appeal"   ? "UPC-COA"
                                                      : "DE";
    EXPECT_EQ(Text(At(t, "default_calendar")), want) << code;
    auto tree = api.Call("GET", "/api/deadline-rules/" + code, &user);
    EXPECT_EQ(tree.status, 200) << code;
    EXPECT_FALSE(tree.Json().items.empty()) << code << " has no rules";
  }
  EXPECT_EQ(listed, kShipped);
}

// A proceeding type the database cannot read in time is the server's failure, never the
// client's: neither "not found" nor "unknown", but 504 without a cause.
TEST(ReferenceData, AStalledReadOfTheRulesIsATimeOutNotAnUnknownType) {
  auto& api = Api::Get();
  auto env = Api::BaseEnv();
  env["HTTP_REQUEST_TIMEOUT_SECONDS"] = "2";
  auto server = testsupport::ServerProcess::Start(env);
  ASSERT_NE(server, nullptr);
  auto user = api.NewUser("stalled-rules");
  api.NewTenant(user, "Stalled Rules");
  const std::map<std::string, std::string> auth = {{"Authorization", "Bearer " + user.token}};
  // The routes need the tenant first: it is read before the tables are held.
  ASSERT_EQ(Api::CallPort(server->port(), "GET", "/api/me", auth, {}).status, 200);

  auto tx = api.db().Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("LOCK TABLE proceeding_types, deadline_rules IN ACCESS EXCLUSIVE MODE"));
  const struct {
    std::string method, target, body;
  } routes[] = {
      {"GET", "/api/deadline-rules/upc_infringement", ""},
      {"GET", "/api/proceeding-types/upc_infringement/timeline", ""},
      {"POST", "/api/deadlines/calculate",
       R"({"proceeding_type":"upc_infringement","trigger_event_date":"2025-03-03"})"},
  };
  for (const auto& r : routes) {
    auto answer = Api::CallPort(server->port(), r.method, r.target, auth, r.body);
    EXPECT_EQ(answer.status, 504) << r.target << ": " << answer.body;
    EXPECT_EQ(answer.body, testsupport::ErrorBody("internal error")) << r.target;
  }
}

}  // namespace
