// Proceeding types, rule trees, the deadline calculator, timeline determination and the
// batch creation of determined deadlines, over real HTTP. Each test inserts its own types
// and rules under unique codes.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "support/api.hpp"

namespace {

using core::json::Node;
using testsupport::Api;
using testsupport::At;
using testsupport::CountAudit;
using testsupport::ErrorBody;
using testsupport::InsertCase;
using testsupport::Join;
using testsupport::Keys;
using testsupport::Response;
using testsupport::Text;
using testsupport::User;

std::string Unique(std::string_view prefix) {
  return std::string(prefix) + "-" + core::Uuid::NewV4().ToString().substr(0, 8);
}

int InsertType(const std::string& code, bool active = true, int sort_order = 10) {
  auto rows = Api::Get().db().Query(
      "INSERT INTO proceeding_types (code, name, jurisdiction, default_color, sort_order, "
      "is_active) VALUES ($1, $2, 'DE', '#336699', $3, $4) RETURNING id",
      code, "Verfahren " + code, sort_order, active);
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message());
  return rows ? std::stoi(std::string(rows->Text(0, 0))) : 0;
}

struct RuleRow {
  std::optional<int> type{};
  std::optional<core::Uuid> parent{};
  std::string name{};
  int value = 1;
  std::string unit = "months";
  int sequence = 1;
  std::optional<std::string> timing{};
  bool active = true;
  bool spawn = false;
  std::optional<core::Uuid> condition{};
  std::optional<int> alt_value{};
  std::optional<std::string> code{};
  std::optional<std::string> rule_code{};
};

core::Uuid InsertRule(const RuleRow& s) {
  auto rows = Api::Get().db().Query(
      "INSERT INTO deadline_rules (proceeding_type_id, parent_id, code, name, is_mandatory, "
      "duration_value, duration_unit, timing, rule_code, sequence_order, condition_rule_id, "
      "alt_duration_value, is_spawn, is_active) "
      "VALUES ($1, $2, $3, $4, true, $5, $6, $7, $8, $9, $10, $11, $12, $13) RETURNING id",
      s.type, s.parent, s.code, s.name, s.value, s.unit, s.timing, s.rule_code, s.sequence,
      s.condition, s.alt_value, s.spawn, s.active);
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message());
  return rows ? *core::ParseUUID(rows->Text(0, 0)) : core::Uuid();
}

void SetParent(const core::Uuid& rule, const core::Uuid& parent) {
  ASSERT_TRUE(Api::Get()
                  .db()
                  .Query("UPDATE deadline_rules SET parent_id = $1 WHERE id = $2", parent, rule)
                  .has_value());
}

// "name/depth" in pre-order.
void Walk(const Node& list, int depth, std::vector<std::string>& out) {
  for (const auto& n : list.items) {
    out.push_back(Text(At(n, "name")) + "/" + std::to_string(depth));
    Walk(At(n, "children"), depth + 1, out);
  }
}
std::vector<std::string> Shape(const Node& list) {
  std::vector<std::string> out;
  Walk(list, 0, out);
  return out;
}

class Engine : public ::testing::Test {
 protected:
  Api& api_ = Api::Get();
  User user_ = api_.NewUser("engine");
  core::Uuid tenant_ = api_.NewTenant(user_, "Fristen");

  // The tenant is named, as browsers do: the determination then reads the membership in its
  // own round trip.
  Response Post(std::string_view path, std::string_view body) {
    return api_.Call("POST", path, &user_, body, {{"X-Tenant-ID", tenant_.ToString()}});
  }
  Response Get(std::string_view path) {
    return api_.Call("GET", path, &user_, {}, {{"X-Tenant-ID", tenant_.ToString()}});
  }
};

TEST_F(Engine, ProceedingTypesListActiveOnly) {
  auto active = Unique("pt");
  auto inactive = Unique("pt-off");
  InsertType(active, true, -5);
  InsertType(inactive, false, -6);
  auto r = Get("/api/proceeding-types");
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = r.Json();
  ASSERT_EQ(list.kind, Node::Kind::kArray);
  int previous = std::numeric_limits<int>::min();
  const Node* mine = nullptr;
  for (const auto& t : list.items) {
    EXPECT_NE(Text(At(t, "code")), inactive);
    EXPECT_EQ(At(t, "category").kind, Node::Kind::kNull) << r.body;
    int sort = std::stoi(Text(At(t, "sort_order")));
    EXPECT_LE(previous, sort);
    previous = sort;
    if (Text(At(t, "code")) == active) mine = &t;
  }
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(Keys(*mine),
            (std::vector<std::string>{"id", "code", "name", "jurisdiction", "default_color",
                                      "sort_order", "is_active", "default_calendar"}));
  EXPECT_EQ(Text(At(*mine, "default_calendar")), "DE");
  EXPECT_EQ(Text(At(*mine, "default_color")), "#336699");
}

TEST_F(Engine, RuleListsByType) {
  int a = InsertType(Unique("list-a"));
  int b = InsertType(Unique("list-b"));
  auto second = InsertRule({.type = a, .name = "zweite", .sequence = 2});
  auto first = InsertRule({.type = a, .name = "erste", .sequence = 1});
  auto off = InsertRule({.type = a, .name = "aus", .sequence = 0, .active = false});
  auto other = InsertRule({.type = b, .name = "andere"});

  auto r = Get("/api/deadline-rules?proceeding_type_id=" + std::to_string(a));
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = r.Json();
  ASSERT_EQ(list.items.size(), 2u) << r.body;
  EXPECT_EQ(Text(At(list.items[0], "id")), first.ToString());
  EXPECT_EQ(Text(At(list.items[1], "id")), second.ToString());
  EXPECT_EQ(Text(At(list.items[0], "proceeding_type_id")), std::to_string(a));
  EXPECT_EQ(At(list.items[0], "parent_id").kind, Node::Kind::kNull);
  EXPECT_EQ(At(list.items[0], "children").kind, Node::Kind::kNull);

  auto all = Get("/api/deadline-rules?proceeding_type_id=");
  ASSERT_EQ(all.status, 200);
  for (const auto& id : {first, second, other}) {
    EXPECT_NE(all.body.find(id.ToString()), std::string::npos);
  }
  EXPECT_EQ(all.body.find(off.ToString()), std::string::npos);

  for (const char* bad : {"abc", "1.5", "12a", "%20"}) {
    auto e = Get(std::string("/api/deadline-rules?proceeding_type_id=") + bad);
    EXPECT_EQ(e.status, 400) << bad;
    EXPECT_EQ(e.body, ErrorBody("invalid proceeding_type_id")) << bad;
  }
  EXPECT_EQ(Get("/api/deadline-rules?proceeding_type_id=2147483000").body, "null\n");
}

TEST_F(Engine, RuleTreeShapes) {
  auto code = Unique("tree");
  int t = InsertType(code);
  auto a = InsertRule({.type = t, .name = "A", .sequence = 1});
  auto b = InsertRule({.type = t, .parent = a, .name = "B", .sequence = 2});
  InsertRule({.type = t, .parent = b, .name = "C", .sequence = 3});
  auto hidden = InsertRule({.type = t, .name = "inaktiv", .sequence = 4, .active = false});
  InsertRule({.type = t, .parent = hidden, .name = "D", .sequence = 5});
  // A cycle of two rules; neither has a root above it.
  auto p = InsertRule({.type = t, .name = "P", .sequence = 6});
  auto q = InsertRule({.type = t, .parent = p, .name = "Q", .sequence = 7});
  SetParent(p, q);

  auto r = Get("/api/deadline-rules/" + code);
  ASSERT_EQ(r.status, 200) << r.body;
  auto roots = r.Json();
  EXPECT_EQ(Shape(roots), (std::vector<std::string>{"A/0", "B/1", "C/2", "D/0", "P/0", "Q/1"}));
  const Node& c = At(At(roots.items[0], "children").items[0], "children").items[0];
  EXPECT_EQ(std::ranges::count(Keys(c), "children"), 0);  // a leaf has no "children" member
  EXPECT_EQ(Keys(roots.items[0]).back(), "children");

  auto empty = Unique("tree-empty");
  InsertType(empty);
  EXPECT_EQ(Get("/api/deadline-rules/" + empty).body, "null\n");
  auto off = Unique("tree-off");
  InsertType(off, false);
  for (const auto& missing : {off, Unique("tree-none")}) {
    auto e = Get("/api/deadline-rules/" + missing);
    EXPECT_EQ(e.status, 404);
    EXPECT_EQ(e.body, ErrorBody("proceeding type not found"));
  }
}

TEST_F(Engine, CalculateRequestErrors) {
  auto code = Unique("calc-err");
  InsertType(code);
  auto off = Unique("calc-off");
  InsertType(off, false);
  const std::string kRequired = "proceeding_type and trigger_event_date are required";
  const std::string kFormat = "invalid trigger_event_date format, expected YYYY-MM-DD";
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"", 400, "invalid request body"},
      {"{\"proceeding_type\":7}", 400, "invalid request body"},
      {"{\"proceeding_type\":\"x\",}", 400, "invalid request body"},
      {"{\"selected_rule_ids\":\"x\"}", 400, "invalid request body"},
      {"null", 400, kRequired},
      {"{\"proceeding_type\":\"" + code + "\"}", 400, kRequired},
      {"{\"trigger_event_date\":\"2026-01-05\",\"selected_rule_ids\":[\"" +
           core::Uuid::NewV4().ToString() + "\"]}",
       400, kRequired},
      {"{\"proceeding_type\":\"" + code + "\",\"trigger_event_date\":\"2026-1-5\"}", 400, kFormat},
      {"{\"proceeding_type\":\"" + code + "\",\"trigger_event_date\":\"05-01-2026\"}", 400,
       kFormat},
      {"{\"proceeding_type\":\"" + code + "\",\"trigger_event_date\":\"2026-02-30\"}", 400,
       kFormat},
      {"{\"proceeding_type\":\"" + code + "\",\"trigger_event_date\":\"2026-01-05T00:00:00Z\"}",
       400, kFormat},
      {"{\"proceeding_type\":\"" + off + "\",\"trigger_event_date\":\"2026-01-05\"}", 400,
       "unknown proceeding type"},
      {"{\"proceeding_type\":\"nope-" + code + "\",\"trigger_event_date\":\"2026-01-05\"}", 400,
       "unknown proceeding type"},
      {"{\"proceeding_type\":\"x\",\"trigger_event_date\":\"2026-01-05\","
       "\"selected_rule_ids\":[\"not-a-uuid\"]}",
       500, "failed to fetch selected rules"},
  };
  for (const auto& c : cases) {
    auto r = Post("/api/deadlines/calculate", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, ErrorBody(c.message)) << c.body;
  }
}

TEST_F(Engine, CalculateTreeAndSelectedRules) {
  auto code = Unique("calc");
  int t = InsertType(code);
  auto root = InsertRule(
      {.type = t, .name = "Berufung", .value = 1, .sequence = 1, .code = std::string("BER")});
  // Counted from the trigger, not from the parent: 2 months from Fri 30.11.2018.
  InsertRule({.type = t, .parent = root, .name = "Begründung", .value = 2, .sequence = 2});
  InsertRule({.type = t,
              .name = "Dolmetscher",
              .value = 2,
              .unit = "weeks",
              .sequence = 3,
              .timing = std::string("before")});
  auto off = InsertRule({.type = t, .name = "aus", .sequence = 4, .active = false});

  auto r = Post("/api/deadlines/calculate",
                "{\"proceeding_type\":\"" + code + "\",\"trigger_event_date\":\"2018-11-30\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = r.Json();
  EXPECT_EQ(Text(At(body, "proceeding_type")), code);
  EXPECT_EQ(Text(At(body, "trigger_event_date")), "2018-11-30");
  const auto& d = At(body, "deadlines").items;
  ASSERT_EQ(d.size(), 3u) << r.body;
  EXPECT_EQ(Keys(d[0]), (std::vector<std::string>{"rule_code", "rule_id", "title", "due_date",
                                                  "original_due_date", "was_adjusted"}));
  EXPECT_EQ(Text(At(d[0], "rule_code")), "BER");
  EXPECT_EQ(Text(At(d[0], "rule_id")), root.ToString());
  EXPECT_EQ(Text(At(d[0], "due_date")), "2018-12-31");  // Sun 30.12. -> Mon
  EXPECT_EQ(Text(At(d[0], "original_due_date")), "2018-12-30");
  EXPECT_EQ(Text(At(d[0], "was_adjusted")), "true");
  EXPECT_EQ(Text(At(d[1], "title")), "Begründung");
  EXPECT_EQ(Text(At(d[1], "rule_code")), "");
  EXPECT_EQ(Text(At(d[1], "due_date")), "2019-01-30");  // Wed
  EXPECT_EQ(Text(At(d[1], "was_adjusted")), "false");
  EXPECT_EQ(Text(At(d[2], "original_due_date")), "2018-11-16");  // Fri, two weeks back
  EXPECT_EQ(Text(At(d[2], "due_date")), "2018-11-16");

  // Chosen rules: inactive and unknown ids are dropped, the type is not looked up.
  auto chosen = Post("/api/deadlines/calculate",
                     "{\"proceeding_type\":\"whatever\",\"trigger_event_date\":\"2026-01-31\","
                     "\"selected_rule_ids\":[\"" +
                         off.ToString() + "\",\"" + core::Uuid::NewV4().ToString() + "\",\"" +
                         root.ToString() + "\"]}");
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  auto chosen_body = chosen.Json();
  const auto& one = At(chosen_body, "deadlines").items;
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(Text(At(one[0], "original_due_date")), "2026-02-28");  // month-end clamp, a Sat
  EXPECT_EQ(Text(At(one[0], "due_date")), "2026-03-02");

  auto empty = Unique("calc-empty");
  InsertType(empty);
  auto none = Post("/api/deadlines/calculate",
                   "{\"proceeding_type\":\"" + empty + "\",\"trigger_event_date\":\"2026-01-05\"}");
  EXPECT_EQ(none.status, 200);
  EXPECT_NE(none.body.find("\"deadlines\":[]"), std::string::npos) << none.body;
}

// Court calendar rows in years no other test reads.
TEST_F(Engine, HolidayRowsOfTheDatabase) {
  auto& db = api_.db();
  auto holiday = [&](const std::string& day, const char* name, const char* type,
                     std::optional<std::string> state) {
    ASSERT_TRUE(db.Query("INSERT INTO holidays (date, name, country, state, holiday_type) "
                         "VALUES ($1, $2, 'DE', $3, $4) ON CONFLICT DO NOTHING",
                         day, name, state, type)
                    .has_value());
  };
  holiday("2091-03-15", "Gerichtsfeiertag", "public_holiday", std::nullopt);  // a Thursday
  holiday("2091-07-09", "Gerichtsferien", "vacation", std::nullopt);          // a Monday
  holiday("2091-10-03", "Einheit (Gericht)", "closure", std::nullopt);
  for (int i = 0; i < 40; ++i) {  // Mon 2.2.2093 to Fri 13.3.2093
    auto rows = db.Query("SELECT ($1::date + $2::int)::text", std::string("2093-02-02"), i);
    holiday(std::string(rows->Text(0, 0)), "Stillstand", "closure", std::nullopt);
  }
  int t = InsertType(Unique("hol"));
  auto day = InsertRule({.type = t, .name = "Tag", .value = 1, .unit = "days"});
  auto week = InsertRule({.type = t, .name = "Woche", .value = 1, .unit = "weeks"});

  struct Case {
    const char* trigger;
    core::Uuid rule;
    const char* due;
  } cases[] = {
      {"2091-03-14", day, "2091-03-16"},   // Thu row -> Fri
      {"2091-07-06", day, "2091-07-10"},   // Sat, Sun, vacation Mon -> Tue
      {"2091-10-02", day, "2091-10-04"},   // the row on 3 October
      {"2093-01-26", week, "2093-03-04"},  // 30 days into the run, still closed
  };
  for (const auto& c : cases) {
    auto r = Post("/api/deadlines/calculate",
                  std::string("{\"proceeding_type\":\"x\",\"trigger_event_date\":\"") + c.trigger +
                      "\",\"selected_rule_ids\":[\"" + c.rule.ToString() + "\"]}");
    ASSERT_EQ(r.status, 200) << r.body;
    auto body = r.Json();
    const auto& d = At(body, "deadlines").items;
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(Text(At(d[0], "due_date")), c.due) << c.trigger;
    EXPECT_EQ(Text(At(d[0], "was_adjusted")), "true") << c.trigger;
  }
}

// Rows serve the calendars they are filed for: a Bavarian row never moves a date of
// another Land, a row filed under a calendar code only that calendar (and, for a Land's
// code, its cities). Year 2094 is read by no other test.
TEST_F(Engine, HolidayRowsServeTheirOwnCalendars) {
  auto& db = api_.db();
  auto row = [&](const char* day, const char* name, std::optional<std::string> state,
                 std::optional<std::string> calendar) {
    ASSERT_TRUE(db.Query("INSERT INTO holidays (date, name, country, state, holiday_type, "
                         "calendar) VALUES ($1, $2, 'DE', $3, 'public_holiday', $4) "
                         "ON CONFLICT DO NOTHING",
                         std::string(day), std::string(name), state, calendar)
                    .has_value());
  };
  row("2094-03-16", "Landesfeiertag", std::string("BY"), std::nullopt);             // Tuesday
  row("2094-03-17", "Gerichtstag", std::nullopt, std::string("DE-BY"));             // Wed
  row("2094-03-18", "Stadtfeiertag", std::nullopt, std::string("DE-BY-MUENCHEN"));  // Thu
  int t = InsertType(Unique("scope"));
  auto day = InsertRule({.type = t, .name = "Tag", .value = 1, .unit = "days"});

  struct Case {
    const char* calendar;
    const char* due;
    const char* moved_over;
  } cases[] = {
      {"DE", "2094-03-16", ""},
      {"DE-NW", "2094-03-16", ""},
      {"UPC-LD-MUENCHEN", "2094-03-16", ""},  // national holidays only
      {"DE-BY", "2094-03-18", "Landesfeiertag,Gerichtstag"},
      {"DE-BY-AUGSBURG", "2094-03-18", "Landesfeiertag,Gerichtstag"},
      {"DE-BY-MUENCHEN", "2094-03-19", "Landesfeiertag,Gerichtstag,Stadtfeiertag"},
  };
  for (const auto& c : cases) {
    auto r = Post("/api/deadlines/calculate",
                  std::string("{\"proceeding_type\":\"x\",\"trigger_event_date\":\"2094-03-15\","
                              "\"calendar\":\"") +
                      c.calendar + "\",\"selected_rule_ids\":[\"" + day.ToString() + "\"]}");
    ASSERT_EQ(r.status, 200) << r.body;
    auto body = r.Json();
    EXPECT_EQ(Text(At(body, "calendar")), c.calendar);
    const auto& d = At(body, "deadlines").items;
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(Text(At(d[0], "due_date")), c.due) << c.calendar;
    std::vector<std::string> names;
    for (const auto& n : At(d[0], "moved_over").items) names.push_back(Text(n));
    EXPECT_EQ(fmt::format("{}", fmt::join(names, ",")), c.moved_over) << c.calendar;
  }
}

TEST_F(Engine, UnknownCalendarsAreRefused) {
  auto code = Unique("cal-err");
  int t = InsertType(code);
  InsertRule({.type = t, .name = "Frist"});
  const std::string dated =
      "{\"proceeding_type\":\"" + code + "\",\"trigger_event_date\":\"2026-01-05\",";
  struct Case {
    const char* method;
    std::string path, body;
  } cases[] = {
      {"POST", "/api/deadlines/calculate", dated + "\"calendar\":\"DE-XX\"}"},
      {"POST", "/api/deadlines/determine", dated + "\"calendar\":\"de\"}"},
      {"GET", "/api/proceeding-types/" + code + "/timeline?calendar=MARS", ""},
      {"POST", "/api/cases", R"({"case_number":"1","title":"t","calendar":"UPC-LD-PARIS"})"},
  };
  for (const auto& c : cases) {
    auto r = api_.Call(c.method, c.path, &user_, c.body);
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(r.body, ErrorBody("unknown calendar")) << c.path;
  }
  auto id = InsertCase(tenant_);
  auto put = api_.Call("PUT", "/api/cases/" + id.ToString(), &user_, R"({"calendar":"EU"})");
  EXPECT_EQ(put.status, 400);
  EXPECT_EQ(put.body, ErrorBody("unknown calendar"));
}

TEST_F(Engine, HolidayCalendarsAreListedByCode) {
  auto r = Get("/api/holiday-calendars");
  ASSERT_EQ(r.status, 200) << r.body;
  std::map<std::string, const Node*> by_code;
  auto list = r.Json();
  for (const auto& c : list.items) by_code[Text(At(c, "code"))] = &c;
  for (const char* code : {"DE",
                           "DE-BW",
                           "DE-BY",
                           "DE-BE",
                           "DE-BB",
                           "DE-HB",
                           "DE-HH",
                           "DE-HE",
                           "DE-MV",
                           "DE-NI",
                           "DE-NW",
                           "DE-RP",
                           "DE-SL",
                           "DE-SN",
                           "DE-ST",
                           "DE-SH",
                           "DE-TH",
                           "DE-BY-MUENCHEN",
                           "DE-BY-AUGSBURG",
                           "FR",
                           "IT",
                           "LU",
                           "UPC-LD-DUESSELDORF",
                           "UPC-LD-HAMBURG",
                           "UPC-LD-MANNHEIM",
                           "UPC-LD-MUENCHEN",
                           "UPC-CD-PARIS",
                           "UPC-CD-MUENCHEN",
                           "UPC-CD-MILANO",
                           "UPC-COA",
                           "EPO"}) {
    ASSERT_TRUE(by_code.contains(code)) << code;
    EXPECT_EQ(Keys(*by_code[code]),
              (std::vector<std::string>{"code", "name", "country", "region", "notes"}));
  }
  EXPECT_EQ(Text(At(*by_code["DE-BY-MUENCHEN"], "region")), "DE-BY");
  EXPECT_EQ(Text(At(*by_code["UPC-COA"], "country")), "LU");
  EXPECT_EQ(At(*by_code["EPO"], "country").kind, Node::Kind::kNull);
  EXPECT_NE(Text(At(*by_code["UPC-LD-MANNHEIM"], "notes")).find("national holidays only"),
            std::string::npos);
}

// A case carries its forum's calendar; dating given the case uses it unless the request
// names another, and another firm's case reads as unknown.
TEST_F(Engine, TheCaseCalendarDatesItsDeadlines) {
  auto created = api_.Call("POST", "/api/cases", &user_,
                           R"({"case_number":"7 U 1/25","title":"OLG München",)"
                           R"("calendar":"DE-BY-MUENCHEN"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = Text(At(created.Json(), "id"));
  auto read = Get("/api/cases/" + id);
  EXPECT_EQ(Text(At(read.Json(), "calendar")), "DE-BY-MUENCHEN");
  auto moved = api_.Call("PUT", "/api/cases/" + id, &user_, R"({"title":"OLG München, 7. ZS"})");
  EXPECT_EQ(Text(At(moved.Json(), "calendar")), "DE-BY-MUENCHEN");

  // Berufung against a judgment served Tuesday 15 July 2025: Friday 15 August 2025 is a
  // holiday in München only.
  auto determine = [&](const std::string& extra) {
    return Post(
        "/api/deadlines/determine",
        R"({"proceeding_type":"de_zpo_berufung","trigger_event_date":"2025-07-15")" + extra + "}");
  };
  struct Case {
    std::string extra;
    const char* calendar;
    const char* berufung;
  } cases[] = {
      {",\"case_id\":\"" + id + "\"", "DE-BY-MUENCHEN", "2025-08-18"},
      {",\"case_id\":\"" + id + "\",\"calendar\":\"DE-NW\"", "DE-NW", "2025-08-15"},
      {"", "DE", "2025-08-15"},
  };
  for (const auto& c : cases) {
    auto r = determine(c.extra);
    ASSERT_EQ(r.status, 200) << r.body;
    auto body = r.Json();
    EXPECT_EQ(Text(At(body, "calendar")), c.calendar);
    const Node& berufung = At(body, "timeline").items[0];
    EXPECT_EQ(Text(At(berufung, "date")), c.berufung) << c.calendar;
  }
  auto munich_answer = determine(",\"case_id\":\"" + id + "\"");
  auto munich = munich_answer.Json();
  const Node& berufung = At(munich, "timeline").items[0];
  EXPECT_EQ(Text(At(berufung, "moved_over")), "[\"Mariä Himmelfahrt\"]");

  auto calc = Post("/api/deadlines/calculate",
                   R"({"proceeding_type":"de_zpo_berufung","trigger_event_date":"2025-07-15",)"
                   R"("case_id":")" +
                       id + "\"}");
  ASSERT_EQ(calc.status, 200) << calc.body;
  EXPECT_EQ(Text(At(calc.Json(), "calendar")), "DE-BY-MUENCHEN");
  EXPECT_EQ(Text(At(At(calc.Json(), "deadlines").items[0], "due_date")), "2025-08-18");

  auto stranger = api_.NewUser("stranger");
  auto foreign = InsertCase(api_.NewTenant(stranger, "Andere"));
  for (const auto& unknown : {foreign, core::Uuid::NewV4()}) {
    auto r = determine(",\"case_id\":\"" + unknown.ToString() + "\"");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, ErrorBody("case not found"));
  }

  // The case moves to Düsseldorf: its dates follow.
  auto moved_court = api_.Call("PUT", "/api/cases/" + id, &user_, R"({"calendar":"DE-NW"})");
  EXPECT_EQ(Text(At(moved_court.Json(), "calendar")), "DE-NW");
  auto after_answer = determine(",\"case_id\":\"" + id + "\"");
  auto after = after_answer.Json();
  EXPECT_EQ(Text(At(At(after, "timeline").items[0], "date")), "2025-08-15");
}

// Steps that have happened keep their actual dates, and their children count from them.
TEST_F(Engine, AnchoredStepsKeepTheirActualDates) {
  auto code = Unique("anchor");
  int t = InsertType(code);
  auto defence = InsertRule({.type = t, .name = "Erwiderung", .value = 1, .sequence = 1});
  InsertRule(
      {.type = t, .parent = defence, .name = "Replik", .value = 2, .unit = "weeks", .sequence = 2});
  auto counter = InsertRule({.type = t,
                             .parent = defence,
                             .name = "Widerklage",
                             .value = 1,
                             .sequence = 3,
                             .spawn = true});
  const std::string base =
      "{\"proceeding_type\":\"" + code + "\",\"trigger_event_date\":\"2026-01-30\",";

  // Served on Tuesday 10 March 2026, not by the end of the period (2 March 2026).
  auto r = Post("/api/deadlines/determine", base + "\"anchors\":{\"" + defence.ToString() +
                                                "\":\"2026-03-10\",\"" + counter.ToString() +
                                                "\":\"2026-03-14\"}}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = r.Json();
  EXPECT_EQ(Text(At(body, "total_deadlines")), "3");
  const Node& root = At(body, "timeline").items[0];
  EXPECT_EQ(Text(At(root, "date")), "2026-03-10");
  EXPECT_EQ(Text(At(root, "original_date")), "2026-03-10");
  EXPECT_EQ(Text(At(root, "anchored")), "true");
  EXPECT_EQ(Text(At(root, "was_adjusted")), "false");
  const auto& kids = At(root, "children").items;
  EXPECT_EQ(Text(At(kids[0], "date")), "2026-03-24");
  EXPECT_EQ(At(kids[0], "anchored").kind, Node::Kind::kNull);
  // An anchored optional step has happened: dated without its condition, even on a Saturday.
  EXPECT_EQ(Text(At(kids[1], "date")), "2026-03-14");

  for (const auto& bad : {"\"" + defence.ToString() + "\":\"10.3.2026\"",
                          "\"" + defence.ToString() + "\":\"2026-02-30\""}) {
    auto e = Post("/api/deadlines/determine", base + "\"anchors\":{" + bad + "}}");
    EXPECT_EQ(e.status, 400);
    EXPECT_TRUE(e.body.starts_with("{\"error\":\"invalid anchor for rule " + defence.ToString()))
        << e.body;
  }
  auto typed = Post("/api/deadlines/determine", base + "\"anchors\":{\"a\":1}}");
  EXPECT_EQ(typed.body, ErrorBody("invalid request body"));
}

TEST_F(Engine, TimelineReachesFromActiveRoots) {
  auto code = Unique("tl");
  int t = InsertType(code);
  int other = InsertType(Unique("tl-other"));
  auto klage = InsertRule({.type = t, .name = "Klage", .value = 0, .sequence = 1});
  auto erw = InsertRule({.type = t,
                         .parent = klage,
                         .name = "Erwiderung",
                         .value = 3,
                         .sequence = 3,
                         .rule_code = std::string("R. 23")});
  // A child of another type is reached through its parent.
  InsertRule({.type = other, .parent = erw, .name = "Replik", .value = 2, .sequence = 2});
  auto hidden = InsertRule({.type = t, .parent = klage, .name = "aus", .active = false});
  InsertRule({.type = t, .parent = hidden, .name = "unter aus", .sequence = 4});
  auto p = InsertRule({.type = t, .name = "P", .sequence = 5});
  auto q = InsertRule({.type = t, .parent = p, .name = "Q", .sequence = 6});
  SetParent(p, q);

  auto r = Get("/api/proceeding-types/" + code + "/timeline");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = r.Json();
  EXPECT_EQ(Keys(body), (std::vector<std::string>{"proceeding_type", "calendar", "timeline"}));
  EXPECT_EQ(Text(At(body, "calendar")), "DE");
  EXPECT_EQ(Text(At(At(body, "proceeding_type"), "code")), code);
  EXPECT_EQ(Text(At(At(body, "proceeding_type"), "id")), std::to_string(t));
  EXPECT_EQ(Shape(At(body, "timeline")),
            (std::vector<std::string>{"Klage/0", "Erwiderung/1", "Replik/2"}));
  const Node& e = At(At(body, "timeline").items[0], "children").items[0];
  EXPECT_EQ(Text(At(e, "rule_code")), "R. 23");
  EXPECT_EQ(At(e, "date").kind, Node::Kind::kNull);
  EXPECT_EQ(At(e, "timing").kind, Node::Kind::kNull);

  auto empty = Unique("tl-empty");
  InsertType(empty);
  auto none = Get("/api/proceeding-types/" + empty + "/timeline");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(Text(At(none.Json(), "timeline")), "null");
  auto off = Unique("tl-off");
  InsertType(off, false);
  for (const auto& missing : {off, Unique("tl-none")}) {
    auto m = Get("/api/proceeding-types/" + missing + "/timeline");
    EXPECT_EQ(m.status, 404);
    EXPECT_EQ(m.body, ErrorBody("proceeding type not found"));
  }
}

TEST_F(Engine, DetermineErrors) {
  auto code = Unique("det-err");
  InsertType(code);
  const std::string kRequired = "proceeding_type and trigger_event_date are required";
  struct Case {
    std::string body;
    std::string prefix;  // of the error text
  } cases[] = {
      {"", "invalid request body"},
      {"{\"proceeding_type\":\"" + code + "\",\"conditions\":{\"a\":1}}", "invalid request body"},
      {"{\"proceeding_type\":\"" + code + "\",\"conditions\":[]}", "invalid request body"},
      {"{\"proceeding_type\":\"" + code + "\"}", kRequired},
      {"{\"trigger_event_date\":\"2026-01-05\"}", kRequired},
      // The type is looked up before the date is read.
      {"{\"proceeding_type\":\"nope-" + code + "\",\"trigger_event_date\":\"5.1.2026\"}",
       "loading timeline: resolving proceeding type \\\"nope-" + code + "\\\": "},
      {"{\"proceeding_type\":\"" + code + "\",\"trigger_event_date\":\"5.1.2026\"}",
       "invalid trigger_event_date: "},
  };
  for (const auto& c : cases) {
    auto r = Post("/api/deadlines/determine", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_TRUE(r.body.starts_with("{\"error\":\"" + c.prefix)) << c.body << " -> " << r.body;
  }
  // A user of another firm naming this one gets the refusal of a non-member, not the dates.
  auto stranger = api_.NewUser("det-stranger");
  api_.NewTenant(stranger, "Elsewhere");
  auto denied =
      api_.Call("POST", "/api/deadlines/determine", &stranger,
                "{\"proceeding_type\":\"" + code + "\",\"trigger_event_date\":\"2026-01-05\"}",
                {{"X-Tenant-ID", tenant_.ToString()}});
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, ErrorBody("no access to tenant"));
}

TEST_F(Engine, DetermineDatesTheTree) {
  auto code = Unique("det");
  int t = InsertType(code);
  auto klage =
      InsertRule({.type = t, .name = "Zustellung", .value = 1, .unit = "days", .sequence = 1});
  InsertRule(
      {.type = t, .parent = klage, .name = "Anzeige", .value = 2, .unit = "days", .sequence = 2});
  auto spawn = InsertRule(
      {.type = t, .parent = klage, .name = "Widerklage", .value = 1, .sequence = 3, .spawn = true});
  InsertRule({.type = t, .parent = spawn, .name = "Erwiderung", .value = 1, .sequence = 4});
  InsertRule({.type = t,
              .name = "Verhandlung",
              .value = 2,
              .unit = "weeks",
              .sequence = 5,
              .timing = std::string("before"),
              .condition = spawn,
              .alt_value = 3});

  // Friday 2 January 2026: one day is Saturday, moved to Monday 5 January.
  auto base = "{\"proceeding_type\":\"" + code + "\",\"trigger_event_date\":\"2026-01-02\"";
  auto r = Post("/api/deadlines/determine", base + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = r.Json();
  EXPECT_EQ(Keys(body), (std::vector<std::string>{"proceeding_type", "proceeding_name",
                                                  "proceeding_color", "trigger_event_date",
                                                  "calendar", "timeline", "total_deadlines"}));
  EXPECT_EQ(Text(At(body, "proceeding_color")), "#336699");
  EXPECT_EQ(Text(At(body, "total_deadlines")), "3");
  const auto& roots = At(body, "timeline").items;
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(Text(At(roots[0], "date")), "2026-01-05");
  EXPECT_EQ(Text(At(roots[0], "original_date")), "2026-01-03");
  const auto& kids = At(roots[0], "children").items;
  EXPECT_EQ(Text(At(kids[0], "date")), "2026-01-07");  // two days from Monday
  EXPECT_EQ(At(kids[1], "date").kind, Node::Kind::kNull);
  EXPECT_EQ(Text(At(roots[1], "timing")), "before");
  EXPECT_EQ(Text(At(roots[1], "date")), "2025-12-19");  // two weeks back, a Friday

  auto upper = spawn.ToString();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  auto upper_answer =
      Post("/api/deadlines/determine", base + ",\"conditions\":{\"" + upper + "\":true}}");
  EXPECT_EQ(Text(At(upper_answer.Json(), "total_deadlines")), "3");
  auto with = Post("/api/deadlines/determine",
                   base + ",\"conditions\":{\"" + spawn.ToString() + "\":true}}");
  ASSERT_EQ(with.status, 200) << with.body;
  auto wb = with.Json();
  EXPECT_EQ(Text(At(wb, "total_deadlines")), "5");
  const auto& w = At(wb, "timeline").items;
  const Node& counter = At(w[0], "children").items[1];
  EXPECT_EQ(Text(At(counter, "date")), "2026-02-05");
  EXPECT_EQ(Text(At(At(counter, "children").items[0], "date")), "2026-03-05");
  EXPECT_EQ(Text(At(w[1], "date")), "2025-12-12");  // the alternative: three weeks back
  EXPECT_EQ(Text(At(w[1], "duration_value")), "2");
}

// A chain of n active rules of one type, each the only child of the one before, named
// "K1" (the root) to "Kn"; one statement, so that a deep chain costs one round trip.
void InsertChain(int type, int n) {
  auto rows = Api::Get().db().Query(
      "WITH ids AS MATERIALIZED (SELECT i, gen_random_uuid() AS id FROM generate_series(1, $2) i) "
      "INSERT INTO deadline_rules (id, proceeding_type_id, parent_id, name, is_mandatory, "
      "duration_value, duration_unit, sequence_order, is_spawn) "
      "SELECT c.id, $1, p.id, 'K' || c.i, true, 1, 'days', c.i, false "
      "FROM ids c LEFT JOIN ids p ON p.i = c.i - 1",
      type, n);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
}

// The deepest bracket nesting of a JSON text and the "K<i>" values of members named key in the
// order they come, read without a parser: the reader of the tests refuses depths like these.
struct Outline {
  int depth = 0;
  bool balanced = false;
  std::vector<std::string> names;
};
Outline Scan(std::string_view body, std::string_view key = "name") {
  const std::string member = "\"" + std::string(key) + "\":";
  Outline out;
  int depth = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '"') {
      std::size_t end = i + 1;
      while (end < body.size() && body[end] != '"') end += body[end] == '\\' ? 2 : 1;
      auto text = body.substr(i + 1, end - i - 1);
      if (i >= member.size() && body.substr(i - member.size(), member.size()) == member &&
          text.starts_with('K')) {
        out.names.emplace_back(text);
      }
      i = end;
    } else if (c == '{' || c == '[') {
      out.depth = std::max(out.depth, ++depth);
    } else if (c == '}' || c == ']') {
      if (--depth < 0) return out;
    }
  }
  out.balanced = depth == 0;
  return out;
}

// The names of a chain in order; the first misplaced one is reported, not the whole list.
void ExpectChain(const Outline& o, int n, int depth, const std::string& what) {
  EXPECT_TRUE(o.balanced) << what;
  EXPECT_EQ(o.depth, depth) << what;
  ASSERT_EQ(o.names.size(), static_cast<std::size_t>(n)) << what;
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(o.names[i], "K" + std::to_string(i + 1)) << what;
  }
}

// Every route that reads a rule tree takes a chain far deeper than a thread's stack would
// allow in recursion: building, dating, writing and freeing the tree all work from the heap.
TEST_F(Engine, DeepChainOfRules) {
  constexpr int kDepth = 100000;
  auto code = Unique("chain");
  int t = InsertType(code);
  InsertChain(t, kDepth);
  // However the test ends, the chain is switched off, so that no later list of active rules
  // reads it (deleting would check every rule's references one by one).
  struct Retire {
    int type;
    ~Retire() {
      auto done = Api::Get().db().Query(
          "UPDATE deadline_rules SET is_active = false WHERE proceeding_type_id = $1", type);
      EXPECT_TRUE(done.has_value()) << done.error().message();
    }
  } retire{t};
  const std::string determine =
      "{\"proceeding_type\":\"" + code + "\",\"trigger_event_date\":\"2026-01-02\"}";

  auto tree = Get("/api/deadline-rules/" + code);
  ASSERT_EQ(tree.status, 200) << tree.body.substr(0, 200);
  // The list, then an object and a children list per level; the last rule has no list.
  ExpectChain(Scan(tree.body), kDepth, 2 * kDepth, "rule tree");
  EXPECT_TRUE(tree.body.ends_with("}]\n")) << tree.body.substr(tree.body.size() - 50);

  auto timeline = Get("/api/proceeding-types/" + code + "/timeline");
  ASSERT_EQ(timeline.status, 200) << timeline.body.substr(0, 200);
  ExpectChain(Scan(timeline.body), kDepth, 2 * kDepth + 1, "timeline");

  auto dated = Post("/api/deadlines/determine", determine);
  ASSERT_EQ(dated.status, 200) << dated.body.substr(0, 200);
  ExpectChain(Scan(dated.body), kDepth, 2 * kDepth + 1, "determine");
  EXPECT_NE(dated.body.find("\"total_deadlines\":" + std::to_string(kDepth)), std::string::npos);
  // Each step counts from the date of the one above, so the last date lies centuries ahead.
  auto last = dated.body.rfind("\"date\":\"");
  ASSERT_NE(last, std::string::npos);
  EXPECT_GT(dated.body.substr(last + 8, 4), "2300") << dated.body.substr(last, 30);

  auto flat = Post("/api/deadlines/calculate", determine);
  ASSERT_EQ(flat.status, 200) << flat.body.substr(0, 200);
  ExpectChain(Scan(flat.body, "title"), kDepth, 3, "calculate");

  // The server is still there for the next request.
  EXPECT_EQ(Get("/api/proceeding-types").status, 200);
}

// Rows of one case's deadlines, oldest first.
std::vector<std::vector<std::string>> DeadlineRows(const core::Uuid& case_id) {
  auto rows = Api::Get().db().Query(
      "SELECT title, due_date::text, source, status, COALESCE(rule_id::text, ''), "
      "COALESCE(notes, '<null>'), COALESCE(original_due_date::text, '<null>') "
      "FROM deadlines WHERE case_id = $1 ORDER BY created_at, title",
      case_id);
  std::vector<std::vector<std::string>> out;
  if (!rows) return out;
  for (int i = 0; i < rows->size(); ++i) {
    std::vector<std::string> row;
    for (int c = 0; c < rows->columns(); ++c) row.emplace_back(rows->Text(i, c));
    out.push_back(row);
  }
  return out;
}

class Batch : public Engine {
 protected:
  std::string Path(const core::Uuid& case_id) {
    return "/api/cases/" + case_id.ToString() + "/deadlines/batch";
  }
  core::Uuid case_ = InsertCase(tenant_);
};

TEST_F(Batch, RequestErrors) {
  struct Case {
    std::string path, body;
    int status;
    std::string message;
  } cases[] = {
      {"/api/cases/abc/deadlines/batch", "{}", 400, "invalid case ID"},
      {Path(case_), "", 400, "invalid request body"},
      {Path(case_), "{\"deadlines\":{}}", 400, "invalid request body"},
      {Path(case_),
       "{\"deadlines\":[{\"title\":\"a\",\"due_date\":\"2026-01-05\",\"rule_id\":\"x\"}]}", 400,
       "invalid request body"},
      {Path(case_), "{}", 400, "at least one deadline is required"},
      {Path(case_), "{\"deadlines\":[]}", 400, "at least one deadline is required"},
      {Path(case_), "{\"deadlines\":null}", 400, "at least one deadline is required"},
  };
  for (const auto& c : cases) {
    auto r = Post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, ErrorBody(c.message)) << c.body;
  }
  // Items without title or due date are skipped without storing anything.
  auto skipped = Post(Path(case_), R"({"deadlines":[{"title":"","due_date":"2026-01-05"},)"
                                   R"({"title":"x"}]})");
  EXPECT_EQ(skipped.status, 201);
  EXPECT_EQ(skipped.body, "{\"created\":0}\n");

  auto secretary = api_.NewUser("secretary");
  ASSERT_TRUE(Join(secretary, tenant_, "secretary"));
  auto denied = api_.Call("POST", Path(case_), &secretary,
                          R"({"deadlines":[{"title":"a","due_date":"2026-01-05"}]})");
  EXPECT_EQ(denied.status, 403);
  EXPECT_TRUE(DeadlineRows(case_).empty());
}

TEST_F(Batch, StoresItemsAndSkipsIncompleteOnes) {
  int t = InsertType(Unique("batch"));
  auto rule = InsertRule({.type = t, .name = "Erwiderung"});
  auto r = Post(Path(case_),
                "{\"deadlines\":["
                "{\"title\":\"Erwiderung\",\"due_date\":\"2026-03-02\","
                "\"original_due_date\":\"2026-02-28\",\"rule_id\":\"" +
                    rule.ToString() +
                    "\",\"rule_code\":\"R. 23\",\"notes\":\"n\"},"
                    "{\"due_date\":\"2026-03-09\"},"
                    "{\"title\":\"Replik\",\"due_date\":\"2026-05-04\"}]}");
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.body, "{\"created\":2}\n");
  EXPECT_EQ(
      DeadlineRows(case_),
      (std::vector<std::vector<std::string>>{
          {"Erwiderung", "2026-03-02", "determined", "pending", rule.ToString(), "n", "2026-02-28"},
          {"Replik", "2026-05-04", "determined", "pending", "", "<null>", "<null>"}}));
}

TEST_F(Batch, AFailingItemStoresNothing) {
  int t = InsertType(Unique("all-or-none"));
  auto rule = InsertRule({.type = t, .name = "Erwiderung"});
  auto item = [](std::string title, std::string date, std::string rule_id = "") {
    std::string out = R"({"title":")" + title + R"(","due_date":")" + date + "\"";
    if (!rule_id.empty()) out += R"(,"rule_id":")" + rule_id + "\"";
    return out + "}";
  };
  const std::string first = item("eins", "2026-03-02", rule.ToString());
  const std::string last = item("drei", "2026-03-04");
  // The second item fails; the first was written in the same transaction.
  struct Case {
    std::string name, second;
    int status;
    std::string message;
  } cases[] = {
      {"unknown rule", item("zwei", "2026-03-03", core::Uuid::NewV4().ToString()), 400,
       "rule not found"},
      {"not a date", item("zwei", "2026-13-45"), 400, "invalid due_date (use YYYY-MM-DD)"},
  };
  for (const auto& c : cases) {
    auto r = Post(Path(case_), "{\"deadlines\":[" + first + "," + c.second + "," + last + "]}");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, ErrorBody(c.message)) << c.name;
    EXPECT_TRUE(DeadlineRows(case_).empty()) << c.name;
  }
  EXPECT_EQ(CountAudit(tenant_, "deadline"), 0);

  // The same items without the bad one are stored together.
  auto ok = Post(Path(case_), "{\"deadlines\":[" + first + "," + last + "]}");
  EXPECT_EQ(ok.status, 201) << ok.body;
  EXPECT_EQ(ok.body, "{\"created\":2}\n");
  EXPECT_EQ(DeadlineRows(case_).size(), 2u);
}

TEST_F(Batch, AnotherTenantsCaseReadsAsUnknown) {
  auto stranger = api_.NewUser("stranger");
  auto foreign_case = InsertCase(api_.NewTenant(stranger, "Andere"));
  const std::string body = R"({"deadlines":[{"title":"a","due_date":"2026-03-02"}]})";
  auto foreign = Post(Path(foreign_case), body);
  auto unknown = Post(Path(core::Uuid::NewV4()), body);
  EXPECT_EQ(foreign.status, unknown.status);
  EXPECT_EQ(foreign.body, unknown.body);
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(foreign.body, ErrorBody("case not found"));
  EXPECT_TRUE(DeadlineRows(foreign_case).empty());
}

}  // namespace
