// Deadlines of a tenant's cases over real HTTP: shapes, errors, audit entries and isolation.
#include <gtest/gtest.h>

#include "handlers/deadline_handlers.hpp"
#include "handlers/module.hpp"
#include "http/http.hpp"
#include "support/api.hpp"

namespace {

using core::json::Node;
using testsupport::Api;
using testsupport::At;
using testsupport::ErrorBody;
using testsupport::InsertCase;
using testsupport::Join;
using testsupport::Keys;
using testsupport::Repeat;
using testsupport::Response;
using testsupport::Text;
using testsupport::User;

// A tenant with its owner and one case.
struct Firm : testsupport::Firm {
  core::Uuid case_id;
};

Firm NewFirm(std::string_view name) {
  auto f = testsupport::NewFirm(name);
  return {f, InsertCase(f.tenant)};
}

std::string CasePath(const core::Uuid& case_id) {
  return "/api/cases/" + case_id.ToString() + "/deadlines";
}
std::string DeadlinePath(std::string_view id) { return "/api/deadlines/" + std::string(id); }

// Creates a deadline through the API and returns its id.
std::string Create(const Firm& f, std::string_view body) {
  auto r = Api::Get().Call("POST", CasePath(f.case_id), &f.owner, body);
  EXPECT_EQ(r.status, 201) << r.body;
  return Text(At(r.Json(), "id"));
}

// Every deadline row of a tenant as JSON, to show that nothing changed.
std::string Rows(const core::Uuid& tenant) {
  auto rows = Api::Get().db().Query(
      "SELECT coalesce(string_agg(to_jsonb(d)::text, '\n' ORDER BY id), '') FROM deadlines d "
      "WHERE tenant_id = $1",
      tenant);
  return std::string(rows->Text(0, 0));
}

struct Audit {
  std::string action, entity_id, old_values, new_values, user_id;
  friend bool operator==(const Audit&, const Audit&) = default;
};
// The deadline audit rows of a tenant without the request's address and agent, oldest first.
std::vector<Audit> Audits(const core::Uuid& tenant) {
  std::vector<Audit> out;
  for (auto& a : testsupport::Audits(tenant, "deadline")) {
    out.push_back({a.action, a.entity_id, a.old_values, a.new_values, a.user_id});
  }
  return out;
}

TEST(Deadlines, CreateStoresTheRouteCaseAndAnswersTheRecord) {
  auto& api = Api::Get();
  auto f = NewFirm("create");
  auto other_case = InsertCase(f.tenant);
  auto r = api.Call("POST", CasePath(f.case_id), &f.owner,
                    R"({"case_id":")" + other_case.ToString() +
                        R"(","title":"Klageerwiderung <frist>","description":"Schriftsatz",)"
                        R"("due_date":"2025-03-30","warning_date":"2025-03-23","notes":"",)"
                        R"("unknown":1})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto d = r.Json();
  // Null optional members are left out; the empty notes text is written. The given warning
  // date is the user's own, and being past already it is flagged.
  EXPECT_EQ(Keys(d), (std::vector<std::string>{
                         "id", "tenant_id", "case_id", "title", "description", "due_date",
                         "warning_date", "source", "status", "notes", "created_at", "updated_at",
                         "warning_date_manual", "entered_by", "pre_deadline_passed"}));
  EXPECT_EQ(Text(At(d, "entered_by")), f.owner.id.ToString());
  EXPECT_EQ(Text(At(d, "tenant_id")), f.tenant.ToString());
  EXPECT_EQ(Text(At(d, "case_id")), f.case_id.ToString());
  EXPECT_EQ(Text(At(d, "title")), "Klageerwiderung <frist>");
  EXPECT_NE(r.body.find("\\u003cfrist\\u003e"), std::string::npos) << r.body;
  EXPECT_EQ(Text(At(d, "due_date")), "2025-03-30");
  EXPECT_EQ(Text(At(d, "warning_date")), "2025-03-23");
  EXPECT_EQ(Text(At(d, "source")), "manual");
  EXPECT_EQ(Text(At(d, "status")), "pending");
  EXPECT_EQ(Text(At(d, "created_at")), Text(At(d, "updated_at")));
  auto id = Text(At(d, "id"));
  EXPECT_EQ(core::ParseUUID(id)->bytes()[6] >> 4, 4);

  auto stored = api.db().Query("SELECT case_id::text, notes FROM deadlines WHERE id = $1", id);
  ASSERT_EQ(stored->size(), 1);
  EXPECT_EQ(stored->Text(0, 0), f.case_id.ToString());
  EXPECT_FALSE(stored->IsNull(0, 1));

  auto audits = Audits(f.tenant);
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].action, "create");
  EXPECT_EQ(audits[0].entity_id, id);
  EXPECT_EQ(audits[0].old_values, "");
  EXPECT_EQ(audits[0].user_id, f.owner.id.ToString());
  EXPECT_NE(audits[0].new_values.find("\"due_date\": \"2025-03-30\""), std::string::npos)
      << audits[0].new_values;

  struct SourceCase {
    std::string member, stored;
  } sources[] = {{"", "manual"},
                 {R"(,"source":"")", "manual"},
                 {R"(,"source":null)", "manual"},
                 {R"(,"source":"determined")", "determined"},
                 {R"(,"source":"Fax & Post")", "Fax & Post"}};
  for (const auto& s : sources) {
    auto c = api.Call("POST", CasePath(f.case_id), &f.owner,
                      R"({"title":"T","due_date":"2025-01-02")" + s.member + "}");
    ASSERT_EQ(c.status, 201) << s.member << c.body;
    EXPECT_EQ(Text(At(c.Json(), "source")), s.stored) << s.member;
  }
}

TEST(Deadlines, CreateErrorsStoreNothing) {
  auto& api = Api::Get();
  auto f = NewFirm("create-errors");
  const std::string ae = "\xc3\xa4";  // two bytes, one character
  struct Case {
    std::string name, path, body;
    int status;
    std::string message;  // empty for a success
  } cases[] = {
      {"bad case id", "/api/cases/not-a-uuid/deadlines", R"({"title":"T","due_date":"2025-01-01"})",
       400, "invalid case ID"},
      {"35 characters", "/api/cases/" + f.case_id.ToString().substr(1) + "/deadlines",
       R"({"title":"T","due_date":"2025-01-01"})", 400, "invalid case ID"},
      {"empty body", CasePath(f.case_id), "", 400, "invalid request body"},
      {"trailing comma", CasePath(f.case_id), R"({"title":"T",})", 400, "invalid request body"},
      {"title a number", CasePath(f.case_id), R"({"title":7,"due_date":"2025-01-01"})", 400,
       "invalid request body"},
      {"body case_id malformed", CasePath(f.case_id),
       R"({"case_id":"nope","title":"T","due_date":"2025-01-01"})", 400, "invalid request body"},
      {"null body", CasePath(f.case_id), "null", 400, "title and due_date are required"},
      {"no due date", CasePath(f.case_id), R"({"title":"T"})", 400,
       "title and due_date are required"},
      {"empty title", CasePath(f.case_id), R"({"title":"","due_date":"2025-01-01"})", 400,
       "title and due_date are required"},
      {"501 characters", CasePath(f.case_id),
       R"({"title":")" + Repeat(ae, 501) + R"(","due_date":"2025-01-01"})", 400,
       "title exceeds maximum length"},
      {"not a date", CasePath(f.case_id), R"({"title":"T","due_date":"2025-02-30"})", 400,
       "invalid due_date (use YYYY-MM-DD)"},
      {"not ISO", CasePath(f.case_id), R"({"title":"T","due_date":"15.01.2027"})", 400,
       "invalid due_date (use YYYY-MM-DD)"},
      {"infinity", CasePath(f.case_id), R"({"title":"T","due_date":"infinity"})", 400,
       "invalid due_date (use YYYY-MM-DD)"},
      {"bad warning date", CasePath(f.case_id),
       R"({"title":"T","due_date":"2025-01-01","warning_date":"2026-3-5"})", 400,
       "invalid warning_date (use YYYY-MM-DD)"},
      {"unknown case", CasePath(core::Uuid::NewV4()), R"({"title":"T","due_date":"2025-01-01"})",
       400, "case not found"},
      {"unknown rule", CasePath(f.case_id),
       R"({"title":"T","due_date":"2025-01-01","rule_id":")" + core::Uuid::NewV4().ToString() +
           "\"}",
       400, "rule not found"},
      {"500 characters", CasePath(f.case_id),
       R"({"title":")" + Repeat(ae, 500) + R"(","due_date":"2025-01-01"})", 201, ""},
  };
  for (const auto& c : cases) {
    auto r = api.Call("POST", c.path, &f.owner, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(r.body, ErrorBody(c.message)) << c.name;
    } else {
      EXPECT_EQ(Text(At(r.Json(), "title")), Repeat(ae, 500)) << c.name;
    }
  }
  // Only the one success left a row and an audit entry.
  auto count = api.db().Query("SELECT count(*) FROM deadlines WHERE tenant_id = $1", f.tenant);
  EXPECT_EQ(count->Text(0, 0), "1");
  EXPECT_EQ(Audits(f.tenant).size(), 1u);
}

TEST(Deadlines, GetAndListsOrderedByDueDate) {
  auto& api = Api::Get();
  auto f = NewFirm("lists");
  for (const auto& path : {std::string("/api/deadlines"), CasePath(f.case_id)}) {
    auto empty = api.Call("GET", path, &f.owner);
    EXPECT_EQ(empty.status, 200) << path;
    EXPECT_EQ(empty.body, "null\n") << path;
  }
  auto second_case = InsertCase(f.tenant);
  auto late = Create(f, R"({"title":"late","due_date":"2025-12-01"})");
  auto early = Create(f, R"({"title":"early","due_date":"2025-01-15"})");
  Firm second{f.owner, f.tenant, second_case};
  auto middle = Create(second, R"({"title":"middle","due_date":"2025-06-30"})");

  auto ids = [](const Response& r) {
    std::vector<std::string> out;
    for (const auto& d : r.Json().items) out.push_back(Text(At(d, "id")));
    return out;
  };
  auto all = api.Call("GET", "/api/deadlines", &f.owner);
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(ids(all), (std::vector<std::string>{early, middle, late}));
  auto of_case = api.Call("GET", CasePath(f.case_id), &f.owner);
  ASSERT_EQ(of_case.status, 200);
  EXPECT_EQ(ids(of_case), (std::vector<std::string>{early, late}));
  EXPECT_EQ(api.Call("GET", CasePath(core::Uuid::NewV4()), &f.owner).body, "null\n");

  auto one = api.Call("GET", DeadlinePath(middle), &f.owner);
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(Text(At(one.Json(), "title")), "middle");
  EXPECT_EQ(Text(At(one.Json(), "due_date")), "2025-06-30");
  // The list carries the same record as the single read.
  EXPECT_EQ(std::string(all.Json().items[1].raw), std::string(one.Json().raw));

  struct Case {
    std::string path;
    int status;
    std::string message;
  } errors[] = {
      {"/api/deadlines/not-a-uuid", 400, "invalid deadline ID"},
      {DeadlinePath(core::Uuid::NewV4().ToString()), 404, "deadline not found"},
      {"/api/cases/not-a-uuid/deadlines", 400, "invalid case ID"},
  };
  for (const auto& e : errors) {
    auto r = api.Call("GET", e.path, &f.owner);
    EXPECT_EQ(r.status, e.status) << e.path;
    EXPECT_EQ(r.body, ErrorBody(e.message)) << e.path;
  }
}

TEST(Deadlines, UpdateSetsGivenMembersOnly) {
  auto& api = Api::Get();
  auto f = NewFirm("update");
  auto created = api.Call("POST", CasePath(f.case_id), &f.owner,
                          R"({"title":"T","description":"D","due_date":"2025-03-30"})");
  ASSERT_EQ(created.status, 201);
  auto id = Text(At(created.Json(), "id"));
  auto before = created.Json();

  // An empty update still runs: only updated_at moves, and the change is audited.
  auto same = api.Call("PUT", DeadlinePath(id), &f.owner, "{}");
  ASSERT_EQ(same.status, 200) << same.body;
  auto after = same.Json();
  ASSERT_EQ(Keys(after), Keys(before));
  for (const auto& [k, v] : before.members) {
    if (k == "updated_at") {
      EXPECT_NE(Text(At(after, k)), Text(v));
    } else {
      EXPECT_EQ(Text(At(after, k)), Text(v)) << k;
    }
  }
  auto audits = Audits(f.tenant);
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[1].action, "update");
  EXPECT_EQ(audits[1].entity_id, id);
  EXPECT_NE(audits[1].old_values.find(Text(At(before, "updated_at"))), std::string::npos)
      << audits[1].old_values;
  EXPECT_NE(audits[1].new_values.find(Text(At(after, "updated_at"))), std::string::npos)
      << audits[1].new_values;

  auto changed = api.Call("PUT", DeadlinePath(id), &f.owner,
                          R"({"status":"struck","description":null,"notes":"",)"
                          R"("due_date":"2025-04-01","title":")" +
                              Repeat("x", 600) + R"("})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  auto c = changed.Json();
  EXPECT_EQ(Text(At(c, "status")), "struck");
  EXPECT_EQ(Text(At(c, "struck_by")), f.owner.id.ToString());
  EXPECT_EQ(Text(At(c, "description")), "D");
  EXPECT_EQ(Text(At(c, "notes")), "");
  EXPECT_EQ(Text(At(c, "due_date")), "2025-04-01");
  EXPECT_EQ(Text(At(c, "title")).size(), 600u);
  auto row = api.db().Query("SELECT status, due_date::text FROM deadlines WHERE id = $1", id);
  EXPECT_EQ(row->Text(0, 0), "struck");
  EXPECT_EQ(row->Text(0, 1), "2025-04-01");
  EXPECT_EQ(Audits(f.tenant).size(), 3u);

  const auto rows = Rows(f.tenant);
  struct Case {
    std::string name, path, body;
    int status;
    std::string message;
  } errors[] = {
      {"bad id", "/api/deadlines/not-a-uuid", "{}", 400, "invalid deadline ID"},
      {"empty body", DeadlinePath(id), "", 400, "invalid request body"},
      {"wrong type", DeadlinePath(id), R"({"status":1})", 400, "invalid request body"},
      {"status outside the set", DeadlinePath(id), R"({"status":"overdue"})", 400,
       "status must be pending, completed or struck"},
      {"malformed rule", DeadlinePath(id), R"({"rule_id":"x"})", 400, "invalid request body"},
      {"unknown id", DeadlinePath(core::Uuid::NewV4().ToString()), "{}", 404, "deadline not found"},
      {"not a date", DeadlinePath(id), R"({"due_date":"2027-01-32"})", 400,
       "invalid due_date (use YYYY-MM-DD)"},
      {"unknown rule", DeadlinePath(id), R"({"rule_id":")" + core::Uuid::NewV4().ToString() + "\"}",
       400, "rule not found"},
  };
  for (const auto& e : errors) {
    auto r = api.Call("PUT", e.path, &f.owner, e.body);
    EXPECT_EQ(r.status, e.status) << e.name;
    EXPECT_EQ(r.body, ErrorBody(e.message)) << e.name;
  }
  EXPECT_EQ(Rows(f.tenant), rows);
  EXPECT_EQ(Audits(f.tenant).size(), 3u);
}

TEST(Deadlines, CompleteTwiceKeepsTheFirstCompletion) {
  auto& api = Api::Get();
  auto f = NewFirm("complete");
  auto id = Create(f, R"({"title":"T","due_date":"2025-03-30"})");

  auto first = api.Call("PATCH", DeadlinePath(id) + "/complete", &f.owner);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(Text(At(first.Json(), "status")), "completed");
  auto first_at = Text(At(first.Json(), "completed_at"));
  EXPECT_FALSE(first_at.empty());
  EXPECT_EQ(Text(At(first.Json(), "completed_by")), f.owner.id.ToString());
  auto second = api.Call("PATCH", DeadlinePath(id) + "/complete", &f.owner);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, ErrorBody("deadline already completed"));
  auto kept = api.Call("GET", DeadlinePath(id), &f.owner);
  EXPECT_EQ(Text(At(kept.Json(), "completed_at")), first_at);

  auto audits = Audits(f.tenant);
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[1], (Audit{"update", id, R"({"status": "pending"})",
                              R"({"status": "completed"})", f.owner.id.ToString()}));

  // Back to pending by update: completed_at stays.
  auto reopened = api.Call("PUT", DeadlinePath(id), &f.owner, R"({"status":"pending"})");
  EXPECT_EQ(Text(At(reopened.Json(), "status")), "pending");
  EXPECT_EQ(Text(At(reopened.Json(), "completed_at")), first_at);

  for (const auto& [path, status, message] : std::vector<std::tuple<std::string, int, std::string>>{
           {"/api/deadlines/not-a-uuid/complete", 400, "invalid deadline ID"},
           {DeadlinePath(core::Uuid::NewV4().ToString()) + "/complete", 404,
            "deadline not found"}}) {
    auto r = api.Call("PATCH", path, &f.owner);
    EXPECT_EQ(r.status, status) << path;
    EXPECT_EQ(r.body, ErrorBody(message)) << path;
  }
  EXPECT_EQ(Audits(f.tenant).size(), 3u);
}

TEST(Deadlines, DeleteStrikesAndKeepsTheRow) {
  auto& api = Api::Get();
  auto f = NewFirm("delete");
  auto id = Create(f, R"({"title":"T","due_date":"2025-03-30"})");
  auto keep = Create(f, R"({"title":"K","due_date":"2025-03-31"})");

  auto r = api.Call("DELETE", DeadlinePath(id) + "?reason=Klage%20zur%C3%BCckgenommen", &f.owner);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"deleted\"}\n");
  auto left = api.db().Query(
      "SELECT id::text, status, struck_by::text, struck_reason, struck_at IS NOT NULL "
      "FROM deadlines WHERE tenant_id = $1 ORDER BY due_date",
      f.tenant);
  ASSERT_EQ(left->size(), 2);
  EXPECT_EQ(left->Text(0, 0), id);
  EXPECT_EQ(left->Text(0, 1), "struck");
  EXPECT_EQ(left->Text(0, 2), f.owner.id.ToString());
  EXPECT_EQ(left->Text(0, 3), "Klage zurückgenommen");
  EXPECT_EQ(left->Text(0, 4), "t");
  EXPECT_EQ(left->Text(1, 1), "pending");
  auto audits = Audits(f.tenant);
  ASSERT_EQ(audits.size(), 3u);
  EXPECT_EQ(audits[2], (Audit{"delete", id, R"({"status": "pending"})",
                              R"({"status": "struck", "struck_reason": "Klage zurückgenommen"})",
                              f.owner.id.ToString()}));

  // Striking again keeps the first strike; errors change nothing.
  struct Again {
    std::string path;
    int status;
    std::string body;
  } again[] = {
      {DeadlinePath(id) + "?reason=other", 200, "{\"status\":\"deleted\"}\n"},
      {DeadlinePath(core::Uuid::NewV4().ToString()), 404, ErrorBody("deadline not found")},
      {"/api/deadlines/not-a-uuid", 400, ErrorBody("invalid deadline ID")},
      {DeadlinePath(keep) + "?reason=" + Repeat("x", 2001), 400,
       ErrorBody("reason exceeds maximum length")},
  };
  const auto rows = Rows(f.tenant);
  for (const auto& a : again) {
    auto res = api.Call("DELETE", a.path, &f.owner);
    EXPECT_EQ(res.status, a.status) << a.path;
    EXPECT_EQ(res.body, a.body) << a.path;
  }
  EXPECT_EQ(Rows(f.tenant), rows);
  EXPECT_EQ(Audits(f.tenant).size(), 3u);
}

// Every route given another tenant's ids answers as for unknown ids and changes nothing.
TEST(Deadlines, AnotherTenantsIdsReadAsUnknown) {
  auto& api = Api::Get();
  auto mine = NewFirm("mine");
  auto theirs = NewFirm("theirs");
  auto my_id = Create(mine, R"({"title":"mine","due_date":"2025-05-01"})");
  auto their_id = Create(theirs, R"({"title":"theirs","due_date":"2025-05-02"})");
  const auto my_rows = Rows(mine.tenant);
  const auto their_rows = Rows(theirs.tenant);
  const auto my_audits = Audits(mine.tenant);
  const auto their_audits = Audits(theirs.tenant);

  const std::string unknown = core::Uuid::NewV4().ToString();
  const std::string body = R"({"title":"X","due_date":"2025-01-01","status":"completed"})";
  struct Case {
    std::string method, foreign, missing;
    int status;
  } cases[] = {
      {"GET", DeadlinePath(their_id), DeadlinePath(unknown), 404},
      {"GET", CasePath(theirs.case_id), "/api/cases/" + unknown + "/deadlines", 200},
      {"POST", CasePath(theirs.case_id), "/api/cases/" + unknown + "/deadlines", 400},
      {"PUT", DeadlinePath(their_id), DeadlinePath(unknown), 404},
      {"PATCH", DeadlinePath(their_id) + "/complete", DeadlinePath(unknown) + "/complete", 404},
      {"DELETE", DeadlinePath(their_id), DeadlinePath(unknown), 404},
      {"POST", DeadlinePath(their_id) + "/check", DeadlinePath(unknown) + "/check", 404},
      {"GET", DeadlinePath(their_id) + "/history", DeadlinePath(unknown) + "/history", 404},
  };
  for (const auto& c : cases) {
    auto foreign = api.Call(c.method, c.foreign, &mine.owner, body);
    auto missing = api.Call(c.method, c.missing, &mine.owner, body);
    EXPECT_EQ(foreign.status, c.status) << c.method << " " << c.foreign;
    EXPECT_EQ(foreign.status, missing.status) << c.method;
    EXPECT_EQ(foreign.body, missing.body) << c.method;
  }
  auto all = api.Call("GET", "/api/deadlines", &mine.owner);
  ASSERT_EQ(all.Json().items.size(), 1u);
  EXPECT_EQ(Text(At(all.Json().items[0], "id")), my_id);

  EXPECT_EQ(Rows(mine.tenant), my_rows);
  EXPECT_EQ(Rows(theirs.tenant), their_rows);
  EXPECT_EQ(Audits(mine.tenant), my_audits);
  EXPECT_EQ(Audits(theirs.tenant), their_audits);
}

TEST(Deadlines, WritesNeedManageDeadlines) {
  auto& api = Api::Get();
  auto f = NewFirm("gate");
  auto id = Create(f, R"({"title":"T","due_date":"2025-03-30"})");
  auto secretary = api.NewUser("secretary");
  ASSERT_TRUE(Join(secretary, f.tenant, "secretary"));
  const auto rows = Rows(f.tenant);
  struct Case {
    std::string method, path;
    int status;
  } cases[] = {
      {"GET", DeadlinePath(id), 200},
      {"GET", "/api/deadlines", 200},
      {"GET", CasePath(f.case_id), 200},
      {"POST", CasePath(f.case_id), 403},
      {"PUT", DeadlinePath(id), 403},
      {"PATCH", DeadlinePath(id) + "/complete", 403},
      {"DELETE", DeadlinePath(id), 403},
      {"POST", DeadlinePath(id) + "/check", 403},
      {"GET", DeadlinePath(id) + "/history", 200},
  };
  for (const auto& c : cases) {
    auto r = api.Call(c.method, c.path, &secretary, R"({"title":"X","due_date":"2025-01-01"})");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
  }
  EXPECT_EQ(Rows(f.tenant), rows);
}

// Behind the tenant resolver the guard never fires, so the routes' handlers are called directly.
TEST(Deadlines, HandlersRefuseAContextWithoutTenant) {
  handlers::Routes routes;
  handlers::DeadlineHandlers::Register(routes, handlers::ServiceRegistry());
  for (const auto& route : routes.all()) {
    http::Request r;
    r.ctx.user_id = core::Uuid::NewV4();
    http::Recorder w;
    route.handler(r, w);
    EXPECT_EQ(w.status, 403) << route.info.method << " " << route.info.path;
    EXPECT_EQ(w.body, ErrorBody("missing tenant")) << route.info.method << " " << route.info.path;
  }
}

}  // namespace
