// The conflict check and search across a firm's files over real HTTP and PostgreSQL: the
// folding of names, conflicts by side, the tenant's threshold, the record of each check,
// ethical walls in both, and search by stem, case number and misspelt name.
#include <gtest/gtest.h>

#include "support/api.hpp"

namespace {

using core::json::Node;
using testsupport::Api;
using testsupport::At;
using testsupport::Firm;
using testsupport::IdOf;
using testsupport::InsertCase;
using testsupport::Join;
using testsupport::Keys;
using testsupport::NewFirm;
using testsupport::PercentEncode;
using testsupport::Repeat;
using testsupport::Scalar;
using testsupport::Text;
using testsupport::User;

core::Uuid AddParty(const Firm& f, const core::Uuid& case_id, std::string_view name,
                    std::string_view side) {
  std::string body = R"({"name":")" + std::string(name) + R"(","role":"r")";
  if (!side.empty()) body += R"(,"side":")" + std::string(side) + "\"";
  auto r = Api::Get().Call("POST", "/api/cases/" + case_id.ToString() + "/parties", &f.owner,
                           body + "}");
  EXPECT_EQ(r.status, 201) << r.body;
  return IdOf(r);
}

void Wall(const core::Uuid& case_id) {
  EXPECT_EQ(Scalar("UPDATE cases SET restricted = true WHERE id = $1 RETURNING 'ok'",
                   db::MakeParams(case_id)),
            "ok");
}

void Assign(const core::Uuid& case_id, const User& u) {
  EXPECT_EQ(Scalar("INSERT INTO case_assignments (case_id, user_id, role) VALUES ($1, $2, "
                   "'associate') RETURNING 'ok'",
                   db::MakeParams(case_id, u.id)),
            "ok");
}

// The hits of the first name of a check's answer as "case_number|party_name|conflict".
std::vector<std::string> HitsOf(const Node& result) {
  std::vector<std::string> out;
  for (const auto& h : At(result, "hits").items) {
    out.push_back(Text(At(h, "case_number")) + "|" + Text(At(h, "party_name")) + "|" +
                  Text(At(h, "conflict")));
  }
  return out;
}

TEST(ConflictCheck, FoldsNamesOneWayForStoredAndAskedNames) {
  struct Case {
    std::string name, folded;
  } cases[] = {
      {"Müller", "mueller"},
      {"MÜLLER", "mueller"},
      {"Mueller", "mueller"},
      {"Großmann Straße", "grossmann strasse"},
      {"Öl & Gas Ärzte", "oel gas aerzte"},
      {"Café Crème", "cafe creme"},
      {"Müller GmbH & Co. KG", "mueller"},
      {"Müller GmbH & Co KG", "mueller"},
      {"Schmidt mbH", "schmidt"},
      {"Siemens AG", "siemens"},
      {"Allianz SE", "allianz"},
      {"Merck KGaA", "merck"},
      {"Bauer OHG", "bauer"},
      {"Nachbarn GbR", "nachbarn"},
      {"Hansen PartG mbB", "hansen"},
      {"Meyer e.K.", "meyer"},
      {"Sportfreunde e.V.", "sportfreunde"},
      {"Widget Ltd.", "widget"},
      {"Widget LLC", "widget"},
      {"ACME, Inc.", "acme"},
      {"Globex Corp.", "globex"},
      {"Renault S.A.", "renault"},
      {"Total S.A.S.", "total"},
      {"Fiat S.p.A.", "fiat"},
      {"Pasta S.r.l.", "pasta"},
      {"Philips B.V.", "philips"},
      {"Unilever N.V.", "unilever"},
      {"Tesco plc", "tesco"},
      // legal-form words inside other words stay
      {"Agentur Seeberg", "agentur seeberg"},
      {"Kagan Inco", "kagan inco"},
      // initials are joined, a dot after a longer word is only punctuation
      {"J.R.R. Tolkien", "jrr tolkien"},
      {"Dr. Weiß-Schulz", "dr weiss schulz"},
      {"  O'Brien,   Ltd  ", "o brien"},
      {"GmbH", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Scalar("SELECT tarvo.fold_name($1)", db::MakeParams(c.name)), c.folded) << c.name;
  }
  // The stored column is fed by the same rule.
  auto f = NewFirm("fold");
  auto case_id = InsertCase(f.tenant, "F-1");
  AddParty(f, case_id, "Bäcker & Söhne GmbH", "client");
  EXPECT_EQ(Scalar("SELECT name_folded FROM parties WHERE case_id = $1", db::MakeParams(case_id)),
            "baecker soehne");
}

TEST(ConflictCheck, FindsConflictsBySideExactFirstAndRecordsTheCheck) {
  auto& api = Api::Get();
  auto f = NewFirm("conflicts");
  auto a = InsertCase(f.tenant, "1 O 1/26", "Müller ./. Schmidt");
  auto b = InsertCase(f.tenant, "2 O 2/26", "Schmidt ./. Meier");
  AddParty(f, a, "Müller GmbH", "client");
  AddParty(f, a, "Schmidt AG", "opponent");
  AddParty(f, b, "Schmidt AG", "client");
  AddParty(f, b, "Meier KG", "opponent");
  AddParty(f, b, "Landgericht München", "other");
  AddParty(f, b, "Muller", "");
  auto other = NewFirm("conflicts-other");
  AddParty(other, InsertCase(other.tenant, "X 1/26"), "Mueller", "opponent");

  auto r = api.Call("POST", "/api/conflict-check", &f.owner,
                    R"({"names":["MUELLER",{"name":"Meier","side":"client"},)"
                    R"({"name":"Schmidt","side":"opponent"},{"name":"Unbekannt"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto check = r.Json();
  EXPECT_EQ(Keys(check),
            (std::vector<std::string>{"id", "checked_by", "checked_at", "conflict", "results"}));
  EXPECT_EQ(Text(At(check, "conflict")), "true");
  const auto& results = At(check, "results").items;
  ASSERT_EQ(results.size(), 4u);
  // Exact (folded) first, the misspelt one after; another firm's party never.
  EXPECT_EQ(HitsOf(results[0]),
            (std::vector<std::string>{"1 O 1/26|Müller GmbH|false", "2 O 2/26|Muller|false"}));
  EXPECT_EQ(Text(At(results[0], "side")), "client");
  EXPECT_EQ(Text(At(At(results[0], "hits").items[0], "exact")), "true");
  EXPECT_EQ(Text(At(At(results[0], "hits").items[0], "score")), "1");
  // A new client against an opponent of another file conflicts ...
  EXPECT_EQ(HitsOf(results[1]), (std::vector<std::string>{"2 O 2/26|Meier KG|true"}));
  EXPECT_EQ(Text(At(results[1], "conflict")), "true");
  // ... and a new opponent against a client; the same name as an opponent does not.
  auto schmidt = HitsOf(results[2]);
  std::sort(schmidt.begin(), schmidt.end());
  EXPECT_EQ(schmidt,
            (std::vector<std::string>{"1 O 1/26|Schmidt AG|false", "2 O 2/26|Schmidt AG|true"}));
  EXPECT_TRUE(At(results[3], "hits").items.empty());
  EXPECT_EQ(Text(At(results[3], "conflict")), "false");
  const auto& hit = At(results[1], "hits").items[0];
  EXPECT_EQ(Keys(hit),
            (std::vector<std::string>{"party_id", "party_name", "role", "side", "case_id",
                                      "case_number", "case_title", "case_status", "restricted",
                                      "score", "exact", "conflict"}));
  EXPECT_EQ(Text(At(hit, "case_id")), b.ToString());

  // The tenant's threshold: at 0.9 only the exact match of "Mueller" is left; one that no
  // hit could meet, or none could miss, is refused.
  std::string settings = "/api/tenants/" + f.tenant.ToString() + "/settings";
  for (std::string bad :
       {R"({"conflict_check":{"threshold":0}})", R"({"conflict_check":{"threshold":1.5}})",
        R"({"conflict_check":{"threshold":"0.5"}})", R"({"conflict_check":3})"}) {
    auto r = api.Call("PUT", settings, &f.owner, bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_NE(r.body.find("invalid conflict_check"), std::string::npos) << r.body;
  }
  auto set = api.Call("PUT", settings, &f.owner, R"({"conflict_check":{"threshold":0.9}})");
  ASSERT_EQ(set.status, 200) << set.body;
  auto strict = api.Call("POST", "/api/conflict-check", &f.owner,
                         R"({"names":["Mueller"],"case_id":")" + b.ToString() + "\"}");
  ASSERT_EQ(strict.status, 200) << strict.body;
  auto strict_json = strict.Json();
  // b's own parties are no hits of a check for b.
  EXPECT_EQ(HitsOf(At(strict_json, "results").items[0]),
            (std::vector<std::string>{"1 O 1/26|Müller GmbH|false"}));

  // Both checks are recorded beside those of the parties' creation; by case only those for b,
  // the newest first.
  auto all = api.Call("GET", "/api/conflict-checks?limit=100", &f.owner);
  ASSERT_EQ(all.status, 200) << all.body;
  auto all_json = all.Json();
  const auto& checks = At(all_json, "conflict_checks").items;
  EXPECT_EQ(checks.size(), 8u) << "six parties and two checks";
  auto first = std::find_if(checks.begin(), checks.end(), [&](const Node& c) {
    return Text(At(c, "id")) == Text(At(check, "id"));
  });
  ASSERT_NE(first, checks.end());
  EXPECT_EQ(Text(At(*first, "results")), Text(At(check, "results")));
  EXPECT_EQ(Text(At(*first, "checked_by")), f.owner.id.ToString());
  auto for_b = api.Call("GET", "/api/conflict-checks?case_id=" + b.ToString(), &f.owner);
  auto for_b_json = for_b.Json();
  const auto& of_b = At(for_b_json, "conflict_checks").items;
  ASSERT_EQ(of_b.size(), 5u) << "four parties of b and the strict check";
  EXPECT_EQ(Text(At(of_b[0], "id")), Text(At(strict_json, "id")));
  for (const auto& c : of_b) EXPECT_EQ(Text(At(c, "case_id")), b.ToString());
  auto elsewhere = api.Call("GET", "/api/conflict-checks", &other.owner);
  auto elsewhere_json = elsewhere.Json();
  EXPECT_EQ(At(elsewhere_json, "conflict_checks").items.size(), 1u) << "its own party's only";
  EXPECT_EQ(elsewhere.body.find("GmbH"), std::string::npos) << elsewhere.body;
}

TEST(ConflictCheck, RefusesMalformedRequests) {
  auto& api = Api::Get();
  auto f = NewFirm("conflict-bad");
  auto stranger = NewFirm("conflict-bad-other");
  auto theirs = InsertCase(stranger.tenant, "S 1/26");
  struct Bad {
    std::string body, error;
  } bad[] = {
      {"", "invalid JSON body"},
      {"{}", "names is required"},
      {R"({"names":[]})", "names is required"},
      {R"({"names":"Müller"})", "names must be a list"},
      {R"({"names":[""]})", "name is required"},
      {R"({"names":[{"side":"client"}]})", "name is required"},
      {R"({"names":[42]})", "names must be texts or objects with a name"},
      {R"({"names":[{"name":"A","side":"enemy"}]})", "side must be client, opponent or other"},
      {R"({"names":[")" + Repeat("x", 501) + "\"]}", "name exceeds maximum length"},
      {R"({"names":[)" + Repeat("\"a\",", 50) + "\"a\"]}", "at most 50 names per check"},
      {R"({"names":["A"],"case_id":"nope"})", "invalid JSON body"},
      {R"({"names":["A"],"case_id":")" + theirs.ToString() + "\"}", "case not found"},
  };
  for (const auto& b : bad) {
    auto r = api.Call("POST", "/api/conflict-check", &f.owner, b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_EQ(r.body, "{\"error\":\"" + b.error + "\"}\n") << b.body.substr(0, 80);
  }
  EXPECT_EQ(
      Scalar("SELECT count(*) FROM conflict_checks WHERE tenant_id = $1", db::MakeParams(f.tenant)),
      "0");
  EXPECT_EQ(api.Call("GET", "/api/conflict-checks?case_id=x", &f.owner).body,
            "{\"error\":\"invalid case_id\"}\n");
}

TEST(ConflictCheck, PartyCreationRunsTheCheckWithoutBlocking) {
  auto& api = Api::Get();
  auto f = NewFirm("party-conflicts");
  auto old_case = InsertCase(f.tenant, "3 O 3/26");
  AddParty(f, old_case, "Weber GmbH", "opponent");
  auto fresh = InsertCase(f.tenant, "4 O 4/26");
  auto path = "/api/cases/" + fresh.ToString() + "/parties";

  auto r = api.Call("POST", path, &f.owner, R"({"name":"Weber","side":"client"})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto p = r.Json();
  EXPECT_EQ(Text(At(p, "side")), "client");
  ASSERT_EQ(At(p, "conflicts").items.size(), 1u);
  EXPECT_EQ(Text(At(At(p, "conflicts").items[0], "case_number")), "3 O 3/26");
  EXPECT_EQ(Text(At(At(p, "conflicts").items[0], "conflict")), "true");
  auto recorded = api.Call("GET", "/api/conflict-checks?case_id=" + fresh.ToString(), &f.owner);
  auto recorded_json = recorded.Json();
  ASSERT_EQ(At(recorded_json, "conflict_checks").items.size(), 1u);

  // The side is read back, changed by an update, and refused when unknown.
  auto id = Text(At(p, "id"));
  auto changed = api.Call("PUT", "/api/parties/" + id, &f.owner, R"({"side":"opponent"})");
  EXPECT_EQ(Text(At(changed.Json(), "side")), "opponent");
  auto listed = api.Call("GET", path, &f.owner);
  EXPECT_EQ(Text(At(At(listed.Json(), "parties").items[0], "side")), "opponent");
  EXPECT_EQ(api.Call("POST", path, &f.owner, R"({"name":"X","side":"enemy"})").status, 400);
  EXPECT_EQ(api.Call("PUT", "/api/parties/" + id, &f.owner, R"({"side":"enemy"})").status, 400);
}

// Three members of one firm: the owner, an associate assigned to the walled case, and one
// who is not.
struct WalledFirm {
  Firm f = NewFirm("walled");
  User assignee = Api::Get().NewUser("assignee");
  User outsider = Api::Get().NewUser("outsider");
  core::Uuid open_case, walled_case;

  WalledFirm() {
    Join(assignee, f.tenant, "associate");
    Join(outsider, f.tenant, "associate");
    open_case = InsertCase(f.tenant, "5 O 5/26", "Offene Sache");
    walled_case = InsertCase(f.tenant, "6 O 6/26", "Berufung Geheimsache");
    AddParty(f, open_case, "Fischer GmbH", "client");
    AddParty(f, walled_case, "Fischer AG", "opponent");
    Wall(walled_case);
    Assign(walled_case, assignee);
  }
};

TEST(ConflictCheck, WalledCasesShowOnlyTheirNumberToOthers) {
  auto& api = Api::Get();
  WalledFirm w;
  std::string body = R"({"names":["Fischer"]})";
  for (const User* u : {&w.f.owner, &w.assignee}) {
    auto r = api.Call("POST", "/api/conflict-check", u, body);
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = r.Json();
    auto hits = HitsOf(At(j, "results").items[0]);
    std::sort(hits.begin(), hits.end());
    EXPECT_EQ(hits,
              (std::vector<std::string>{"5 O 5/26|Fischer GmbH|false", "6 O 6/26|Fischer AG|true"}))
        << u->email;
  }
  auto r = api.Call("POST", "/api/conflict-check", &w.outsider, body);
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  const Node* walled = nullptr;
  for (const auto& h : At(At(j, "results").items[0], "hits").items) {
    if (Text(At(h, "case_number")) == "6 O 6/26") walled = &h;
  }
  ASSERT_NE(walled, nullptr) << "a conflict must be seen: " << r.body;
  EXPECT_EQ(Keys(*walled),
            (std::vector<std::string>{"case_number", "restricted", "score", "exact", "conflict"}));
  EXPECT_EQ(Text(At(*walled, "restricted")), "true");
  EXPECT_EQ(Text(At(*walled, "conflict")), "true");
  EXPECT_EQ(r.body.find("Geheimsache"), std::string::npos);
  EXPECT_EQ(r.body.find(w.walled_case.ToString()), std::string::npos);

  // The record shows the same to each reader: the assignee's check read by the outsider.
  auto own = api.Call("POST", "/api/conflict-check", &w.assignee,
                      R"({"names":["Fischer"],"case_id":")" + w.walled_case.ToString() + "\"}");
  ASSERT_EQ(own.status, 200);
  auto listed = api.Call("GET", "/api/conflict-checks", &w.outsider);
  EXPECT_EQ(listed.body.find("Fischer AG"), std::string::npos) << listed.body;
  EXPECT_EQ(listed.body.find(w.walled_case.ToString()), std::string::npos) << listed.body;
  EXPECT_NE(listed.body.find("6 O 6/26"), std::string::npos) << listed.body;
  auto by_owner = api.Call("GET", "/api/conflict-checks", &w.f.owner);
  EXPECT_NE(by_owner.body.find("Fischer AG"), std::string::npos);
  // A walled case is no case to check for, nor to list the checks of, for others.
  auto refused = api.Call("POST", "/api/conflict-check", &w.outsider,
                          R"({"names":["X"],"case_id":")" + w.walled_case.ToString() + "\"}");
  EXPECT_EQ(refused.body, "{\"error\":\"case not found\"}\n");
  auto of_walled =
      api.Call("GET", "/api/conflict-checks?case_id=" + w.walled_case.ToString(), &w.outsider);
  EXPECT_EQ(of_walled.body, "{\"conflict_checks\":[]}\n");
}

// The hits of a search as "type|title", best first.
std::vector<std::string> Search(const User& u, std::string_view query,
                                std::string_view extra = {}) {
  auto r = Api::Get().Call("GET", "/api/search?q=" + PercentEncode(query) + std::string(extra), &u);
  EXPECT_EQ(r.status, 200) << r.body;
  std::vector<std::string> out;
  if (r.status != 200) return out;
  auto j = r.Json();
  for (const auto& h : At(j, "results").items) {
    out.push_back(Text(At(h, "type")) + "|" + Text(At(h, "title")));
  }
  return out;
}

TEST(Search, FindsByStemCaseNumberAndMisspeltName) {
  auto& api = Api::Get();
  auto f = NewFirm("search");
  auto c = InsertCase(f.tenant, "4 O 123/26", "Patentverletzung Pumpen");
  auto upc = InsertCase(f.tenant, "UPC_CFI_7/2026", "Nichtigkeitsklage");
  AddParty(f, c, "Müller Maschinenbau GmbH", "client");
  auto note = api.Call("POST", "/api/notes", &f.owner,
                       R"({"case_id":")" + upc.ToString() +
                           R"(","content":"Die Berufung wird <b>vorbereitet</b> & eingelegt."})");
  ASSERT_EQ(note.status, 201) << note.body;
  auto other = NewFirm("search-other");
  InsertCase(other.tenant, "4 O 123/26", "Fremde Berufung");

  EXPECT_EQ(Search(f.owner, "Berufungen"),
            (std::vector<std::string>{"note|Die Berufung wird <b>vorbereitet</b> & eingelegt."}));
  EXPECT_EQ(Search(f.owner, "4 O 123/26").front(), "case|Patentverletzung Pumpen");
  EXPECT_EQ(Search(f.owner, "UPC_CFI_7/2026").front(), "case|Nichtigkeitsklage");
  EXPECT_EQ(Search(f.owner, "Mueler"),
            (std::vector<std::string>{"party|Müller Maschinenbau GmbH"}));
  EXPECT_EQ(Search(f.owner, "Pumpe"), (std::vector<std::string>{"case|Patentverletzung Pumpen"}));
  EXPECT_TRUE(Search(f.owner, "Pumpe", "&types=parties,notes").empty());
  EXPECT_TRUE(Search(f.owner, "Zeppelin").empty());

  // The snippet is escaped text with the matched words marked.
  auto r = api.Call("GET", "/api/search?q=Berufung&types=notes", &f.owner);
  auto j = r.Json();
  ASSERT_EQ(At(j, "results").items.size(), 1u);
  const auto& hit = At(j, "results").items[0];
  std::string snippet = Text(At(hit, "snippet"));
  EXPECT_NE(snippet.find("<mark>Berufung</mark> wird &lt;b&gt;vorbereitet&lt;/b&gt; &amp;"),
            std::string::npos)
      << snippet;
  EXPECT_EQ(Text(At(hit, "case_id")), upc.ToString());
  EXPECT_EQ(Text(At(hit, "case_number")), "UPC_CFI_7/2026");

  struct Bad {
    std::string query, error;
  } bad[] = {
      {"", "q is required"},
      {"?q=%20", "q is required"},
      {"?q=" + Repeat("a", 201), "q exceeds maximum length"},
      {"?q=a&types=cases,people",
       "invalid types (use cases, parties, notes, deadlines, "
       "documents, appointments)"},
  };
  for (const auto& b : bad) {
    auto res = api.Call("GET", "/api/search" + b.query, &f.owner);
    EXPECT_EQ(res.status, 400) << b.query;
    EXPECT_EQ(res.body, "{\"error\":\"" + b.error + "\"}\n") << b.query;
  }
}

TEST(Search, LeavesWalledCasesOutForOthers) {
  auto& api = Api::Get();
  WalledFirm w;
  auto note = api.Call(
      "POST", "/api/notes", &w.f.owner,
      R"({"case_id":")" + w.walled_case.ToString() + R"(","content":"Berufung gegen Fischer"})");
  ASSERT_EQ(note.status, 201) << note.body;
  EXPECT_EQ(Scalar("INSERT INTO deadlines (id, tenant_id, case_id, title, due_date, source, "
                   "status, created_at, updated_at) VALUES (gen_random_uuid(), $1, $2, "
                   "'Frist zur Berufung', '2026-03-01', 'manual', 'pending', now(), now()) "
                   "RETURNING 'ok'",
                   db::MakeParams(w.f.tenant, w.walled_case)),
            "ok");

  auto everything = std::vector<std::string>{
      "case|Berufung Geheimsache", "deadline|Frist zur Berufung", "note|Berufung gegen Fischer"};
  for (const User* u : {&w.f.owner, &w.assignee}) {
    auto hits = Search(*u, "Berufung");
    std::sort(hits.begin(), hits.end());
    EXPECT_EQ(hits, everything) << u->email;
    EXPECT_EQ(Search(*u, "6 O 6/26").front(), "case|Berufung Geheimsache");
  }
  EXPECT_TRUE(Search(w.outsider, "Berufung").empty());
  // Similar case numbers may show; the walled one never.
  for (const auto& hit : Search(w.outsider, "6 O 6/26")) {
    EXPECT_EQ(hit.find("Geheimsache"), std::string::npos) << hit;
  }
  EXPECT_EQ(Search(w.outsider, "Fischer"), (std::vector<std::string>{"party|Fischer GmbH"}));
}

}  // namespace
