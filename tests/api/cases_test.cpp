// Cases over real HTTP: listing, the single-case read, creation, partial updates, archiving,
// the history and audit entries they leave, and isolation between tenants.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "support/api.hpp"

namespace {

using core::json::Node;
using testsupport::Api;
using testsupport::At;
using testsupport::Audits;
using testsupport::Firm;
using testsupport::IdOf;
using testsupport::InsertCase;
using testsupport::Join;
using testsupport::Keys;
using testsupport::NewFirm;
using testsupport::PercentEncode;
using testsupport::Repeat;
using testsupport::Response;
using testsupport::SameJson;
using testsupport::Scalar;
using testsupport::Snapshot;
using testsupport::Text;

Response CreateCase(const Firm& f, std::string_view body) {
  return Api::Get().Call("POST", "/api/cases", &f.owner, body);
}

struct Event {
  std::string type, title;
  bool description_null, one_time, empty_metadata;
  std::string created_by;
};

// The history of a case, oldest first.
std::vector<Event> EventsOf(const core::Uuid& case_id) {
  auto rows = Api::Get().db().Query(
      "SELECT event_type, title, description IS NULL, "
      "event_date = created_at AND created_at = updated_at, metadata = '{}'::jsonb, "
      "created_by::text FROM case_events WHERE case_id = $1 ORDER BY created_at, id",
      case_id);
  std::vector<Event> out;
  for (int i = 0; rows && i < rows->size(); ++i) {
    out.push_back({std::string(rows->Text(i, 0)), std::string(rows->Text(i, 1)),
                   rows->Text(i, 2) == "t", rows->Text(i, 3) == "t", rows->Text(i, 4) == "t",
                   std::string(rows->Text(i, 5))});
  }
  return out;
}

TEST(Cases, CreateValidatesStoresAndRecords) {
  auto f = NewFirm("create");
  std::string long_number = R"({"case_number":")" + Repeat("ä", 101) + R"(","title":"T"})";
  struct Bad {
    std::string body, error;
  } bad[] = {
      {"", "invalid JSON body"},
      {R"({"case_number":"A","title":"T",})", "invalid JSON body"},
      {R"({"case_number":"A","title":5})", "invalid JSON body"},
      {"null", "case_number and title are required"},
      {R"({"case_number":"A"})", "case_number and title are required"},
      {R"({"case_number":"","title":"T"})", "case_number and title are required"},
      {R"({"case_number":")" + Repeat("1", 101) + R"(","title":""})",
       "case_number and title are required"},
      {long_number, "case_number exceeds maximum length"},
      {R"({"case_number":")" + Repeat("1", 101) + R"(","title":")" + Repeat("a", 501) + "\"}",
       "case_number exceeds maximum length"},
      {R"({"case_number":"A","title":")" + Repeat("ä", 501) + "\"}",
       "title exceeds maximum length"},
  };
  for (const auto& b : bad) {
    auto r = CreateCase(f, b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_EQ(r.body, "{\"error\":\"" + b.error + "\"}\n") << b.body;
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM cases WHERE tenant_id = $1", db::MakeParams(f.tenant)),
            "0");
  EXPECT_TRUE(Audits(f.tenant, "case").empty());

  const std::vector<std::string> kBare = {"id",         "tenant_id",  "case_number",
                                          "title",      "status",     "metadata",
                                          "created_at", "updated_at", "restricted"};
  struct Good {
    std::string body, status;
    std::vector<std::string> keys;
  } good[] = {
      {R"({"case_number":"AZ 1/24","title":"Müller ./. Schmidt","court":null,"x":1})", "active",
       kBare},
      {R"({"CASE_NUMBER":"AZ 2/24","title":"T","status":"","case_type":"civil","court":"LG",)"
       R"("court_ref":"3 O 1/24"})",
       "active",
       {"id", "tenant_id", "case_number", "title", "case_type", "court", "court_ref", "status",
        "metadata", "created_at", "updated_at", "restricted"}},
      {R"({"case_number":"AZ 3/24","title":"T","status":"closed"})", "closed", kBare},
      {R"({"case_number":")" + Repeat("ä", 100) + R"(","title":")" + Repeat("ä", 500) + "\"}",
       "active", kBare},
  };
  for (const auto& g : good) {
    auto r = CreateCase(f, g.body);
    ASSERT_EQ(r.status, 201) << g.body << " " << r.body;
    auto c = r.Json();
    EXPECT_EQ(Keys(c), g.keys) << g.body;
    EXPECT_EQ(Text(At(c, "tenant_id")), f.tenant.ToString());
    EXPECT_EQ(Text(At(c, "status")), g.status);
    EXPECT_EQ(Text(At(c, "metadata")), "{}");
    EXPECT_EQ(Text(At(c, "created_at")), Text(At(c, "updated_at")));
    auto id = IdOf(r);

    // Only the creation event, whatever the initial status.
    auto events = EventsOf(id);
    ASSERT_EQ(events.size(), 1u) << g.body;
    EXPECT_EQ(events[0].type, "case_created");
    EXPECT_EQ(events[0].title, "Case created");
    EXPECT_TRUE(events[0].description_null && events[0].one_time && events[0].empty_metadata);
    EXPECT_EQ(events[0].created_by, f.owner.id.ToString());

    auto audit = Audits(f.tenant, "case");
    ASSERT_FALSE(audit.empty());
    EXPECT_EQ(audit.back().action, "create");
    EXPECT_EQ(audit.back().entity_id, id.ToString());
    EXPECT_EQ(audit.back().user_id, f.owner.id.ToString());
    EXPECT_EQ(audit.back().old_values, "");
    EXPECT_TRUE(SameJson(audit.back().new_values, r)) << audit.back().new_values;
  }
  EXPECT_EQ(Audits(f.tenant, "case").size(), std::size(good));
  auto second = CreateCase(f, good[1].body);
  EXPECT_EQ(Text(At(second.Json(), "case_number")), "AZ 2/24") << "keys match ignoring letter case";
}

TEST(Cases, CreateAndArchiveNeedThePermission) {
  auto& api = Api::Get();
  auto f = NewFirm("gate");
  auto secretary = api.NewUser("secretary");
  ASSERT_TRUE(Join(secretary, f.tenant, "secretary"));
  auto id = InsertCase(f.tenant, "G-1", "Gate");
  auto before = Snapshot(f.tenant);
  for (auto [method, path] : {std::pair{"POST", std::string("/api/cases")},
                              std::pair{"DELETE", "/api/cases/" + id.ToString()}}) {
    auto r = api.Call(method, path, &secretary, R"({"case_number":"A","title":"T"})");
    EXPECT_EQ(r.status, 403) << method;
    EXPECT_EQ(r.body, "{\"error\":\"insufficient permissions\"}") << method;
  }
  EXPECT_EQ(Snapshot(f.tenant), before);
  EXPECT_EQ(api.Call("PUT", "/api/cases/" + id.ToString(), &secretary, R"({"court":"AG"})").status,
            200)
      << "updates have no gate";
  EXPECT_EQ(api.Call("GET", "/api/cases/" + id.ToString(), &secretary).status, 200);
}

TEST(Cases, ListPagesNewestFirstWithClampedBounds) {
  auto& api = Api::Get();
  auto f = NewFirm("pager");
  // N-1 .. N-105, N-105 updated last.
  ASSERT_TRUE(api.db()
                  .Query("INSERT INTO cases (id, tenant_id, case_number, title, status, metadata, "
                         "created_at, updated_at) SELECT gen_random_uuid(), $1, 'N-' || i, "
                         "'Case ' || i, 'active', '{}', t, t FROM generate_series(1, 105) i, "
                         "LATERAL (SELECT timestamptz '2024-01-01' + i * interval '1 minute') s(t)",
                         f.tenant)
                  .has_value());
  struct Page {
    std::string query;
    std::size_t size;
    std::string first;
  } pages[] = {
      {"", 20, "N-105"},
      {"?limit=0", 20, "N-105"},
      {"?limit=-3", 20, "N-105"},
      {"?limit=ten", 20, "N-105"},
      {"?limit=500", 100, "N-105"},
      {"?limit=100&offset=0", 100, "N-105"},
      {"?limit=5&offset=-5", 5, "N-105"},
      {"?limit=5&offset=x", 5, "N-105"},
      {"?limit=5&offset=3", 5, "N-102"},
      {"?offset=100", 5, "N-5"},
  };
  for (const auto& p : pages) {
    auto r = api.Call("GET", "/api/cases" + p.query, &f.owner);
    ASSERT_EQ(r.status, 200) << p.query << " " << r.body;
    auto body = r.Json();
    EXPECT_EQ(Keys(body), (std::vector<std::string>{"cases", "total"}));
    EXPECT_EQ(Text(At(body, "total")), "105") << p.query;
    const auto& cases = At(body, "cases").items;
    ASSERT_EQ(cases.size(), p.size) << p.query;
    EXPECT_EQ(Text(At(cases[0], "case_number")), p.first) << p.query;
    for (std::size_t i = 1; i < cases.size(); ++i) {
      EXPECT_GT(Text(At(cases[i - 1], "updated_at")), Text(At(cases[i], "updated_at")));
    }
  }
  auto past = api.Call("GET", "/api/cases?offset=200", &f.owner);
  EXPECT_EQ(past.body, "{\"cases\":null,\"total\":105}\n");
}

TEST(Cases, ListFiltersAndSearchesWithWildcards) {
  auto& api = Api::Get();
  auto f = NewFirm("search");
  InsertCase(f.tenant, "2024/001", "Alpha GmbH");
  InsertCase(f.tenant, "X-1", "Rechnung 2024 offen");
  InsertCase(f.tenant, "X-2", "ABC Holding", "closed", "civil");
  InsertCase(f.tenant, "X-3", "a_c Test", "active", "criminal");
  // A case of another firm that matches every search below.
  auto other = NewFirm("search-other");
  InsertCase(other.tenant, "2024/999", "abc 2024 a_c Alpha", "closed", "civil");

  using Set = std::set<std::string>;
  struct Query {
    std::string query;
    Set want;
  } queries[] = {
      {"", {"2024/001", "X-1", "X-2", "X-3"}},
      {"?search=2024", {"2024/001", "X-1"}},
      {"?search=abc", {"X-2"}},
      {"?search=ALPHA", {"2024/001"}},
      {"?search=" + PercentEncode("%"), {"2024/001", "X-1", "X-2", "X-3"}},
      {"?search=a_c", {"X-2", "X-3"}},
      {"?search=" + PercentEncode("x-"), {"X-1", "X-2", "X-3"}},
      {"?status=closed", {"X-2"}},
      {"?type=criminal", {"X-3"}},
      {"?status=active&search=2024", {"2024/001", "X-1"}},
      {"?status=Closed", {}},
      {"?type=civil&status=active", {}},
      {"?search=nothing", {}},
  };
  for (const auto& q : queries) {
    auto r = api.Call("GET", "/api/cases" + q.query, &f.owner);
    ASSERT_EQ(r.status, 200) << q.query << " " << r.body;
    auto body = r.Json();
    Set got;
    for (const auto& c : At(body, "cases").items) got.insert(Text(At(c, "case_number")));
    EXPECT_EQ(got, q.want) << q.query;
    EXPECT_EQ(Text(At(body, "total")), std::to_string(q.want.size())) << q.query;
    if (q.want.empty()) {
      EXPECT_EQ(r.body, "{\"cases\":null,\"total\":0}\n") << q.query;
    }
  }

  struct Length {
    std::string search;
    int status;
  } lengths[] = {
      {Repeat("a", 200), 200},
      {Repeat("ä", 200), 200},
      {Repeat("a", 201), 400},
      {Repeat("ä", 201), 400},
  };
  for (const auto& l : lengths) {
    auto r = api.Call("GET", "/api/cases?search=" + PercentEncode(l.search), &f.owner);
    EXPECT_EQ(r.status, l.status) << l.search.size();
    if (l.status == 400) {
      EXPECT_EQ(r.body, "{\"error\":\"search exceeds maximum length\"}\n");
    }
  }
}

// Asked for by X-Tenant-ID, the list reads the membership in the same round trip as the
// cases: a member gets the firm's list, anyone else the answer of every other tenant route,
// before any refusal of the query, and a membership ends with its row.
TEST(Cases, ListByTheTenantHeaderAnswersMembersOnly) {
  auto& api = Api::Get();
  auto f = NewFirm("header");
  auto other = NewFirm("header-other");
  InsertCase(f.tenant, "H-1", "Mine");
  InsertCase(other.tenant, "O-1", "Theirs");
  auto clerk = api.NewUser("header-clerk");
  ASSERT_TRUE(Join(clerk, f.tenant, "paralegal"));
  ASSERT_TRUE(Join(clerk, other.tenant, "paralegal"));

  const std::string deny = "{\"error\":\"no access to tenant\"}\n";
  const std::string too_long = "?search=" + Repeat("a", 201);
  struct Case {
    std::string name;
    const testsupport::User* user;
    core::Uuid tenant;
    std::string query;
    int status;
    std::string body;  // the exact answer, or the one case number listed
  } cases[] = {
      {"owner", &f.owner, f.tenant, "", 200, "H-1"},
      {"member of two firms, each by its header", &clerk, other.tenant, "", 200, "O-1"},
      {"member of two firms, the other", &clerk, f.tenant, "?search=H", 200, "H-1"},
      {"another firm", &f.owner, other.tenant, "", 403, deny},
      {"no such tenant", &f.owner, core::Uuid::NewV4(), "", 403, deny},
      {"another firm, search too long", &f.owner, other.tenant, too_long, 403, deny},
      {"another firm, malformed query", &f.owner, other.tenant, "?status=%00", 403, deny},
      {"member, search too long", &f.owner, f.tenant, too_long, 400,
       "{\"error\":\"search exceeds maximum length\"}\n"},
      {"member, malformed query", &f.owner, f.tenant, "?status=%00", 400,
       "{\"error\":\"invalid status\"}\n"},
  };
  auto list = [&](const testsupport::User& u, const core::Uuid& tenant, const std::string& q) {
    return api.Call("GET", "/api/cases" + q, &u, {}, {{"X-Tenant-ID", tenant.ToString()}});
  };
  for (const auto& c : cases) {
    auto r = list(*c.user, c.tenant, c.query);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.body) << c.name;
      continue;
    }
    auto body = r.Json();
    ASSERT_EQ(At(body, "cases").items.size(), 1u) << c.name << " " << r.body;
    EXPECT_EQ(Text(At(At(body, "cases").items[0], "case_number")), c.body) << c.name;
    EXPECT_EQ(Text(At(body, "total")), "1") << c.name;
  }

  ASSERT_TRUE(api.db()
                  .Query("DELETE FROM user_tenants WHERE user_id = $1 AND tenant_id = $2", clerk.id,
                         other.tenant)
                  .has_value());
  EXPECT_EQ(list(clerk, other.tenant, "").body, deny);
  EXPECT_EQ(list(clerk, f.tenant, "").status, 200);
}

// Unsearched totals come from counts the database keeps beside the cases: after every kind
// of write (several rows at once, keys swapped within a statement, a case moved between
// firms, deletion, the API's own writes, concurrent creations) each filter's total is the
// number of matching rows, in both firms.
TEST(Cases, ListTotalsFollowEveryWriteOfTheCases) {
  auto& api = Api::Get();
  auto a = NewFirm("totals-a");
  auto b = NewFirm("totals-b");
  struct Filter {
    std::string status, type;
  } filters[] = {{"", ""},      {"active", ""}, {"closed", ""},      {"archived", ""},
                 {"", "civil"}, {"", "patent"}, {"active", "civil"}, {"closed", "patent"}};
  auto check = [&](std::string_view step) {
    for (const Firm* f : {&a, &b}) {
      for (const auto& flt : filters) {
        std::string query = "?limit=1";
        if (!flt.status.empty()) query += "&status=" + flt.status;
        if (!flt.type.empty()) query += "&type=" + flt.type;
        auto r = api.Call("GET", "/api/cases" + query, &f->owner);
        ASSERT_EQ(r.status, 200) << step << query << " " << r.body;
        auto want = Scalar(
            "SELECT COUNT(*) FROM cases WHERE tenant_id = $1 AND ($2 = '' OR status = $2) "
            "AND ($3 = '' OR case_type = $3)",
            db::MakeParams(f->tenant, flt.status, flt.type));
        EXPECT_EQ(Text(At(r.Json(), "total")), want) << step << " " << query;
      }
    }
  };
  auto run = [&](std::string_view sql) {
    ASSERT_TRUE(api.db().Query(sql, a.tenant, b.tenant).has_value()) << sql;
  };
  check("empty");
  struct Step {
    std::string name, sql;
  } steps[] = {
      {"rows inserted at once",
       "INSERT INTO cases (id, tenant_id, case_number, title, case_type, status, metadata, "
       "created_at, updated_at) SELECT gen_random_uuid(), CASE WHEN i % 4 = 0 THEN $2::uuid ELSE "
       "$1::uuid "
       "END, 'M-' || i, 'Case', (ARRAY['civil', 'patent', NULL])[1 + i % 3], "
       "CASE WHEN i % 5 = 0 THEN 'closed' ELSE 'active' END, '{}', now(), now() "
       "FROM generate_series(1, 60) i"},
      {"status of several",
       "UPDATE cases SET status = 'closed' WHERE tenant_id = $1 AND "
       "case_number LIKE 'M-1%' AND tenant_id <> $2"},
      {"types set and cleared",
       "UPDATE cases SET case_type = CASE WHEN case_type IS NULL THEN 'civil' END "
       "WHERE tenant_id = $1 AND case_number LIKE 'M-2%' AND tenant_id <> $2"},
      {"no key changed", "UPDATE cases SET title = title || '!' WHERE tenant_id IN ($1, $2)"},
      {"statuses swapped",
       "UPDATE cases SET status = CASE status WHEN 'active' THEN 'closed' ELSE 'active' END "
       "WHERE tenant_id IN ($1, $2)"},
      {"moved to the other firm",
       "UPDATE cases SET tenant_id = $2 WHERE tenant_id = $1 AND case_number LIKE 'M-3%'"},
      {"deleted", "DELETE FROM cases WHERE case_number LIKE 'M-5%' AND tenant_id IN ($1, $2)"},
  };
  for (const auto& step : steps) {
    run(step.sql);
    check(step.name);
  }

  auto created = CreateCase(a, R"({"case_number":"API-1","title":"T","case_type":"patent"})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto id = Text(At(created.Json(), "id"));
  auto changed = api.Call("PUT", "/api/cases/" + id, &a.owner, R"({"status":"closed"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  check("created and changed by the API");
  ASSERT_EQ(api.Call("DELETE", "/api/cases/" + id, &a.owner).status, 200);
  check("archived by the API");

  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto r = CreateCase(a, fmt::format(R"({{"case_number":"C-{}-{}","title":"T"}})", t, i));
        EXPECT_EQ(r.status, 201) << r.body;
      }
    });
  }
  for (auto& w : writers) w.join();
  check("concurrent creations");
}

TEST(Cases, DetailCarriesPartiesRecentEventsAndDeadlineCount) {
  auto& api = Api::Get();
  auto f = NewFirm("detail");
  auto bare = InsertCase(f.tenant, "D-0", "Bare");
  auto busy = InsertCase(f.tenant, "D-1", "Busy");
  auto q = [&](std::string_view sql, const auto&... args) {
    auto done = api.db().Query(sql, args...);
    ASSERT_TRUE(done.has_value()) << sql << ": " << (done ? "" : done.error().message());
  };
  q("INSERT INTO case_events (id, tenant_id, case_id, event_type, title, metadata, created_at, "
    "updated_at) SELECT gen_random_uuid(), $1, $2, 'note', 'E' || lpad(i::text, 2, '0'), '{}', t, "
    "t FROM generate_series(1, 25) i, "
    "LATERAL (SELECT timestamptz '2024-05-01' + i * interval '1 hour') s(t)",
    f.tenant, busy);
  for (auto name : {"Carl", "Anna", "Bernd"}) {
    q("INSERT INTO parties (id, tenant_id, case_id, name) VALUES ($1, $2, $3, $4)",
      core::Uuid::NewV4(), f.tenant, busy, std::string(name));
  }
  for (auto status : {"pending", "completed", "pending"}) {
    q("INSERT INTO deadlines (id, tenant_id, case_id, title, due_date, source, status, "
      "created_at, updated_at) VALUES ($1, $2, $3, 'Frist', '2025-03-30', 'manual', $4, now(), "
      "now())",
      core::Uuid::NewV4(), f.tenant, busy, std::string(status));
  }

  auto empty = api.Call("GET", "/api/cases/" + bare.ToString(), &f.owner);
  ASSERT_EQ(empty.status, 200) << empty.body;
  auto e = empty.Json();
  EXPECT_EQ(Keys(e), (std::vector<std::string>{"id", "tenant_id", "case_number", "title", "status",
                                               "metadata", "created_at", "updated_at", "restricted",
                                               "parties", "recent_events", "deadlines_count"}));
  EXPECT_EQ(Text(At(e, "parties")), "null");
  EXPECT_EQ(Text(At(e, "recent_events")), "null");
  EXPECT_EQ(Text(At(e, "deadlines_count")), "0");

  std::string upper = busy.ToString();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto full = api.Call("GET", "/api/cases/" + upper, &f.owner);
  ASSERT_EQ(full.status, 200) << full.body;
  auto d = full.Json();
  EXPECT_EQ(Text(At(d, "id")), busy.ToString());
  std::vector<std::string> names;
  for (const auto& p : At(d, "parties").items) names.push_back(Text(At(p, "name")));
  EXPECT_EQ(names, (std::vector<std::string>{"Anna", "Bernd", "Carl"}));
  EXPECT_EQ(Text(At(At(d, "parties").items[0], "contact_info")), "null") << "written as null";
  const auto& events = At(d, "recent_events").items;
  ASSERT_EQ(events.size(), 20u);
  EXPECT_EQ(Text(At(events.front(), "title")), "E25");
  EXPECT_EQ(Text(At(events.back(), "title")), "E06");
  EXPECT_EQ(Text(At(events.front(), "case_id")), busy.ToString());
  EXPECT_EQ(Text(At(d, "deadlines_count")), "3");

  struct Miss {
    std::string id;
    int status;
    std::string body;
  } misses[] = {
      {"not-a-uuid", 400, "{\"error\":\"invalid case ID\"}\n"},
      {busy.ToString().substr(1), 400, "{\"error\":\"invalid case ID\"}\n"},
      {core::Uuid::NewV4().ToString(), 404, "{\"error\":\"case not found\"}\n"},
  };
  for (const auto& m : misses) {
    auto r = api.Call("GET", "/api/cases/" + m.id, &f.owner);
    EXPECT_EQ(r.status, m.status) << m.id;
    EXPECT_EQ(r.body, m.body) << m.id;
  }
}

TEST(Cases, UpdateChangesOnlyWhatIsGiven) {
  auto& api = Api::Get();
  auto f = NewFirm("update");
  auto created = CreateCase(
      f, R"({"case_number":"U-1","title":"Old","case_type":"civil","court":"LG Berlin"})");
  ASSERT_EQ(created.status, 201);
  auto id = IdOf(created);
  std::string path = "/api/cases/" + id.ToString();
  Response last = created;

  using Want = std::map<std::string, std::optional<std::string>>;  // nullopt: key absent
  struct Step {
    std::string body;
    Want want;
    bool writes;
    std::optional<std::string> event;
  } steps[] = {
      {"{}", {}, false, std::nullopt},
      {R"({"unknown":1,"court":null,"court_ref":null})",
       {{"court", "LG Berlin"}, {"court_ref", std::nullopt}},
       false,
       std::nullopt},
      {R"({"court":""})", {{"court", ""}, {"case_type", "civil"}}, true, std::nullopt},
      {R"({"status":"active","court_ref":"1 O 2/24"})",
       {{"status", "active"}, {"court_ref", "1 O 2/24"}},
       true,
       std::nullopt},
      {R"({"status":"closed","TITLE":"New","case_number":"U-2"})",
       {{"status", "closed"}, {"title", "New"}, {"case_number", "U-2"}},
       true,
       "Status changed from active to closed"},
      {R"({"status":"Closed"})",
       {{"status", "Closed"}},
       true,
       "Status changed from closed to Closed"},
  };
  for (const auto& s : steps) {
    std::size_t audits = Audits(f.tenant, "case").size();
    std::size_t events = EventsOf(id).size();
    auto r = api.Call("PUT", path, &f.owner, s.body);
    ASSERT_EQ(r.status, 200) << s.body << " " << r.body;
    auto c = r.Json();
    auto before = last.Json();
    for (const auto& [key, value] : s.want) {
      if (value) {
        EXPECT_EQ(Text(At(c, key)), *value) << s.body << " " << key;
      } else {
        EXPECT_EQ(At(c, key).kind, Node::Kind::kNull) << s.body << " " << key;
      }
    }
    for (const auto& key : Keys(before)) {
      if (key == "updated_at" || s.want.contains(key)) continue;
      EXPECT_EQ(Text(At(c, key)), Text(At(before, key))) << s.body << " " << key;
    }
    EXPECT_EQ(Text(At(c, "updated_at")) != Text(At(before, "updated_at")), s.writes) << s.body;

    auto audit = Audits(f.tenant, "case");
    ASSERT_EQ(audit.size(), audits + (s.writes ? 1 : 0)) << s.body;
    if (s.writes) {
      EXPECT_EQ(audit.back().action, "update");
      EXPECT_EQ(audit.back().entity_id, id.ToString());
      EXPECT_TRUE(SameJson(audit.back().old_values, last)) << audit.back().old_values;
      EXPECT_TRUE(SameJson(audit.back().new_values, r)) << audit.back().new_values;
    }
    auto history = EventsOf(id);
    ASSERT_EQ(history.size(), events + (s.event ? 1 : 0)) << s.body;
    if (s.event) {
      EXPECT_EQ(history.back().type, "status_changed");
      EXPECT_EQ(history.back().title, *s.event);
      EXPECT_EQ(history.back().created_by, f.owner.id.ToString());
    }
    auto stored = api.Call("GET", path, &f.owner);
    EXPECT_EQ(Text(At(stored.Json(), "updated_at")), Text(At(c, "updated_at")));
    last = r;
  }

  auto unchanged = Snapshot(f.tenant);
  struct Bad {
    std::string path, body;
    int status;
    std::string error;
  } bad[] = {
      {path, R"({"title":")" + Repeat("ä", 501) + "\"}", 400, "title exceeds maximum length"},
      {path, R"({"case_number":")" + Repeat("1", 101) + "\"}", 400,
       "case_number exceeds maximum length"},
      {path, R"({"case_number":")" + Repeat("1", 101) + R"(","title":")" + Repeat("a", 501) + "\"}",
       400, "title exceeds maximum length"},
      {path, "", 400, "invalid JSON body"},
      {path, R"({"court":5})", 400, "invalid JSON body"},
      {"/api/cases/x", "{}", 400, "invalid case ID"},
      {"/api/cases/" + core::Uuid::NewV4().ToString(), R"({"title":"T"})", 404, "case not found"},
  };
  for (const auto& b : bad) {
    auto r = api.Call("PUT", b.path, &f.owner, b.body);
    EXPECT_EQ(r.status, b.status) << b.body;
    EXPECT_EQ(r.body, "{\"error\":\"" + b.error + "\"}\n") << b.body;
  }
  EXPECT_EQ(Snapshot(f.tenant), unchanged);
  EXPECT_EQ(api.Call("PUT", path, &f.owner, R"({"title":")" + Repeat("ä", 500) + "\"}").status,
            200);
}

TEST(Cases, ArchiveOnceThenNotFound) {
  auto& api = Api::Get();
  auto f = NewFirm("archive");
  auto created = CreateCase(f, R"({"case_number":"A-1","title":"T","status":"closed"})");
  auto id = IdOf(created);
  std::string path = "/api/cases/" + id.ToString();

  auto first = api.Call("DELETE", path, &f.owner);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "{\"status\":\"archived\"}\n");
  auto events = EventsOf(id);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events.back().type, "case_archived");
  EXPECT_EQ(events.back().title, "Case archived");
  EXPECT_EQ(events.back().created_by, f.owner.id.ToString());
  auto audit = Audits(f.tenant, "case");
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit.back().action, "delete");
  EXPECT_EQ(audit.back().entity_id, id.ToString());
  // Fixed texts, although the case was closed, not active.
  EXPECT_EQ(audit.back().old_values, R"({"status": "active"})");
  EXPECT_EQ(audit.back().new_values, R"({"status": "archived"})");

  auto after_first = Snapshot(f.tenant);
  for (const auto& again : {path, "/api/cases/" + core::Uuid::NewV4().ToString()}) {
    auto r = api.Call("DELETE", again, &f.owner);
    EXPECT_EQ(r.status, 404) << again;
    EXPECT_EQ(r.body, "{\"error\":\"case not found\"}\n") << again;
  }
  EXPECT_EQ(api.Call("DELETE", "/api/cases/nope", &f.owner).body,
            "{\"error\":\"invalid case ID\"}\n");
  EXPECT_EQ(Snapshot(f.tenant), after_first) << "a second archive writes nothing";

  auto read = api.Call("GET", path, &f.owner);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(Text(At(read.Json(), "status")), "archived");
  auto archived = api.Call("GET", "/api/cases?status=archived", &f.owner);
  EXPECT_EQ(Text(At(archived.Json(), "total")), "1");

  // An update restores it, and it can be archived again.
  auto restored = api.Call("PUT", path, &f.owner, R"({"status":"active"})");
  EXPECT_EQ(Text(At(restored.Json(), "status")), "active");
  EXPECT_EQ(EventsOf(id).back().title, "Status changed from archived to active");
  EXPECT_EQ(api.Call("DELETE", path, &f.owner).status, 200);
}

TEST(Cases, AnotherTenantsCaseIsIndistinguishableFromAMissingOne) {
  auto& api = Api::Get();
  auto mine = NewFirm("mine");
  auto theirs = NewFirm("theirs");
  auto created = CreateCase(theirs, R"({"case_number":"SECRET-77","title":"Theirs"})");
  auto foreign = IdOf(created).ToString();
  InsertCase(mine.tenant, "M-1", "Mine");

  auto mine_before = Snapshot(mine.tenant);
  auto theirs_before = Snapshot(theirs.tenant);
  struct Route {
    std::string method, body;
  } routes[] = {
      {"GET", ""},
      {"PUT", R"({"title":"taken","status":"closed"})"},
      {"PUT", "{}"},
      {"DELETE", ""},
  };
  for (const auto& rt : routes) {
    auto other = api.Call(rt.method, "/api/cases/" + foreign, &mine.owner, rt.body);
    auto missing =
        api.Call(rt.method, "/api/cases/" + core::Uuid::NewV4().ToString(), &mine.owner, rt.body);
    EXPECT_EQ(other.status, 404) << rt.method << " " << rt.body;
    EXPECT_EQ(other.status, missing.status) << rt.method << " " << rt.body;
    EXPECT_EQ(other.body, missing.body) << rt.method << " " << rt.body;
  }
  auto list = api.Call("GET", "/api/cases?search=SECRET", &mine.owner);
  EXPECT_EQ(list.body, "{\"cases\":null,\"total\":0}\n");
  auto own_list = api.Call("GET", "/api/cases", &mine.owner);
  EXPECT_EQ(Text(At(own_list.Json(), "total")), "1");

  EXPECT_EQ(Snapshot(mine.tenant), mine_before);
  EXPECT_EQ(Snapshot(theirs.tenant), theirs_before);
}

// A history entry the database refuses does not fail the change it records: the case is
// stored, and the lost entry is logged with its statement, cause, tenant and case.
TEST(Cases, AHistoryEntryThatCannotBeWrittenIsLoggedAndTheChangeStands) {
  using namespace std::chrono_literals;
  auto& api = Api::Get();
  auto f = NewFirm("history");
  // Refuses this tenant's entries only, so that nothing else meets the trigger.
  const std::string fn = "refuse_history_" + f.tenant.ToString().substr(0, 8);
  Scalar("CREATE FUNCTION " + fn +
         "() RETURNS trigger LANGUAGE plpgsql AS "
         "$$BEGIN RAISE EXCEPTION 'history refused'; END$$");
  Scalar("CREATE TRIGGER " + fn +
         " BEFORE INSERT ON case_events FOR EACH ROW WHEN (NEW.tenant_id = '" +
         f.tenant.ToString() + "') EXECUTE FUNCTION " + fn + "()");
  auto created = CreateCase(f, R"({"case_number":"H-1","title":"History"})");
  Scalar("DROP TRIGGER " + fn + " ON case_events");
  Scalar("DROP FUNCTION " + fn + "()");

  ASSERT_EQ(created.status, 201) << created.body;
  const auto id = IdOf(created);
  EXPECT_EQ(Scalar("SELECT title FROM cases WHERE id = $1", db::MakeParams(id)), "History");
  EXPECT_TRUE(EventsOf(id).empty());
  ASSERT_TRUE(api.server().WaitForLine(id.ToString(), 5s));
  std::string logged;
  for (const auto& line : api.server().Lines()) {
    if (line.find(id.ToString()) != std::string::npos) logged = line;
  }
  for (std::string_view part : {"\"level\":\"ERROR\"", "case event: failed to write entry",
                                "insert_case_event", "history refused", "case_created"}) {
    EXPECT_NE(logged.find(part), std::string::npos) << part << " in " << logged;
  }
  EXPECT_NE(logged.find(f.tenant.ToString()), std::string::npos) << logged;
}

}  // namespace
