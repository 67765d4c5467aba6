// Tenant isolation over the whole route table: a member of firm A who uses the ids of
// firm B gets exactly the answer of unknown ids, and nothing of firm B changes. A route
// added later is covered by this test once its ids are named in the tables below.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "app/modules.hpp"
#include "core/config.hpp"
#include "router/router.hpp"
#include "support/api.hpp"

namespace {

using testsupport::Api;
using testsupport::Scalar;

// The ids of one firm's things, by the placeholder the tables below use.
using Ids = std::map<std::string, std::string>;

// Which thing each path parameter names, by route pattern and parameter name.
std::string Kind(std::string_view path, std::string_view param) {
  if (param == "uid") return "user";
  if (path.starts_with("/api/tenants/")) return "tenant";
  if (path.starts_with("/api/cases/")) return "case";
  if (path.starts_with("/api/parties/")) return "party";
  if (path.starts_with("/api/case-events/")) return "event";
  if (path.starts_with("/api/notes/")) return "note";
  if (path.starts_with("/api/deadlines/")) return "deadline";
  if (path.starts_with("/api/appointments/")) return "appointment";
  if (path.starts_with("/api/templates/")) return "template";
  if (path.starts_with("/api/time-entries/")) return "time_entry";
  if (path.starts_with("/api/invoices/")) return "invoice";
  if (path.starts_with("/api/notifications/")) return "notification";
  if (path.starts_with("/api/documents/")) return "document";
  return {};
}

// Shared reference data, the same for every firm: not a matter of isolation.
bool SharedData(std::string_view param) { return param == "type" || param == "code"; }

// Ids that travel in the query or the body, by route ("METHOD path").
const std::map<std::string, std::vector<std::pair<std::string, std::string>>>& Extras() {
  static const std::map<std::string, std::vector<std::pair<std::string, std::string>>> m = {
      {"GET /api/notes",
       {{"?case_id={case}", ""},
        {"?deadline_id={deadline}", ""},
        {"?appointment_id={appointment}", ""},
        {"?case_event_id={event}", ""}}},
      {"POST /api/notes",
       {{"", R"({"case_id":"{case}","content":"x"})"},
        {"", R"({"deadline_id":"{deadline}","content":"x"})"},
        {"", R"({"appointment_id":"{appointment}","content":"x"})"},
        {"", R"({"case_event_id":"{event}","content":"x"})"}}},
      {"GET /api/appointments", {{"?case_id={case}", ""}}},
      {"POST /api/appointments",
       {{"", R"({"title":"x","start_at":"2026-01-05T09:00:00Z","case_id":"{case}"})"}}},
      {"PUT /api/appointments/{id}", {{"", R"({"title":"x","start_at":"2026-01-05T09:00:00Z"})"}}},
      {"POST /api/cases/{id}/assignments", {{"", R"({"user_id":"{user}","role":"lead"})"}}},
      {"POST /api/cases/{id}/parties", {{"", R"({"name":"x"})"}}},
      {"PUT /api/parties/{partyId}", {{"", R"({"name":"x"})"}}},
      {"PUT /api/notes/{id}", {{"", R"({"content":"x"})"}}},
      {"POST /api/cases/{caseID}/deadlines", {{"", R"({"title":"x","due_date":"2026-01-05"})"}}},
      {"POST /api/cases/{caseID}/deadlines/batch",
       {{"", R"({"deadlines":[{"title":"x","due_date":"2026-01-05"}]})"}}},
      {"PUT /api/deadlines/{deadlineID}", {{"", R"({"title":"x"})"}}},
      {"PUT /api/cases/{id}", {{"", R"({"title":"x"})"}}},
      {"PUT /api/tenants/{id}/settings", {{"", R"({"demo":true})"}}},
      {"POST /api/tenants/{id}/invite", {{"", R"({"email":"nobody@example.com"})"}}},
      {"PUT /api/tenants/{id}/members/{uid}/role", {{"", R"({"role":"partner"})"}}},
      {"GET /api/audit-log", {{"?entity_id={case}", ""}, {"?user_id={user}", ""}}},
      {"PUT /api/templates/{id}", {{"", R"({"name":"x"})"}}},
      {"POST /api/templates/{id}/render", {{"?case_id={case}", ""}}},
      {"GET /api/time-entries", {{"?case_id={case}", ""}, {"?user_id={user}", ""}}},
      {"POST /api/cases/{id}/time-entries",
       {{"", R"({"date":"2026-01-05","duration_minutes":5,"description":"x"})"}}},
      {"PUT /api/time-entries/{id}", {{"", R"({"description":"x"})"}}},
      {"PUT /api/billing-rates",
       {{"", R"({"rate":1,"valid_from":"2026-01-05","user_id":"{user}"})"}}},
      {"GET /api/invoices", {{"?case_id={case}", ""}}},
      {"POST /api/invoices",
       {{"", R"({"client_name":"x","case_id":"{case}"})"},
        {"", R"({"client_name":"x","case_id":"{case}","time_entry_ids":["{time_entry}"]})"}}},
      {"PUT /api/invoices/{id}", {{"", R"({"notes":"x"})"}}},
      {"PATCH /api/invoices/{id}/status", {{"", R"({"status":"sent"})"}}},
      {"POST /api/conflict-check", {{"", R"({"names":["Client"],"case_id":"{case}"})"}}},
      {"GET /api/conflict-checks", {{"?case_id={case}", ""}}},
  };
  return m;
}

// Replaces each "{kind}" with that kind's id, so "/api/cases/{case}/parties" becomes a path with a
// real id. The braces of a JSON body are left alone because only the exact key matches. The search
// restarts at the front each time and ends because an id never contains a placeholder.
std::string Fill(std::string text, const Ids& ids) {
  for (const auto& [kind, id] : ids) {
    std::string key = "{" + kind + "}";
    for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key)) {
      text.replace(pos, key.size(), id);
    }
  }
  return text;
}

// Everything firm B owns, as one text.
std::string Everything(const core::Uuid& tenant) {
  static const char* kTables[] = {"tenants",      "user_tenants",  "cases",     "parties",
                                  "case_events",  "notes",         "deadlines", "appointments",
                                  "time_entries", "billing_rates", "invoices",  "documents",
                                  "audit_log"};
  std::string out;
  for (const char* t : kTables) {
    std::string column = std::string(t) == "tenants" ? "id" : "tenant_id";
    out += Scalar("SELECT coalesce(json_agg(x ORDER BY x::text)::text, '') FROM " + std::string(t) +
                      " x WHERE " + column + " = $1",
                  db::MakeParams(tenant));
    out += "\n";
  }
  out += Scalar(
      "SELECT coalesce(json_agg(a ORDER BY a.id)::text, '') FROM case_assignments a JOIN cases c "
      "ON c.id = a.case_id WHERE c.tenant_id = $1",
      db::MakeParams(tenant));
  out += Scalar(
      "SELECT coalesce(json_agg(t ORDER BY t.id)::text, '') FROM document_templates t "
      "WHERE t.tenant_id = $1",
      db::MakeParams(tenant));
  out += Scalar(
      "SELECT coalesce(json_agg(n ORDER BY n.id)::text, '') FROM notifications n WHERE "
      "n.tenant_id = $1",
      db::MakeParams(tenant));
  return out;
}

// One of each thing in a firm, made by its owner through the API where it writes history;
// the case is walled off when restricted.
Ids MakeThings(const testsupport::Firm& firm, const testsupport::User& colleague, bool restricted) {
  auto& api = Api::Get();
  auto made = [&](std::string_view method, std::string_view target, std::string_view body) {
    auto r = api.Call(method, target, &firm.owner, body);
    EXPECT_EQ(r.status, 201) << target << " " << r.body;
    return testsupport::IdOf(r).ToString();
  };
  Ids theirs;
  theirs["tenant"] = firm.tenant.ToString();
  theirs["user"] = colleague.id.ToString();
  theirs["case"] = made("POST", "/api/cases",
                        std::string(R"({"case_number":"B 1/26","title":"Secret","restricted":)") +
                            (restricted ? "true" : "false") + "}");
  std::string case_path = "/api/cases/" + theirs["case"];
  theirs["party"] = made("POST", case_path + "/parties", R"({"name":"Client"})");
  theirs["deadline"] =
      made("POST", case_path + "/deadlines", R"({"title":"Reply","due_date":"2026-02-02"})");
  theirs["appointment"] =
      made("POST", "/api/appointments",
           R"({"title":"Hearing","start_at":"2026-02-03T09:00:00Z","case_id":")" + theirs["case"] +
               "\"}");
  theirs["note"] = made("POST", "/api/notes",
                        R"({"case_id":")" + theirs["case"] + R"(","content":"privileged"})");
  EXPECT_EQ(api.Call("POST", case_path + "/assignments", &firm.owner,
                     R"({"user_id":")" + theirs["user"] + R"(","role":"lead"})")
                .status,
            201);
  theirs["template"] = made("POST", "/api/templates", R"({"name":"Own","category":"intern"})");
  theirs["time_entry"] =
      made("POST", case_path + "/time-entries",
           R"({"date":"2026-02-02","duration_minutes":30,"description":"Research"})");
  theirs["invoice"] = made("POST", "/api/invoices",
                           R"({"client_name":"Client","case_id":")" + theirs["case"] + "\"}");
  {
    // A document through the upload route, so that its file exists too.
    std::string form =
        "--b\r\nContent-Disposition: form-data; name=\"file\"; "
        "filename=\"secret.pdf\"\r\n\r\nprivileged\r\n--b--\r\n";
    auto r = api.Call("POST", case_path + "/documents", &firm.owner, form,
                      {{"Content-Type", "multipart/form-data; boundary=b"}});
    EXPECT_EQ(r.status, 201) << r.body;
    theirs["document"] = testsupport::IdOf(r).ToString();
  }
  theirs["event"] = Scalar("SELECT id::text FROM case_events WHERE case_id = $1::uuid LIMIT 1",
                           db::MakeParams(theirs["case"]));
  theirs["notification"] = Scalar(
      "INSERT INTO notifications (tenant_id, user_id, type, title) VALUES ($1, $2, "
      "'deadline_reminder', 'x') RETURNING id::text",
      db::MakeParams(firm.tenant, firm.owner.id));
  return theirs;
}

// Calls every route of the table that names one of the ids, as caller, once with theirs and
// once with unknown ids in place of those of the kinds hidden, and expects the same answer.
// Variants that name none of the hidden kinds are skipped. Returns the number compared.
int CompareEveryRoute(const testsupport::User& caller, const Ids& theirs,
                      const std::set<std::string>& hidden) {
  auto& api = Api::Get();
  static const std::regex kParam(R"(\{([^}]+)\})");
  int checked = 0;
  for (const auto& route : router::Routes(app::Modules(), core::Config{})) {
    if (route.scope == router::Scope::kPublic) continue;
    std::string path(route.path);
    std::string key = std::string(route.method) + " " + path;
    // The path with {param} replaced by {kind}, so that one fill serves both firms' ids.
    std::string templ;
    bool has_id = false, shared = false;
    std::size_t last = 0;
    for (std::sregex_iterator it(path.begin(), path.end(), kParam), end; it != end; ++it) {
      std::string param = (*it)[1];
      templ += path.substr(last, static_cast<std::size_t>(it->position()) - last);
      last = static_cast<std::size_t>(it->position() + it->length());
      if (SharedData(param)) {
        shared = true;
        templ += "upc_infringement";
        continue;
      }
      if (param == "date") {  // a day of the caller's own firm, not an id of anyone's
        templ += "2026-02-03";
        continue;
      }
      std::string kind = Kind(path, param);
      EXPECT_FALSE(kind.empty()) << "name the kind of {" << param << "} in " << key;
      templ += "{" + kind + "}";
      has_id = true;
    }
    templ += path.substr(last);
    std::vector<std::pair<std::string, std::string>> variants = {{"", "{}"}};
    if (auto it = Extras().find(key); it != Extras().end()) {
      variants = it->second;
      has_id = true;
    }
    if (!has_id || (shared && variants.size() == 1 && variants[0].second == "{}")) continue;
    for (auto [query, body] : variants) {
      if (body.empty()) body = "{}";
      bool names_hidden = false;
      for (const auto& kind : hidden) {
        if ((templ + query + body).find("{" + kind + "}") != std::string::npos) names_hidden = true;
      }
      if (!names_hidden) continue;
      Ids unknown = theirs;
      for (const auto& kind : hidden) unknown[kind] = core::Uuid::NewV4().ToString();
      auto foreign =
          api.Call(route.method, Fill(templ + query, theirs), &caller, Fill(body, theirs));
      auto missing =
          api.Call(route.method, Fill(templ + query, unknown), &caller, Fill(body, unknown));
      EXPECT_EQ(foreign.status, missing.status) << key << query << " " << body;
      EXPECT_EQ(foreign.body, missing.body) << key << query << " " << body;
      ++checked;
    }
  }
  return checked;
}

TEST(IsolationMatrix, AnotherFirmsIdsAnswerLikeUnknownIdsAndChangeNothing) {
  auto a = testsupport::NewFirm("Firm A");
  auto b = testsupport::NewFirm("Firm B");
  auto colleague = Api::Get().NewUser("b-colleague");
  ASSERT_TRUE(testsupport::Join(colleague, b.tenant, "associate"));
  Ids theirs = MakeThings(b, colleague, false);
  std::string before = Everything(b.tenant);
  std::set<std::string> every;
  for (const auto& [kind, id] : theirs) every.insert(kind);
  EXPECT_GT(CompareEveryRoute(a.owner, theirs, every), 30);
  EXPECT_EQ(Everything(b.tenant), before) << "firm B's rows changed";
}

// An ethical wall: for a member of the same firm who is neither assigned to the case nor an
// owner, the walled case and everything of it answer like another firm's, on every route.
TEST(IsolationMatrix, AWalledCaseAnswersANonAssigneeLikeAnotherFirmsCase) {
  auto b = testsupport::NewFirm("Firm B");
  auto& api = Api::Get();
  auto assignee = api.NewUser("b-assignee");
  ASSERT_TRUE(testsupport::Join(assignee, b.tenant, "associate"));
  // A partner lacks no permission, so every route reaches its statements.
  auto partner = api.NewUser("b-partner");
  ASSERT_TRUE(testsupport::Join(partner, b.tenant, "partner"));
  Ids theirs = MakeThings(b, assignee, true);
  std::string before = Everything(b.tenant);
  const std::set<std::string> walled = {"case",  "party",      "deadline", "appointment", "note",
                                        "event", "time_entry", "invoice",  "document"};
  EXPECT_GT(CompareEveryRoute(partner, theirs, walled), 30);
  EXPECT_EQ(Everything(b.tenant), before) << "the walled case's rows changed";

  // The assignee and an owner see it.
  for (const auto* who : {&assignee, &b.owner}) {
    EXPECT_EQ(api.Call("GET", "/api/cases/" + theirs.at("case"), who).status, 200);
    EXPECT_EQ(api.Call("GET", "/api/deadlines/" + theirs.at("deadline"), who).status, 200);
  }
}

}  // namespace
