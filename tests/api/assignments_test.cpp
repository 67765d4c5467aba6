// Case assignments over real HTTP: the upsert, the tenant scope through the case, errors.
#include <gtest/gtest.h>

#include "handlers/case_assignment_handler.hpp"
#include "handlers/module.hpp"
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
using testsupport::Scalar;
using testsupport::Text;
using testsupport::User;

// The assignments of a case as "user:role" in assigned order, straight from the table.
std::string Stored(const core::Uuid& case_id) {
  return Scalar(
      "SELECT coalesce(string_agg(user_id::text || ':' || role, ',' ORDER BY assigned_at), '') "
      "FROM case_assignments WHERE case_id = $1",
      db::MakeParams(case_id));
}

// The permission gate's answer, written without a final line feed.
const std::string kDenied = R"({"error":"insufficient permissions"})";

std::string Path(const core::Uuid& case_id) {
  return "/api/cases/" + case_id.ToString() + "/assignments";
}

std::string Body(const User& u, std::string_view role_member = "") {
  return "{\"user_id\":\"" + u.id.ToString() + "\"" + std::string(role_member) + "}";
}

TEST(Assignments, UpsertKeepsIdAndAssignedAt) {
  auto& api = Api::Get();
  auto owner = api.NewUser("assign-owner");
  auto tenant = api.NewTenant(owner, "Team");
  auto lawyer = api.NewUser("assign-lawyer");
  Join(lawyer, tenant, "associate");
  auto case_id = InsertCase(tenant);
  int audits = CountAudit(tenant);

  auto empty = api.Call("GET", Path(case_id), &owner);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"assignments\":null,\"total\":0}\n");

  auto first = api.Call("POST", Path(case_id), &owner, Body(lawyer));
  ASSERT_EQ(first.status, 201) << first.body;
  auto a = first.Json();
  EXPECT_EQ(Keys(a), (std::vector<std::string>{"id", "case_id", "user_id", "role", "assigned_at"}));
  EXPECT_EQ(Text(At(a, "case_id")), case_id.ToString());
  EXPECT_EQ(Text(At(a, "user_id")), lawyer.id.ToString());
  EXPECT_EQ(Text(At(a, "role")), "team");

  auto second = api.Call("POST", Path(case_id), &owner, Body(lawyer, R"(,"role":"lead")"));
  ASSERT_EQ(second.status, 201) << second.body;
  auto b = second.Json();
  EXPECT_EQ(Text(At(b, "id")), Text(At(a, "id")));
  EXPECT_EQ(Text(At(b, "assigned_at")), Text(At(a, "assigned_at")));
  EXPECT_EQ(Text(At(b, "role")), "lead");
  EXPECT_EQ(Stored(case_id), lawyer.id.ToString() + ":lead");

  // The owner assigns themself later: listed after the first assignment.
  ASSERT_EQ(api.Call("POST", Path(case_id), &owner, Body(owner, R"(,"role":"viewer")")).status,
            201);
  auto list = api.Call("GET", Path(case_id), &owner);
  ASSERT_EQ(list.status, 200);
  auto l = list.Json();
  EXPECT_EQ(Text(At(l, "total")), "2");
  ASSERT_EQ(At(l, "assignments").items.size(), 2u);
  EXPECT_EQ(Text(At(At(l, "assignments").items[0], "id")), Text(At(a, "id")));
  EXPECT_EQ(Text(At(At(l, "assignments").items[0], "role")), "lead");
  EXPECT_EQ(Text(At(At(l, "assignments").items[1], "user_id")), owner.id.ToString());

  auto removed = api.Call("DELETE", Path(case_id) + "/" + lawyer.id.ToString(), &owner);
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, "{\"status\":\"removed\"}\n");
  EXPECT_EQ(Stored(case_id), owner.id.ToString() + ":viewer");
  auto again = api.Call("DELETE", Path(case_id) + "/" + lawyer.id.ToString(), &owner);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, ErrorBody("assignment not found"));

  // Assignments write no audit entries.
  EXPECT_EQ(CountAudit(tenant), audits);
}

TEST(Assignments, Errors) {
  auto& api = Api::Get();
  auto owner = api.NewUser("assign-checker");
  auto tenant = api.NewTenant(owner, "Team");
  auto assoc = api.NewUser("assign-assoc");
  Join(assoc, tenant, "associate");
  auto stranger = api.NewUser("assign-stranger");
  auto case_id = InsertCase(tenant);
  std::string path = Path(case_id);
  std::string unknown_case = Path(core::Uuid::NewV4());

  struct Case {
    std::string method, path, body;
    const User* as;
    int status;
    std::string message;
  } cases[] = {
      {"POST", "/api/cases/abc/assignments", Body(assoc), &owner, 400, "invalid case ID"},
      {"POST", path, "", &owner, 400, "invalid request body"},
      {"POST", path, R"({"user_id":5})", &owner, 400, "invalid request body"},
      {"POST", path, "{}", &owner, 400, "invalid user_id"},
      {"POST", path, R"({"user_id":"abc"})", &owner, 400, "invalid user_id"},
      {"POST", path, Body(assoc, R"(,"role":"Lead")"), &owner, 400,
       "role must be responsible, lead, team, or viewer"},
      {"POST", path, Body(assoc, R"(,"role":"partner")"), &owner, 400,
       "role must be responsible, lead, team, or viewer"},
      {"POST", path, Body(stranger), &owner, 400, "user is not a member of this tenant"},
      // Membership is checked before the case.
      {"POST", unknown_case, Body(stranger), &owner, 400, "user is not a member of this tenant"},
      {"POST", unknown_case, Body(assoc), &owner, 400, "case not found"},
      {"DELETE", "/api/cases/abc/assignments/" + assoc.id.ToString(), "", &owner, 400,
       "invalid case ID"},
      {"DELETE", path + "/abc", "", &owner, 400, "invalid user ID"},
      {"DELETE", path + "/" + assoc.id.ToString(), "", &owner, 404, "assignment not found"},
      {"GET", "/api/cases/abc/assignments", "", &owner, 400, "invalid case ID"},
      // Assigning and removing need manage_team, which an associate lacks.
      {"POST", path, Body(assoc), &assoc, 403, kDenied},
      {"DELETE", path + "/" + assoc.id.ToString(), "", &assoc, 403, kDenied},
  };
  for (const auto& c : cases) {
    auto r = api.Call(c.method, c.path, c.as, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.message == kDenied ? c.message : ErrorBody(c.message))
        << c.method << " " << c.path << " " << c.body;
  }
  EXPECT_EQ(Stored(case_id), "");
  // Reading needs no permission.
  EXPECT_EQ(api.Call("GET", path, &assoc).status, 200);
}

// A case of another tenant answers exactly like a missing case and changes nothing.
TEST(Assignments, OtherTenantCaseIsUnknown) {
  auto& api = Api::Get();
  auto alice = api.NewUser("assign-alice");
  auto a = api.NewTenant(alice, "Alice");
  auto bob = api.NewUser("assign-bob");
  api.NewTenant(bob, "Bob");
  auto theirs = InsertCase(a);
  ASSERT_EQ(api.Call("POST", Path(theirs), &alice, Body(alice, R"(,"role":"lead")")).status, 201);
  std::string before = Stored(theirs);
  auto unknown = core::Uuid::NewV4();

  struct Case {
    std::string method, suffix, body;
    int status;
  } cases[] = {
      {"GET", "", "", 200},
      // bob is a member of his own tenant, so the case check decides
      {"POST", "", Body(bob, R"(,"role":"viewer")"), 400},
      {"DELETE", "/" + alice.id.ToString(), "", 404},
  };
  for (const auto& c : cases) {
    auto r1 = api.Call(c.method, Path(theirs) + c.suffix, &bob, c.body);
    auto r2 = api.Call(c.method, Path(unknown) + c.suffix, &bob, c.body);
    EXPECT_EQ(r1.status, c.status) << c.method;
    EXPECT_EQ(r1.status, r2.status) << c.method;
    EXPECT_EQ(r1.body, r2.body) << c.method;
  }
  EXPECT_EQ(Stored(theirs), before);
  EXPECT_EQ(
      Scalar("SELECT count(*) FROM case_assignments WHERE user_id = $1", db::MakeParams(bob.id)),
      "0");
}

// Behind the tenant resolver the guard never fires, so the routes' handlers are called directly.
TEST(Assignments, MissingTenantIs403) {
  handlers::Routes routes;
  handlers::CaseAssignmentHandler::Register(routes, handlers::ServiceRegistry());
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
