// Parties of a case over real HTTP: listing, adding, partial updates, removal, the history
// and audit entries they leave, and isolation between tenants.
#include <gtest/gtest.h>

#include "support/api.hpp"

namespace {

using core::json::Node;
using testsupport::Api;
using testsupport::At;
using testsupport::Audits;
using testsupport::Firm;
using testsupport::IdOf;
using testsupport::Keys;
using testsupport::NewFirm;
using testsupport::Repeat;
using testsupport::Response;
using testsupport::SameJson;
using testsupport::Scalar;
using testsupport::Snapshot;
using testsupport::Text;

core::Uuid NewCase(const Firm& f, std::string_view number = "P-1") {
  return IdOf(Api::Get().Call("POST", "/api/cases", &f.owner,
                              R"({"case_number":")" + std::string(number) + R"(","title":"T"})"));
}

std::string PartiesPath(const core::Uuid& case_id) {
  return "/api/cases/" + case_id.ToString() + "/parties";
}

// Type and title of a case's events other than its creation, oldest first.
std::vector<std::pair<std::string, std::string>> LaterEvents(const core::Uuid& case_id) {
  auto rows = Api::Get().db().Query(
      "SELECT event_type, title, created_by::text, description IS NULL FROM case_events "
      "WHERE case_id = $1 AND event_type <> 'case_created' ORDER BY created_at, id",
      case_id);
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; rows && i < rows->size(); ++i) {
    EXPECT_EQ(rows->Text(i, 3), "t") << "no description";
    out.emplace_back(rows->Text(i, 0), rows->Text(i, 1));
  }
  return out;
}

TEST(Parties, CreateValidatesStoresAndLists) {
  auto& api = Api::Get();
  auto f = NewFirm("parties");
  auto case_id = NewCase(f);
  std::string path = PartiesPath(case_id);

  for (const auto& empty : {path, PartiesPath(core::Uuid::NewV4())}) {
    auto r = api.Call("GET", empty, &f.owner);
    EXPECT_EQ(r.status, 200) << empty;
    EXPECT_EQ(r.body, "{\"parties\":null}\n") << empty;
  }
  EXPECT_EQ(api.Call("GET", "/api/cases/abc/parties", &f.owner).body,
            "{\"error\":\"invalid case ID\"}\n");

  auto before = Snapshot(f.tenant);
  struct Bad {
    std::string path, body;
    int status;
    std::string error;
  } bad[] = {
      {"/api/cases/abc/parties", R"({"name":"A"})", 400, "invalid case ID"},
      {path, "", 400, "invalid JSON body"},
      {path, R"({"name":"A",})", 400, "invalid JSON body"},
      {path, R"({"name":5})", 400, "invalid JSON body"},
      {path, "{}", 400, "name is required"},
      {path, R"({"name":"","role":"claimant"})", 400, "name is required"},
      {path, R"({"name":")" + Repeat("ä", 501) + "\"}", 400, "name exceeds maximum length"},
      {PartiesPath(core::Uuid::NewV4()), R"({"name":"A"})", 404, "case not found"},
  };
  for (const auto& b : bad) {
    auto r = api.Call("POST", b.path, &f.owner, b.body);
    EXPECT_EQ(r.status, b.status) << b.body;
    EXPECT_EQ(r.body, "{\"error\":\"" + b.error + "\"}\n") << b.body;
  }
  EXPECT_EQ(Snapshot(f.tenant), before) << "refused requests write nothing";

  struct Good {
    std::string body;
    std::vector<std::string> keys;
    std::string contact_info;
  } good[] = {
      {R"({"name":"Bernd","role":"defendant"})",
       {"id", "tenant_id", "case_id", "name", "role", "contact_info", "conflicts"},
       "{}"},
      {R"({"NAME":"Anna","contact_info":{"email":"a@b.example","phones":["1","2"]}})",
       {"id", "tenant_id", "case_id", "name", "contact_info", "conflicts"},
       R"({"email":"a@b.example","phones":["1","2"]})"},
      {R"({"name":"Carl","representative":"RA X","role":"","contact_info":null})",
       {"id", "tenant_id", "case_id", "name", "role", "representative", "contact_info",
        "conflicts"},
       "null"},
  };
  for (const auto& g : good) {
    auto r = api.Call("POST", path, &f.owner, g.body);
    ASSERT_EQ(r.status, 201) << g.body << " " << r.body;
    auto p = r.Json();
    EXPECT_EQ(Keys(p), g.keys) << g.body;
    EXPECT_EQ(Text(At(p, "case_id")), case_id.ToString());
    EXPECT_EQ(Text(At(p, "tenant_id")), f.tenant.ToString());
    EXPECT_EQ(Text(At(p, "contact_info")), g.contact_info) << g.body;

    auto audit = Audits(f.tenant, "party");
    ASSERT_FALSE(audit.empty());
    EXPECT_EQ(audit.back().action, "create");
    EXPECT_EQ(audit.back().entity_id, Text(At(p, "id")));
    EXPECT_EQ(audit.back().user_id, f.owner.id.ToString());
    EXPECT_EQ(audit.back().old_values, "");
    // The answer is the stored party and the hits of its conflict check.
    EXPECT_EQ(Text(At(p, "conflicts")), "[]");
    std::string body = r.body.substr(0, r.body.find_last_not_of('\n') + 1);
    EXPECT_EQ(Scalar("SELECT $1::jsonb = $2::jsonb - 'conflicts'",
                     db::MakeParams(audit.back().new_values, body)),
              "t")
        << audit.back().new_values;
  }
  // A JSON null is stored as a document, not as a missing one.
  EXPECT_EQ(Scalar("SELECT contact_info::text FROM parties WHERE name = 'Carl' AND case_id = $1",
                   db::MakeParams(case_id)),
            "null");
  EXPECT_EQ(LaterEvents(case_id), (std::vector<std::pair<std::string, std::string>>{
                                      {"party_added", "Party added: Bernd"},
                                      {"party_added", "Party added: Anna"},
                                      {"party_added", "Party added: Carl"}}));
  EXPECT_EQ(Scalar("SELECT count(*) FROM case_events WHERE case_id = $1 AND created_by = $2",
                   db::MakeParams(case_id, f.owner.id)),
            "4");

  auto list = api.Call("GET", path, &f.owner);
  ASSERT_EQ(list.status, 200);
  auto body = list.Json();
  EXPECT_EQ(Keys(body), std::vector<std::string>{"parties"});
  std::vector<std::string> names;
  for (const auto& p : At(body, "parties").items) names.push_back(Text(At(p, "name")));
  EXPECT_EQ(names, (std::vector<std::string>{"Anna", "Bernd", "Carl"}));

  auto longest = api.Call("POST", PartiesPath(NewCase(f, "P-2")), &f.owner,
                          R"({"name":")" + Repeat("ä", 500) + "\"}");
  EXPECT_EQ(longest.status, 201) << "500 two-byte letters are 500 characters";
}

TEST(Parties, UpdateChangesOnlyWhatIsGiven) {
  auto& api = Api::Get();
  auto f = NewFirm("party-update");
  auto case_id = NewCase(f);
  auto created = api.Call(
      "POST", PartiesPath(case_id), &f.owner,
      R"({"name":"Anna","role":"claimant","representative":"RA Y","contact_info":{"a":1}})");
  ASSERT_EQ(created.status, 201);
  std::string path = "/api/parties/" + IdOf(created).ToString();
  Response last = created;

  using Want = std::map<std::string, std::optional<std::string>>;  // nullopt: key absent
  struct Step {
    std::string body;
    Want want;
    bool writes;
  } steps[] = {
      {"{}", {}, false},
      {R"({"role":null,"representative":null,"other":true})", {{"role", "claimant"}}, false},
      {R"({"name":""})", {{"name", ""}}, true},
      {R"({"contact_info":{"b":[2]}})", {{"contact_info", R"({"b":[2]})"}}, true},
      {R"({"contact_info":null})", {{"contact_info", "null"}}, true},
      {R"({"ROLE":"intervener","representative":"","name":")" + Repeat("x", 600) + "\"}",
       {{"role", "intervener"}, {"representative", ""}, {"name", Repeat("x", 600)}},
       true},
  };
  for (const auto& s : steps) {
    std::size_t audits = Audits(f.tenant, "party").size();
    auto r = api.Call("PUT", path, &f.owner, s.body);
    ASSERT_EQ(r.status, 200) << s.body << " " << r.body;
    auto p = r.Json();
    auto before = last.Json();
    for (const auto& key : Keys(before)) {
      if (key == "conflicts") continue;  // only creation answers the check
      auto want = s.want.find(key);
      std::string expect = want == s.want.end() ? Text(At(before, key)) : want->second.value();
      EXPECT_EQ(Text(At(p, key)), expect) << s.body << " " << key;
    }
    auto audit = Audits(f.tenant, "party");
    ASSERT_EQ(audit.size(), audits + (s.writes ? 1 : 0)) << s.body;
    if (s.writes) {
      EXPECT_EQ(audit.back().action, "update");
      EXPECT_EQ(audit.back().entity_id, Text(At(p, "id")));
      EXPECT_TRUE(SameJson(audit.back().old_values, last)) << audit.back().old_values;
      EXPECT_TRUE(SameJson(audit.back().new_values, r)) << audit.back().new_values;
    }
    last = r;
  }
  EXPECT_TRUE(LaterEvents(case_id).size() == 1) << "only the creation's party_added event";

  auto unchanged = Snapshot(f.tenant);
  struct Bad {
    std::string path, body;
    int status;
    std::string error;
  } bad[] = {
      {"/api/parties/abc", "{}", 400, "invalid party ID"},
      {path, "", 400, "invalid JSON body"},
      {path, R"({"name":["A"]})", 400, "invalid JSON body"},
      {"/api/parties/" + core::Uuid::NewV4().ToString(), R"({"name":"B"})", 404, "party not found"},
  };
  for (const auto& b : bad) {
    auto r = api.Call("PUT", b.path, &f.owner, b.body);
    EXPECT_EQ(r.status, b.status) << b.body;
    EXPECT_EQ(r.body, "{\"error\":\"" + b.error + "\"}\n") << b.body;
  }
  EXPECT_EQ(Snapshot(f.tenant), unchanged);
}

TEST(Parties, DeleteOnceThenNotFound) {
  auto& api = Api::Get();
  auto f = NewFirm("party-delete");
  auto case_id = NewCase(f);
  auto created = api.Call("POST", PartiesPath(case_id), &f.owner, R"({"name":"Gone"})");
  auto id = IdOf(created);
  std::string path = "/api/parties/" + id.ToString();

  auto removed = api.Call("DELETE", path, &f.owner);
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(removed.body, "");
  EXPECT_EQ(Scalar("SELECT count(*) FROM parties WHERE id = $1", db::MakeParams(id)), "0");
  auto audit = Audits(f.tenant, "party");
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit.back().action, "delete");
  EXPECT_EQ(audit.back().entity_id, id.ToString());
  EXPECT_EQ(audit.back().old_values, "");
  EXPECT_EQ(audit.back().new_values, "");
  EXPECT_EQ(LaterEvents(case_id).size(), 1u) << "a removal writes no event";

  auto after = Snapshot(f.tenant);
  struct Miss {
    std::string path;
    int status;
    std::string error;
  } misses[] = {
      {path, 404, "party not found"},
      {"/api/parties/" + core::Uuid::NewV4().ToString(), 404, "party not found"},
      {"/api/parties/abc", 400, "invalid party ID"},
  };
  for (const auto& m : misses) {
    auto r = api.Call("DELETE", m.path, &f.owner);
    EXPECT_EQ(r.status, m.status) << m.path;
    EXPECT_EQ(r.body, "{\"error\":\"" + m.error + "\"}\n") << m.path;
  }
  EXPECT_EQ(Snapshot(f.tenant), after);
}

TEST(Parties, AnotherTenantsPartiesAreIndistinguishableFromMissingOnes) {
  auto& api = Api::Get();
  auto mine = NewFirm("party-mine");
  auto theirs = NewFirm("party-theirs");
  NewCase(mine, "M-1");
  auto their_case = NewCase(theirs, "T-1");
  auto their_party =
      IdOf(api.Call("POST", PartiesPath(their_case), &theirs.owner, R"({"name":"Secret"})"));

  auto mine_before = Snapshot(mine.tenant);
  auto theirs_before = Snapshot(theirs.tenant);
  struct Route {
    std::string method, foreign, missing, body;
  } routes[] = {
      {"GET", PartiesPath(their_case), PartiesPath(core::Uuid::NewV4()), ""},
      {"POST", PartiesPath(their_case), PartiesPath(core::Uuid::NewV4()), R"({"name":"Mole"})"},
      {"PUT", "/api/parties/" + their_party.ToString(),
       "/api/parties/" + core::Uuid::NewV4().ToString(), R"({"name":"Mole","contact_info":{}})"},
      {"PUT", "/api/parties/" + their_party.ToString(),
       "/api/parties/" + core::Uuid::NewV4().ToString(), "{}"},
      {"DELETE", "/api/parties/" + their_party.ToString(),
       "/api/parties/" + core::Uuid::NewV4().ToString(), ""},
  };
  for (const auto& rt : routes) {
    auto other = api.Call(rt.method, rt.foreign, &mine.owner, rt.body);
    auto missing = api.Call(rt.method, rt.missing, &mine.owner, rt.body);
    EXPECT_EQ(other.status, rt.method == "GET" ? 200 : 404) << rt.method << " " << rt.body;
    EXPECT_EQ(other.status, missing.status) << rt.method << " " << rt.body;
    EXPECT_EQ(other.body, missing.body) << rt.method << " " << rt.body;
  }
  EXPECT_EQ(Snapshot(mine.tenant), mine_before);
  EXPECT_EQ(Snapshot(theirs.tenant), theirs_before);
}

}  // namespace
