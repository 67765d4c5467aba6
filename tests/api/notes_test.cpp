// Case events (read one) and notes on their four kinds of parent, over real HTTP.
#include <gtest/gtest.h>

#include "handlers/case_event_handler.hpp"
#include "handlers/module.hpp"
#include "handlers/note_handler.hpp"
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
using testsupport::LastAudit;
using testsupport::Scalar;
using testsupport::Text;
using testsupport::User;

// One parent of each kind inside a tenant, rows written directly.
struct Parents {
  core::Uuid case_id, deadline_id, appointment_id, case_event_id;
};
Parents InsertParents(const core::Uuid& tenant) {
  Parents p{InsertCase(tenant), core::Uuid::NewV4(), core::Uuid::NewV4(), core::Uuid::NewV4()};
  EXPECT_EQ(
      Scalar("INSERT INTO deadlines (id, tenant_id, case_id, title, due_date, source, status, "
             "created_at, updated_at) VALUES ($1, $2, $3, 'Reply', '2025-03-30', 'manual', "
             "'pending', now(), now())",
             db::MakeParams(p.deadline_id, tenant, p.case_id)),
      "");
  EXPECT_EQ(Scalar("INSERT INTO appointments (id, tenant_id, case_id, title, start_at, created_at, "
                   "updated_at) VALUES ($1, $2, $3, 'Hearing', now(), now(), now())",
                   db::MakeParams(p.appointment_id, tenant, p.case_id)),
            "");
  EXPECT_EQ(Scalar("INSERT INTO case_events (id, tenant_id, case_id, event_type, title, metadata, "
                   "created_at, updated_at) VALUES ($1, $2, $3, 'case_created', 'Case created', "
                   "'{}', now(), now())",
                   db::MakeParams(p.case_event_id, tenant, p.case_id)),
            "");
  return p;
}

// The stored content and updated_at of a note, "" when it is gone.
std::string StoredNote(const std::string& id) {
  return Scalar("SELECT content || '|' || updated_at::text FROM notes WHERE id = $1::uuid",
                db::MakeParams(id));
}

std::string NoteBody(std::string_view param, const core::Uuid& id, std::string_view content) {
  return "{\"" + std::string(param) + "\":\"" + id.ToString() + "\",\"content\":\"" +
         std::string(content) + "\"}";
}

TEST(Notes, OnEachParentCreateAndListNewestFirst) {
  auto& api = Api::Get();
  auto owner = api.NewUser("note-owner");
  auto tenant = api.NewTenant(owner, "Notes");
  auto p = InsertParents(tenant);
  struct Case {
    std::string param;
    core::Uuid id;
  } cases[] = {{"case_id", p.case_id},
               {"deadline_id", p.deadline_id},
               {"appointment_id", p.appointment_id},
               {"case_event_id", p.case_event_id}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.param);
    auto first = api.Call("POST", "/api/notes", &owner, NoteBody(c.param, c.id, "first <&>"));
    ASSERT_EQ(first.status, 201) << first.body;
    auto n = first.Json();
    EXPECT_EQ(Keys(n), (std::vector<std::string>{"id", "tenant_id", c.param, "content",
                                                 "created_by", "created_at", "updated_at"}));
    EXPECT_EQ(Text(At(n, "tenant_id")), tenant.ToString());
    EXPECT_EQ(Text(At(n, c.param)), c.id.ToString());
    EXPECT_EQ(Text(At(n, "content")), "first <&>");
    EXPECT_NE(first.body.find("first \\u003c\\u0026\\u003e"), std::string::npos);
    EXPECT_EQ(Text(At(n, "created_by")), owner.id.ToString());
    EXPECT_EQ(Text(At(n, "created_at")), Text(At(n, "updated_at")));
    std::string id = Text(At(n, "id"));
    EXPECT_EQ(
        Scalar("SELECT " + c.param + "::text FROM notes WHERE id = $1::uuid", db::MakeParams(id)),
        c.id.ToString());

    auto audit = LastAudit(tenant, "note");
    ASSERT_TRUE(audit);
    EXPECT_EQ(audit->action, "create");
    EXPECT_EQ(audit->entity_id, id);
    EXPECT_EQ(audit->user_id, owner.id.ToString());
    EXPECT_EQ(audit->old_values, "");
    EXPECT_NE(audit->new_values.find("\"" + c.param + "\": \"" + c.id.ToString() + "\""),
              std::string::npos)
        << audit->new_values;

    auto second = api.Call("POST", "/api/notes", &owner, NoteBody(c.param, c.id, "second"));
    ASSERT_EQ(second.status, 201);
    auto list = api.Call("GET", "/api/notes?" + c.param + "=" + c.id.ToString(), &owner);
    ASSERT_EQ(list.status, 200);
    auto items = list.Json().items;
    ASSERT_EQ(items.size(), 2u) << list.body;
    EXPECT_EQ(Text(At(items[0], "content")), "second");
    EXPECT_EQ(Text(At(items[1], "id")), id);
  }
}

TEST(Notes, ListNeedsOneParent) {
  auto& api = Api::Get();
  auto owner = api.NewUser("note-lister");
  api.NewTenant(owner, "Notes");
  const std::string required =
      "one of case_id, deadline_id, appointment_id, or case_event_id is required";
  auto unknown = core::Uuid::NewV4().ToString();
  struct Case {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"", 400, ErrorBody(required)},
      {"?other=1", 400, ErrorBody(required)},
      {"?case_id=&deadline_id=&appointment_id=&case_event_id=", 400, ErrorBody(required)},
      {"?deadline_id=abc", 400, ErrorBody("invalid deadline_id")},
      {"?case_id=&deadline_id=abc", 400, ErrorBody("invalid deadline_id")},
      {"?appointment_id=" + unknown.substr(1), 400, ErrorBody("invalid appointment_id")},
      {"?case_event_id=xyz", 400, ErrorBody("invalid case_event_id")},
      {"?case_id=nope", 400, ErrorBody("invalid case_id")},
      {"?case_id=" + unknown, 200, "[]\n"},
      {"?case_event_id=%7B" + unknown + "%7D", 200, "[]\n"},
  };
  for (const auto& c : cases) {
    auto r = api.Call("GET", "/api/notes" + c.query, &owner);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
}

TEST(Notes, CreateValidation) {
  auto& api = Api::Get();
  auto owner = api.NewUser("note-validator");
  auto tenant = api.NewTenant(owner, "Notes");
  auto case_id = InsertCase(tenant);
  std::string c = case_id.ToString();
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"", 400, "invalid request body"},
      {R"({"content":"x",})", 400, "invalid request body"},
      {R"({"content":5})", 400, "invalid request body"},
      {R"({"case_id":"abc","content":"x"})", 400, "invalid request body"},
      {R"({"case_id":")" + c + R"("})", 400, "content is required"},
      {R"({"case_id":")" + c + R"(","content":""})", 400, "content is required"},
      {R"({"case_id":")" + c + R"(","content":")" + std::string(10001, 'a') + "\"}", 400,
       "content exceeds maximum length"},
      // A parent that does not exist is named.
      {NoteBody("case_id", core::Uuid::NewV4(), "x"), 400, "case not found"},
      {NoteBody("deadline_id", core::Uuid::NewV4(), "x"), 400, "deadline not found"},
      {NoteBody("appointment_id", core::Uuid::NewV4(), "x"), 400, "appointment not found"},
      {NoteBody("case_event_id", core::Uuid::NewV4(), "x"), 400, "case event not found"},
  };
  for (const auto& k : cases) {
    auto r = api.Call("POST", "/api/notes", &owner, k.body);
    EXPECT_EQ(r.status, k.status) << k.body.substr(0, 80);
    EXPECT_EQ(r.body, ErrorBody(k.message)) << k.body.substr(0, 80);
  }
  EXPECT_EQ(CountAudit(tenant, "note"), 0);

  std::string longest;
  for (int i = 0; i < 10000; ++i) longest += "ä";
  auto ok = api.Call("POST", "/api/notes", &owner, NoteBody("case_id", case_id, longest));
  EXPECT_EQ(ok.status, 201);
  EXPECT_EQ(CountAudit(tenant, "note"), 1);
}

TEST(Notes, UpdateAndDelete) {
  auto& api = Api::Get();
  auto owner = api.NewUser("note-editor");
  auto tenant = api.NewTenant(owner, "Notes");
  auto member = api.NewUser("note-member");
  ASSERT_TRUE(Join(member, tenant, "secretary"));
  auto case_id = InsertCase(tenant);
  auto created = api.Call("POST", "/api/notes", &owner, NoteBody("case_id", case_id, "draft"));
  ASSERT_EQ(created.status, 201);
  auto before = created.Json();
  std::string id = Text(At(before, "id"));
  std::string path = "/api/notes/" + id;

  std::string unknown = "/api/notes/" + core::Uuid::NewV4().ToString();
  struct Bad {
    std::string path, body;
    int status;
    std::string message;
  } bad[] = {
      {"/api/notes/abc", "", 400, "invalid note ID"},
      {path, "", 400, "invalid request body"},
      {path, R"({"content":7})", 400, "invalid request body"},
      {path, R"({"content":""})", 400, "content is required"},
      {path, "{\"content\":\"" + std::string(10001, 'x') + "\"}", 400,
       "content exceeds maximum length"},
      {unknown, "", 400, "invalid request body"},
      {unknown, R"({"content":"x"})", 404, "note not found"},
  };
  for (const auto& b : bad) {
    auto r = api.Call("PUT", b.path, &owner, b.body);
    EXPECT_EQ(r.status, b.status) << b.path << " " << b.body.substr(0, 40);
    EXPECT_EQ(r.body, ErrorBody(b.message)) << b.path << " " << b.body.substr(0, 40);
  }
  EXPECT_EQ(StoredNote(id).substr(0, 6), "draft|");
  EXPECT_EQ(CountAudit(tenant, "note"), 1);

  // Any member may edit a note, not only its author; only updated_at moves.
  auto updated = api.Call("PUT", path, &member, R"({"content":"final"})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  auto after = updated.Json();
  EXPECT_EQ(Text(At(after, "content")), "final");
  for (const char* key : {"id", "tenant_id", "case_id", "created_by", "created_at"}) {
    EXPECT_EQ(Text(At(after, key)), Text(At(before, key))) << key;
  }
  EXPECT_NE(Text(At(after, "updated_at")), Text(At(before, "updated_at")));
  auto audit = LastAudit(tenant, "note");
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->action, "update");
  EXPECT_EQ(audit->entity_id, id);
  EXPECT_EQ(audit->user_id, member.id.ToString());
  EXPECT_EQ(audit->old_values, "");
  EXPECT_NE(audit->new_values.find("\"content\": \"final\""), std::string::npos);

  auto badId = api.Call("DELETE", "/api/notes/abc", &owner);
  EXPECT_EQ(badId.status, 400);
  EXPECT_EQ(badId.body, ErrorBody("invalid note ID"));
  auto gone = api.Call("DELETE", path, &owner);
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  EXPECT_EQ(StoredNote(id), "");
  audit = LastAudit(tenant, "note");
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->action, "delete");
  EXPECT_EQ(audit->entity_id, id);
  EXPECT_EQ(audit->old_values, "");
  EXPECT_EQ(audit->new_values, "");
  auto again = api.Call("DELETE", path, &owner);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, ErrorBody("note not found"));
  EXPECT_EQ(CountAudit(tenant, "note"), 3);
}

TEST(CaseEvents, GetOne) {
  auto& api = Api::Get();
  auto owner = api.NewUser("event-reader");
  auto tenant = api.NewTenant(owner, "Events");
  auto case_id = InsertCase(tenant);
  auto bare = core::Uuid::NewV4();
  auto full = core::Uuid::NewV4();
  ASSERT_EQ(Scalar("INSERT INTO case_events (id, tenant_id, case_id, title, metadata, created_at, "
                   "updated_at) VALUES ($1, $2, $3, 'CalDAV sync conflict', "
                   "'{\"source\": \"caldav_sync\", \"n\": [1, 2]}', "
                   "'2025-03-30 10:15:00.5+00', '2025-03-30 10:15:00.5+00')",
                   db::MakeParams(bare, tenant, case_id)),
            "");
  ASSERT_EQ(Scalar("INSERT INTO case_events (id, tenant_id, case_id, event_type, title, "
                   "description, event_date, created_by, metadata, created_at, updated_at) VALUES "
                   "($1, $2, $3, 'status_changed', 'Status changed from active to closed', 'why', "
                   "now(), $4, '{}', now(), now())",
                   db::MakeParams(full, tenant, case_id, owner.id)),
            "");

  auto r = api.Call("GET", "/api/case-events/" + bare.ToString(), &owner);
  ASSERT_EQ(r.status, 200) << r.body;
  auto e = r.Json();
  EXPECT_EQ(Keys(e), (std::vector<std::string>{"id", "tenant_id", "case_id", "title", "metadata",
                                               "created_at", "updated_at"}));
  EXPECT_EQ(Text(At(e, "case_id")), case_id.ToString());
  EXPECT_EQ(Text(At(e, "metadata")), R"({"n":[1,2],"source":"caldav_sync"})");
  EXPECT_EQ(Text(At(e, "created_at")), "2025-03-30T10:15:00.5Z");

  auto f = api.Call("GET", "/api/case-events/" + full.ToString(), &owner);
  ASSERT_EQ(f.status, 200) << f.body;
  EXPECT_EQ(Keys(f.Json()),
            (std::vector<std::string>{"id", "tenant_id", "case_id", "event_type", "title",
                                      "description", "event_date", "created_by", "metadata",
                                      "created_at", "updated_at"}));
  EXPECT_EQ(Text(At(f.Json(), "created_by")), owner.id.ToString());

  struct Bad {
    std::string id;
    int status;
    std::string message;
  } bad[] = {{"abc", 400, "invalid event ID"},
             {bare.ToString().substr(1), 400, "invalid event ID"},
             {core::Uuid::NewV4().ToString(), 404, "case event not found"}};
  for (const auto& b : bad) {
    auto res = api.Call("GET", "/api/case-events/" + b.id, &owner);
    EXPECT_EQ(res.status, b.status) << b.id;
    EXPECT_EQ(res.body, ErrorBody(b.message)) << b.id;
  }
}

// Every route answers another tenant's ids exactly like unknown ids and changes nothing.
TEST(Notes, OtherTenantIdsAreUnknown) {
  auto& api = Api::Get();
  auto alice = api.NewUser("note-alice");
  auto a = api.NewTenant(alice, "Alice");
  auto bob = api.NewUser("note-bob");
  auto b = api.NewTenant(bob, "Bob");
  auto p = InsertParents(a);
  auto created = api.Call("POST", "/api/notes", &alice, NoteBody("case_id", p.case_id, "secret"));
  ASSERT_EQ(created.status, 201);
  std::string note = Text(At(created.Json(), "id"));
  std::string stored = StoredNote(note);
  int audits = CountAudit(a, "note");

  auto fresh = [] { return core::Uuid::NewV4().ToString(); };
  struct Case {
    std::string method, theirs, unknown, body;
    int status;
  } cases[] = {
      {"GET", "/api/case-events/" + p.case_event_id.ToString(), "/api/case-events/" + fresh(), "",
       404},
      {"GET", "/api/notes?case_id=" + p.case_id.ToString(), "/api/notes?case_id=" + fresh(), "",
       200},
      {"GET", "/api/notes?deadline_id=" + p.deadline_id.ToString(),
       "/api/notes?deadline_id=" + fresh(), "", 200},
      {"GET", "/api/notes?appointment_id=" + p.appointment_id.ToString(),
       "/api/notes?appointment_id=" + fresh(), "", 200},
      {"GET", "/api/notes?case_event_id=" + p.case_event_id.ToString(),
       "/api/notes?case_event_id=" + fresh(), "", 200},
      {"PUT", "/api/notes/" + note, "/api/notes/" + fresh(), R"({"content":"stolen"})", 404},
      {"DELETE", "/api/notes/" + note, "/api/notes/" + fresh(), "", 404},
  };
  for (const auto& c : cases) {
    auto theirs = api.Call(c.method, c.theirs, &bob, c.body);
    auto unknown = api.Call(c.method, c.unknown, &bob, c.body);
    EXPECT_EQ(theirs.status, c.status) << c.method << " " << c.theirs;
    EXPECT_EQ(theirs.status, unknown.status) << c.method << " " << c.theirs;
    EXPECT_EQ(theirs.body, unknown.body) << c.method << " " << c.theirs;
  }
  // A parent of another tenant is refused like a parent that does not exist.
  const struct {
    std::string param;
    core::Uuid id;
    std::string message;
  } parents[] = {{"case_id", p.case_id, "case not found"},
                 {"deadline_id", p.deadline_id, "deadline not found"},
                 {"appointment_id", p.appointment_id, "appointment not found"},
                 {"case_event_id", p.case_event_id, "case event not found"}};
  for (const auto& [param, id, message] : parents) {
    auto theirs = api.Call("POST", "/api/notes", &bob, NoteBody(param, id, "x"));
    auto unknown = api.Call("POST", "/api/notes", &bob, NoteBody(param, core::Uuid::NewV4(), "x"));
    EXPECT_EQ(theirs.status, 400) << param;
    EXPECT_EQ(theirs.body, ErrorBody(message)) << param;
    EXPECT_EQ(theirs.body, unknown.body) << param;
  }

  EXPECT_EQ(StoredNote(note), stored);
  EXPECT_EQ(CountAudit(a, "note"), audits);
  EXPECT_EQ(CountAudit(b, "note"), 0);
  EXPECT_EQ(Scalar("SELECT count(*) FROM notes WHERE tenant_id = $1", db::MakeParams(b)), "0");
  auto mine = api.Call("GET", "/api/notes?case_id=" + p.case_id.ToString(), &alice);
  EXPECT_EQ(mine.Json().items.size(), 1u);
}

// Behind the tenant resolver the guard never fires, so the routes' handlers are called directly.
TEST(Notes, MissingTenantIsRefused) {
  handlers::Routes routes;
  handlers::NoteHandler::Register(routes, handlers::ServiceRegistry());
  handlers::CaseEventHandler::Register(routes, handlers::ServiceRegistry());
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
