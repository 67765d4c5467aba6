// Writes that wait on rows another transaction holds until the request's deadline passes: the
// server's failure, answered 504 without its cause, never as the route's refusal ("not
// found", "failed to remove member").
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/api.hpp"

namespace {

using testsupport::Api;
using testsupport::At;
using testsupport::ErrorBody;
using testsupport::Response;
using testsupport::Text;
using testsupport::User;

std::string Created(const User& u, std::string_view target, const std::string& body) {
  auto r = Api::Get().Call("POST", target, &u, body);
  EXPECT_EQ(r.status, 201) << target << ": " << r.body;
  return Text(At(r.Json(), "id"));
}

TEST(HeldRows, AWriteThatTimesOutIsTheServersFailure) {
  auto& api = Api::Get();
  auto firm = testsupport::NewFirm("held-rows");
  const std::string tenant = firm.tenant.ToString();
  auto removed = api.NewUser("held-rows-removed");
  auto demoted = api.NewUser("held-rows-demoted");
  auto assigned = api.NewUser("held-rows-assigned");
  auto invited = api.NewUser("held-rows-invited");
  ASSERT_TRUE(testsupport::Join(removed, firm.tenant, "associate"));
  ASSERT_TRUE(testsupport::Join(demoted, firm.tenant, "partner"));
  ASSERT_TRUE(testsupport::Join(assigned, firm.tenant, "associate"));

  const std::string case_id = testsupport::InsertCase(firm.tenant).ToString();
  const std::string of_case = "/api/cases/" + case_id;
  const std::string party =
      Created(firm.owner, of_case + "/parties", R"({"name":"Beklagte GmbH"})");
  const std::string deadline =
      Created(firm.owner, of_case + "/deadlines", R"({"title":"Frist","due_date":"2026-05-04"})");
  const std::string note =
      Created(firm.owner, "/api/notes", R"({"case_id":")" + case_id + R"(","content":"n"})");
  const std::string appointment =
      Created(firm.owner, "/api/appointments",
              R"({"case_id":")" + case_id + R"(","title":"Termin",)" +
                  R"("start_at":"2026-05-04T10:00:00Z","end_at":"2026-05-04T11:00:00Z"})");
  const std::string tpl = Created(firm.owner, "/api/templates",
                                  R"({"name":"Vorlage","category":"intern","content":"x"})");
  auto assignment = api.Call("POST", of_case + "/assignments", &firm.owner,
                             R"({"user_id":")" + assigned.id.ToString() + "\"}");
  ASSERT_EQ(assignment.status, 201) << assignment.body;

  auto env = Api::BaseEnv();
  env["HTTP_REQUEST_TIMEOUT_SECONDS"] = "2";
  auto server = testsupport::ServerProcess::Start(env);
  ASSERT_NE(server, nullptr);
  const std::map<std::string, std::string> auth = {{"Authorization", "Bearer " + firm.owner.token},
                                                   {"X-Tenant-ID", tenant}};
  ASSERT_EQ(Api::CallPort(server->port(), "GET", "/api/me", auth, {}).status, 200);

  // Each route's write waits on a row held here; reads of the same rows go on.
  auto tx = api.db().Begin();
  ASSERT_TRUE(tx);
  const std::pair<std::string, std::string> held[] = {
      {"SELECT 1 FROM cases WHERE id = $1 FOR UPDATE", case_id},
      {"SELECT 1 FROM parties WHERE id = $1 FOR UPDATE", party},
      {"SELECT 1 FROM deadlines WHERE id = $1 FOR UPDATE", deadline},
      {"SELECT 1 FROM notes WHERE id = $1 FOR UPDATE", note},
      {"SELECT 1 FROM appointments WHERE id = $1 FOR UPDATE", appointment},
      {"SELECT 1 FROM document_templates WHERE id = $1 FOR UPDATE", tpl},
      // The owners, which removing a member or changing a role locks first.
      {"SELECT 1 FROM user_tenants WHERE tenant_id = $1 AND role = 'owner' FOR UPDATE", tenant},
      // The invitee's membership, being written by this transaction.
      {"INSERT INTO user_tenants (user_id, tenant_id, role) VALUES ($1, '" + tenant +
           "', 'associate')",
       invited.id.ToString()},
  };
  for (const auto& [sql, id] : held) {
    auto rows = tx->Exec(sql, db::MakeParams(id));
    ASSERT_TRUE(rows) << sql << ": " << rows.error().message();
  }
  // The list is a plain read: only the table's lock holds it.
  ASSERT_TRUE(tx->Exec("LOCK TABLE case_assignments IN ACCESS EXCLUSIVE MODE"));

  const std::string members = "/api/tenants/" + tenant + "/members/";
  const struct {
    std::string method, target, body;
  } routes[] = {
      {"DELETE", of_case, ""},
      {"DELETE", "/api/parties/" + party, ""},
      {"DELETE", "/api/deadlines/" + deadline, ""},
      {"DELETE", "/api/notes/" + note, ""},
      {"DELETE", "/api/appointments/" + appointment, ""},
      {"DELETE", "/api/templates/" + tpl, ""},
      {"GET", of_case + "/assignments", ""},
      {"POST", of_case + "/assignments", R"({"user_id":")" + removed.id.ToString() + "\"}"},
      {"DELETE", of_case + "/assignments/" + assigned.id.ToString(), ""},
      {"POST", "/api/tenants/" + tenant + "/invite", R"({"email":")" + invited.email + "\"}"},
      {"DELETE", members + removed.id.ToString(), ""},
      {"PUT", members + demoted.id.ToString() + "/role", R"({"role":"associate"})"},
  };
  // All at once, so that the test waits for one deadline, not one per route.
  std::vector<Response> answers(std::size(routes));
  std::vector<std::thread> calls;
  for (std::size_t i = 0; i < std::size(routes); ++i) {
    calls.emplace_back([&, i] {
      answers[i] =
          Api::CallPort(server->port(), routes[i].method, routes[i].target, auth, routes[i].body);
    });
  }
  for (auto& t : calls) t.join();
  ASSERT_TRUE(tx->Rollback());

  for (std::size_t i = 0; i < std::size(routes); ++i) {
    const auto& r = routes[i];
    EXPECT_EQ(answers[i].status, 504) << r.method << " " << r.target << ": " << answers[i].body;
    EXPECT_EQ(answers[i].body, ErrorBody("internal error")) << r.method << " " << r.target;
  }
  // Nothing was written meanwhile.
  EXPECT_EQ(
      testsupport::Scalar("SELECT status FROM cases WHERE id = $1::uuid", db::MakeParams(case_id)),
      "active");
  EXPECT_EQ(testsupport::Scalar("SELECT count(*) FROM user_tenants WHERE tenant_id = $1::uuid",
                                db::MakeParams(tenant)),
            "4");
}

}  // namespace
