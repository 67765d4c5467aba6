// Document templates over real HTTP: system templates shared and read-only, the tenant's own
// templates, and rendering from a case of the tenant only.
#include <gtest/gtest.h>

#include "support/api.hpp"
#include "support/clocked_server.hpp"

namespace {

using core::json::Node;
using testsupport::Api;
using testsupport::At;
using testsupport::CountAudit;
using testsupport::ErrorBody;
using testsupport::Firm;
using testsupport::LastAudit;
using testsupport::NewFirm;
using testsupport::Response;
using testsupport::Scalar;
using testsupport::Text;
using testsupport::User;

std::string Create(const User& u, std::string_view name, std::string_view category = "intern",
                   std::string_view content = "", std::string_view extra = "") {
  auto r = Api::Get().Call("POST", "/api/templates", &u,
                           R"({"name":")" + std::string(name) + R"(","category":")" +
                               std::string(category) + R"(","content":")" + std::string(content) +
                               "\"" + std::string(extra) + "}");
  EXPECT_EQ(r.status, 201) << r.body;
  return Text(At(r.Json(), "id"));
}

std::string SystemTemplate() {
  return Scalar("SELECT id::text FROM document_templates WHERE is_system ORDER BY name LIMIT 1");
}

// The names of a list answer's "data", in order.
std::vector<std::string> Names(const Response& r) {
  std::vector<std::string> out;
  const Node body = r.Json();
  for (const auto& t : At(body, "data").items) out.push_back(Text(At(t, "name")));
  return out;
}

std::string Render(const User& u, const std::string& id, std::string_view query = "",
                   int want = 200) {
  auto r = Api::Get().Call("POST", "/api/templates/" + id + "/render" + std::string(query), &u);
  EXPECT_EQ(r.status, want) << r.body;
  return want == 200 ? Text(At(r.Json(), "content")) : r.body;
}

TEST(Templates, ListsSystemTemplatesFirstAndNeverAnotherFirms) {
  auto& api = Api::Get();
  auto a = NewFirm("tpl-list-a");
  auto b = NewFirm("tpl-list-b");
  Create(a.owner, "Zeta Vermerk", "intern", "", R"(,"description":"Aktenvermerk")");
  Create(a.owner, "Alpha Vollmacht", "vertrag");
  Create(a.owner, "Mitte 100% Brief", "korrespondenz");
  Create(b.owner, "Alpha B", "intern");

  std::vector<std::string> system;
  auto rows = api.db().Query("SELECT name FROM document_templates WHERE is_system ORDER BY name");
  ASSERT_TRUE(rows);
  for (int i = 0; i < rows->size(); ++i) system.emplace_back(rows->Text(i, 0));
  ASSERT_GE(system.size(), 5u) << "the shipped templates are loaded";
  const auto sys_n = static_cast<long>(system.size());

  auto all = api.Call("GET", "/api/templates", &a.owner);
  ASSERT_EQ(all.status, 200) << all.body;
  auto want = system;
  want.insert(want.end(), {"Alpha Vollmacht", "Mitte 100% Brief", "Zeta Vermerk"});
  EXPECT_EQ(Names(all), want);
  EXPECT_EQ(Text(At(all.Json(), "total")), std::to_string(want.size()));
  const Node all_body = all.Json();
  const Node& first = At(all_body, "data").items.front();
  EXPECT_EQ(Text(At(first, "is_system")), "true");
  EXPECT_EQ(first.Find("tenant_id"), nullptr);

  struct Case {
    std::string query;
    std::vector<std::string> names;  // after the system templates unless no_system
    bool no_system = false;
    long total = -1;  // -1: the names' count
  } cases[] = {
      {"?category=vertrag", {"Alpha Vollmacht"}, true},
      {"?category=Vertrag", {}, true},
      {"?search=vermerk", {"Zeta Vermerk"}, true},  // the description matches too
      {"?search=%25", {"Alpha Vollmacht", "Mitte 100% Brief", "Zeta Vermerk"}},
      {"?search=" + testsupport::PercentEncode("100%"), {"Mitte 100% Brief"}, true},
      {"?search=Al_ha", {"Alpha Vollmacht"}, true},
      {"?search=%5C", {}, true},  // a backslash is an ordinary character
      {"?limit=2&offset=" + std::to_string(sys_n),
       {"Alpha Vollmacht", "Mitte 100% Brief"},
       true,
       sys_n + 3},
      {"?limit=abc&offset=-5", {"Alpha Vollmacht", "Mitte 100% Brief", "Zeta Vermerk"}},
  };
  for (const auto& c : cases) {
    auto r = api.Call("GET", "/api/templates" + c.query, &a.owner);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    auto names = c.names;
    if (!c.no_system) names.insert(names.begin(), system.begin(), system.end());
    EXPECT_EQ(Names(r), names) << c.query;
    long total = c.total >= 0 ? c.total : static_cast<long>(names.size());
    EXPECT_EQ(Text(At(r.Json(), "total")), std::to_string(total)) << c.query;
  }
  auto none = api.Call("GET", "/api/templates?category=nothing", &a.owner);
  EXPECT_EQ(none.body, "{\"data\":null,\"total\":0}\n");
  auto long_search = api.Call("GET", "/api/templates?search=" + std::string(201, 'x'), &a.owner);
  EXPECT_EQ(long_search.status, 400);
  EXPECT_EQ(long_search.body, ErrorBody("search exceeds maximum length"));
  EXPECT_EQ(api.Call("GET", "/api/templates?search=" + std::string(200, 'x'), &a.owner).status,
            200);
}

TEST(Templates, CreateUpdateDeleteWithAudit) {
  auto& api = Api::Get();
  auto firm = NewFirm("tpl-write");
  auto other = NewFirm("tpl-write-other");
  std::string ae501;
  for (int i = 0; i < 501; ++i) ae501 += "ä";
  struct Case {
    std::string body;
    std::string error;
  } bad[] = {
      {"", "invalid request body"},
      {R"({"name":"x","category":"intern","content":7})", "invalid request body"},
      {R"({"category":"intern"})", "name is required"},
      {R"({"name":")" + ae501 + R"(","category":"intern"})", "name exceeds maximum length"},
      {R"({"name":"x"})", "category is required"},
      {R"({"name":"x","category":"Intern"})", "invalid category: Intern"},
      {R"({"name":"x","category":"brief"})", "invalid category: brief"},
  };
  for (const auto& c : bad) {
    auto r = api.Call("POST", "/api/templates", &firm.owner, c.body);
    EXPECT_EQ(r.status, 400) << c.body.substr(0, 60);
    EXPECT_EQ(r.body, ErrorBody(c.error)) << c.body.substr(0, 60);
  }
  EXPECT_EQ(CountAudit(firm.tenant, "document_template"), 0);

  // variables: [] when absent or null, else stored as sent.
  struct Vars {
    std::string extra, stored;
  } vars[] = {{"", "[]"},
              {R"(,"variables":null)", "[]"},
              {R"(,"variables":{"a":[1,"b"]})", R"({"a": [1, "b"]})"}};
  for (const auto& v : vars) {
    auto id = Create(firm.owner, "Vars", "intern", "", v.extra);
    EXPECT_EQ(Scalar("SELECT variables::text FROM document_templates WHERE id = $1::uuid",
                     db::MakeParams(id)),
              v.stored)
        << v.extra;
  }

  auto made = api.Call("POST", "/api/templates", &firm.owner,
                       R"({"name":"Brief","description":"d","category":"korrespondenz",)"
                       R"("content":"Hallo {{case.title}}","variables":["case.title"]})");
  ASSERT_EQ(made.status, 201) << made.body;
  auto t = made.Json();
  std::string id = Text(At(t, "id"));
  EXPECT_EQ(
      testsupport::Keys(t),
      (std::vector<std::string>{"id", "tenant_id", "name", "description", "category", "content",
                                "variables", "is_system", "created_at", "updated_at"}));
  EXPECT_EQ(Text(At(t, "tenant_id")), firm.tenant.ToString());
  EXPECT_EQ(Text(At(t, "is_system")), "false");
  auto created = LastAudit(firm.tenant, "document_template");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->action, "create");
  EXPECT_EQ(created->entity_id, id);
  EXPECT_EQ(created->old_values, "");

  // {} changes nothing and writes no audit entry.
  const int audits = CountAudit(firm.tenant, "document_template");
  auto same = api.Call("PUT", "/api/templates/" + id, &firm.owner, "{}");
  ASSERT_EQ(same.status, 200);
  EXPECT_EQ(same.body, made.body);
  EXPECT_EQ(CountAudit(firm.tenant, "document_template"), audits);

  auto changed = api.Call("PUT", "/api/templates/" + id, &firm.owner,
                          R"({"name":"Brief 2","content":null,"variables":{"x":1}})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  auto c = changed.Json();
  EXPECT_EQ(Text(At(c, "name")), "Brief 2");
  EXPECT_EQ(Text(At(c, "content")), "Hallo {{case.title}}");
  EXPECT_EQ(Text(At(c, "description")), "d");
  EXPECT_EQ(Text(At(c, "variables")), R"({"x":1})");
  auto updated = LastAudit(firm.tenant, "document_template");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->action, "update");
  EXPECT_NE(updated->old_values.find("\"Brief\""), std::string::npos);
  EXPECT_NE(updated->new_values.find("\"Brief 2\""), std::string::npos);

  const std::string sys = SystemTemplate();
  const std::string theirs = Create(other.owner, "Theirs");
  const std::string unknown = core::Uuid::NewV4().ToString();
  struct Refusal {
    std::string method, id, body;
    int status;
    std::string error;
  } refusals[] = {
      {"PUT", sys, R"({"name":"mine now"})", 400, "system templates cannot be edited"},
      {"PUT", sys, "{}", 400, "system templates cannot be edited"},
      {"PUT", id, R"({"category":"memo"})", 400, "invalid category: memo"},
      {"PUT", id, R"({"name":")" + ae501 + "\"}", 400, "name exceeds maximum length"},
      {"PUT", id, "[", 400, "invalid request body"},
      {"PUT", id, R"({"name":""})", 400, "name is required"},
      {"PUT", theirs, R"({"name":"x"})", 404, "template not found"},
      {"PUT", unknown, R"({"name":"x"})", 404, "template not found"},
      {"PUT", "nope", "{}", 400, "invalid template ID"},
      {"GET", theirs, "", 404, "template not found"},
      {"GET", "nope", "", 400, "invalid template ID"},
      {"DELETE", sys, "", 400, "system templates cannot be deleted"},
      {"DELETE", theirs, "", 400, "template not found"},
      {"DELETE", unknown, "", 400, "template not found"},
  };
  for (const auto& r : refusals) {
    auto got = api.Call(r.method, "/api/templates/" + r.id, &firm.owner, r.body);
    EXPECT_EQ(got.status, r.status) << r.method << " " << r.error;
    EXPECT_EQ(got.body, ErrorBody(r.error)) << r.method << " " << r.error;
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM document_templates WHERE id = $1::uuid AND is_system "
                   "AND name <> 'mine now'",
                   db::MakeParams(sys)),
            "1");
  EXPECT_EQ(api.Call("GET", "/api/templates/" + sys, &firm.owner).status, 200);

  auto deleted = api.Call("DELETE", "/api/templates/" + id, &firm.owner);
  ASSERT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "{\"status\":\"deleted\"}\n");
  auto gone = LastAudit(firm.tenant, "document_template");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->action, "delete");
  EXPECT_EQ(gone->new_values, "");
  EXPECT_EQ(api.Call("GET", "/api/templates/" + id, &firm.owner).status, 404);
  EXPECT_EQ(api.Call("GET", "/api/templates/" + theirs, &other.owner).status, 200);
}

// A case with a null court, two claimants (the second without a representative), a defendant,
// a completed deadline due first and an open one after it.
struct RenderFixture {
  Firm firm = NewFirm("tpl-render");
  std::string case_id;
  std::string tpl;

  RenderFixture() {
    auto& api = Api::Get();
    EXPECT_TRUE(api.db()
                    .Query("UPDATE tenants SET settings = $1::jsonb WHERE id = $2",
                           std::string(R"({"address":"Marienplatz 1, München"})"), firm.tenant)
                    .has_value());
    auto c = api.Call("POST", "/api/cases", &firm.owner,
                      R"({"case_number":"AZ 9/26","title":"Titel {{case.number}}"})");
    EXPECT_EQ(c.status, 201) << c.body;
    case_id = Text(At(c.Json(), "id"));
    for (const char* p :
         {R"({"name":"Erste","role":"klaeger","representative":"RA Eins"})",
          R"({"name":"Zweite","role":"klaeger"})", R"({"name":"Gegner","role":"beklagter"})"}) {
      EXPECT_EQ(api.Call("POST", "/api/cases/" + case_id + "/parties", &firm.owner, p).status, 201);
    }
    tpl = Create(firm.owner, "Alles", "schriftsatz",
                 "{{case.number}}|{{case.title}}|{{case.court}}|{{party.claimant.name}}|"
                 "{{party.claimant.representative}}|{{party.defendant.name}}|"
                 "{{party.defendant.representative}}|{{deadline.title}}|{{deadline.due_date}}|"
                 "{{tenant.name}}|{{tenant.address}}|{{user.name}}|{{user.email}}|{{other}}");
  }

  std::string Deadline(std::string_view title, std::string_view due) {
    auto r = Api::Get().Call(
        "POST", "/api/cases/" + case_id + "/deadlines", &firm.owner,
        R"({"title":")" + std::string(title) + R"(","due_date":")" + std::string(due) + "\"}");
    EXPECT_EQ(r.status, 201) << r.body;
    return Text(At(r.Json(), "id"));
  }
};

TEST(Templates, RendersFromTheTenantsCaseOnly) {
  auto& api = Api::Get();
  RenderFixture f;
  const std::string user = f.firm.owner.id.ToString();
  const std::string fixed = "|tpl-render|Marienplatz 1, München|" + user + "||{{other}}";
  const std::string case_q = "?case_id=" + f.case_id;

  // Without a case only the tenant, user and date placeholders are filled.
  EXPECT_EQ(Render(f.firm.owner, f.tpl),
            "{{case.number}}|{{case.title}}|{{case.court}}|{{party.claimant.name}}|"
            "{{party.claimant.representative}}|{{party.defendant.name}}|"
            "{{party.defendant.representative}}|{{deadline.title}}|{{deadline.due_date}}" +
                fixed);
  // No open deadline yet; the title that names a placeholder is not expanded.
  const std::string parties = "|Zweite|RA Eins|Gegner|{{party.defendant.representative}}";
  EXPECT_EQ(Render(f.firm.owner, f.tpl, case_q),
            "AZ 9/26|Titel {{case.number}}|{{case.court}}" + parties +
                "|{{deadline.title}}|{{deadline.due_date}}" + fixed);

  auto done = f.Deadline("Erledigt", "2026-01-10");
  ASSERT_EQ(api.Call("PATCH", "/api/deadlines/" + done + "/complete", &f.firm.owner).status, 200);
  EXPECT_NE(Render(f.firm.owner, f.tpl, case_q).find("|{{deadline.title}}|"), std::string::npos);
  f.Deadline("Später", "2026-03-01");
  f.Deadline("Replik", "2026-02-01");
  EXPECT_EQ(Render(f.firm.owner, f.tpl, case_q), "AZ 9/26|Titel {{case.number}}|{{case.court}}" +
                                                     parties + "|Replik|2026-02-01" + fixed);

  // Another firm neither sees the case nor the template; nothing is stored by rendering.
  auto other = NewFirm("tpl-render-other");
  const int audits = testsupport::CountAudit(f.firm.tenant);
  const std::string unknown = core::Uuid::NewV4().ToString();
  struct Case {
    const User* as;
    std::string id, query, error;
    int status;
  } refusals[] = {
      {&other.owner, SystemTemplate(), case_q, "case not found", 404},
      {&other.owner, SystemTemplate(), "?case_id=" + unknown, "case not found", 404},
      {&other.owner, f.tpl, "", "template not found", 404},
      {&f.firm.owner, unknown, "", "template not found", 404},
      {&f.firm.owner, "x", "", "invalid template ID", 400},
      {&f.firm.owner, f.tpl, "?case_id=AZ-9", "invalid case_id", 400},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(Render(*c.as, c.id, c.query, c.status), ErrorBody(c.error)) << c.error << c.query;
  }
  EXPECT_EQ(testsupport::CountAudit(f.firm.tenant), audits);
}

// Every shipped template, rendered for a complete case, leaves no placeholder behind.
TEST(Templates, ShippedTemplatesFillCompletely) {
  auto& api = Api::Get();
  RenderFixture f;
  ASSERT_TRUE(api.db()
                  .Query("UPDATE cases SET court = 'Landgericht München I', court_ref = "
                         "'7 O 1234/26', title = 'Müller ./. Schmidt' WHERE id = $1::uuid",
                         f.case_id)
                  .has_value());
  ASSERT_EQ(api.Call("POST", "/api/cases/" + f.case_id + "/parties", &f.firm.owner,
                     R"({"name":"Gegner","role":"beklagter","representative":"RA Zwei"})")
                .status,
            201);
  f.Deadline("Klageerwiderung", "2026-04-15");
  auto rows = api.db().Query("SELECT id::text, name FROM document_templates WHERE is_system");
  ASSERT_TRUE(rows);
  ASSERT_GE(rows->size(), 5);
  for (int i = 0; i < rows->size(); ++i) {
    std::string content =
        Render(f.firm.owner, std::string(rows->Text(i, 0)), "?case_id=" + f.case_id);
    EXPECT_EQ(content.find("{{"), std::string::npos) << rows->Text(i, 1) << ":\n" << content;
    EXPECT_NE(content.find("tpl-render"), std::string::npos) << rows->Text(i, 1);
  }
}

// Today is the server's local date: half past midnight in Berlin on 5 March 2026.
TEST(Templates, TodayIsTheServersLocalDate) {
  auto firm = NewFirm("tpl-date");
  auto id = Create(firm.owner, "Datum", "intern", "{{date.today}} / {{date.today_long}}");
  auto& server = testsupport::ClockedServer::Get();
  server.SetNow("2026-03-04T23:30:00Z");
  auto r = server.Call("POST", "/api/templates/" + id + "/render", firm.owner);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"content\":\"05.03.2026 / 5. März 2026\",\"template_id\":\"" + id +
                        "\",\"name\":\"Datum\"}\n");
}

}  // namespace
