// Appointments over real HTTP: filters, full replacement on update, audit rows, tenant scope.
#include <gtest/gtest.h>

#include "handlers/appointment_handler.hpp"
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
using testsupport::LastAudit;
using testsupport::Response;
using testsupport::Scalar;
using testsupport::Text;
using testsupport::User;

// Every column of a stored appointment as one text, "" when it is gone.
std::string StoredRow(const std::string& id) {
  return Scalar("SELECT row_to_json(a)::text FROM appointments a WHERE id = $1::uuid",
                db::MakeParams(id));
}

std::string Create(const User& u, std::string_view body) {
  auto r = Api::Get().Call("POST", "/api/appointments", &u, body);
  EXPECT_EQ(r.status, 201) << r.body;
  return Text(At(r.Json(), "id"));
}

std::string At0(std::string_view start, std::string_view title) {
  return "{\"title\":\"" + std::string(title) + "\",\"start_at\":\"" + std::string(start) + "\"}";
}

TEST(Appointments, CreateGetAndAudit) {
  auto& api = Api::Get();
  auto owner = api.NewUser("appt-owner");
  auto tenant = api.NewTenant(owner, "Calendar");
  auto case_id = InsertCase(tenant);

  // An end in another offset is stored as the same instant.
  auto r = api.Call("POST", "/api/appointments", &owner,
                    R"({"case_id":")" + case_id.ToString() +
                        R"(","title":"Hearing","description":"Room 3","start_at":)"
                        R"("2025-03-30T10:00:00+02:00","end_at":"2025-03-30T09:00:00Z",)"
                        R"("location":"Court","appointment_type":"hearing","caldav_uid":"x"})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto a = r.Json();
  EXPECT_EQ(Keys(a), (std::vector<std::string>{"id", "tenant_id", "case_id", "title", "description",
                                               "start_at", "end_at", "location", "appointment_type",
                                               "created_at", "updated_at"}));
  EXPECT_EQ(Text(At(a, "tenant_id")), tenant.ToString());
  EXPECT_EQ(Text(At(a, "created_at")), Text(At(a, "updated_at")));
  EXPECT_TRUE(Text(At(a, "created_at")).ends_with("Z"));
  std::string id = Text(At(a, "id"));

  auto audit = LastAudit(tenant, "appointment");
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->action, "create");
  EXPECT_EQ(audit->entity_id, id);
  EXPECT_EQ(audit->old_values, "");
  EXPECT_NE(audit->new_values.find("\"title\": \"Hearing\""), std::string::npos);

  auto got = api.Call("GET", "/api/appointments/" + id, &owner);
  ASSERT_EQ(got.status, 200);
  auto g = got.Json();
  EXPECT_EQ(Keys(g), Keys(a));
  EXPECT_EQ(Text(At(g, "start_at")), "2025-03-30T08:00:00Z");
  EXPECT_EQ(Text(At(g, "end_at")), "2025-03-30T09:00:00Z");
  EXPECT_EQ(Text(At(g, "created_at")), Text(At(a, "created_at")));
  EXPECT_EQ(Text(At(g, "case_id")), case_id.ToString());

  // Only title and start_at are required; the rest is left out when null.
  auto bare = api.Call("POST", "/api/appointments", &owner, At0("2025-04-01T09:00:00Z", "Call"));
  ASSERT_EQ(bare.status, 201);
  EXPECT_EQ(Keys(bare.Json()), (std::vector<std::string>{"id", "tenant_id", "title", "start_at",
                                                         "created_at", "updated_at"}));
}

TEST(Appointments, CreateErrors) {
  auto& api = Api::Get();
  auto owner = api.NewUser("appt-checker");
  auto tenant = api.NewTenant(owner, "Calendar");
  auto nobody = api.NewUser("appt-nobody");
  // A role outside the five has no permissions.
  ASSERT_TRUE(Join(nobody, tenant, "intern"));
  std::string ae500, ae501;
  for (int i = 0; i < 500; ++i) ae500 += "ä";
  ae501 = ae500 + "ä";
  const std::string start = R"(,"start_at":"2025-03-30T10:00:00Z")";
  struct Case {
    std::string body;
    const User* as;
    int status;
    std::string message;
  } cases[] = {
      {"", &owner, 400, "invalid request body"},
      {R"({"title":"x",})", &owner, 400, "invalid request body"},
      {R"({"title":"x","start_at":"2025-03-30"})", &owner, 400, "invalid request body"},
      {R"({"title":"x","start_at":"2025-03-30T10:00:00"})", &owner, 400, "invalid request body"},
      {R"({"title":"x","end_at":"tomorrow")" + start + "}", &owner, 400, "invalid request body"},
      {R"({"title":"x","case_id":"abc")" + start + "}", &owner, 400, "invalid request body"},
      {R"({"start_at":"2025-03-30T10:00:00Z"})", &owner, 400, "title is required"},
      {R"({"title":"")" + start + "}", &owner, 400, "title is required"},
      {R"({"title":")" + ae501 + "\"" + start + "}", &owner, 400, "title exceeds maximum length"},
      {R"({"title":"x"})", &owner, 400, "start_at is required"},
      {R"({"title":"x","start_at":null})", &owner, 400, "start_at is required"},
      {R"({"title":"x","case_id":")" + core::Uuid::NewV4().ToString() + "\"" + start + "}", &owner,
       400, "case not found"},
      {R"({"title":"x")" + start + "}", &nobody, 403, ""},
  };
  for (const auto& c : cases) {
    auto r = api.Call("POST", "/api/appointments", c.as, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
    if (!c.message.empty()) {
      EXPECT_EQ(r.body, ErrorBody(c.message)) << c.body.substr(0, 80);
    }
  }
  EXPECT_EQ(CountAudit(tenant, "appointment"), 0);
  EXPECT_EQ(
      Scalar("SELECT count(*) FROM appointments WHERE tenant_id = $1", db::MakeParams(tenant)),
      "0");
  Create(owner, R"({"title":")" + ae500 + "\"" + start + "}");
}

// An appointment may not end before it starts, on creation and on replacement; the instants
// are compared, whatever their offsets, and an end at the start is allowed.
TEST(Appointments, EndMayNotComeBeforeStart) {
  auto& api = Api::Get();
  auto owner = api.NewUser("appt-order");
  auto tenant = api.NewTenant(owner, "Calendar");
  auto body = [](std::string_view start, std::string_view end) {
    std::string out = R"({"title":"t","start_at":")" + std::string(start) + "\"";
    if (!end.empty()) out += R"(,"end_at":")" + std::string(end) + "\"";
    return out + "}";
  };
  const std::string refused = ErrorBody("end_at must not be before start_at");
  struct Case {
    std::string start, end;
    int status;
    std::string stored_end;  // of an accepted one, "" for none
  } const cases[] = {
      {"2025-03-30T10:00:00Z", "2025-03-30T09:59:59.999999Z", 400, ""},
      {"2025-03-30T10:00:00.5Z", "2025-03-30T10:00:00Z", 400, ""},
      {"2025-03-30T10:00:00Z", "2025-03-30T10:00:00+01:00", 400, ""},  // 09:00Z
      {"2025-03-30T10:00:00+02:00", "2025-03-30T08:30:00Z", 201, "2025-03-30T08:30:00Z"},
      {"2025-03-30T10:00:00Z", "2025-03-30T10:00:00Z", 201, "2025-03-30T10:00:00Z"},
      {"2025-03-30T10:00:00Z", "2025-03-30T12:00:00+02:00", 201, "2025-03-30T10:00:00Z"},
      {"2025-03-30T10:00:00Z", "0001-01-01T00:00:00Z", 201, ""},  // the clients' "no end"
      {"2025-03-30T10:00:00Z", "", 201, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start + " .. " + c.end);
    auto r = api.Call("POST", "/api/appointments", &owner, body(c.start, c.end));
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body, refused);
      continue;
    }
    auto got = api.Call("GET", "/api/appointments/" + Text(At(r.Json(), "id")), &owner);
    EXPECT_EQ(Text(At(got.Json(), "end_at")), c.stored_end);
  }
  EXPECT_EQ(CountAudit(tenant, "appointment"), 5);

  // Replacement: checked against the record as it would be stored; a refusal changes nothing.
  const std::string id = Create(owner, body("2025-03-30T10:00:00Z", "2025-03-30T11:00:00Z"));
  const std::string path = "/api/appointments/" + id;
  const std::string stored = StoredRow(id);
  for (const auto& b : {body("2025-03-30T12:00:00Z", "2025-03-30T11:00:00Z"),
                        body("2025-03-30T10:00:00Z", "2025-03-30T09:00:00Z")}) {
    auto r = api.Call("PUT", path, &owner, b);
    EXPECT_EQ(r.status, 400) << b;
    EXPECT_EQ(r.body, refused) << b;
  }
  EXPECT_EQ(StoredRow(id), stored);
  auto same = api.Call("PUT", path, &owner, body("2025-03-30T11:00:00Z", "2025-03-30T11:00:00Z"));
  EXPECT_EQ(same.status, 200) << same.body;
  // An end left out is cleared with the rest, so a later start stands alone.
  auto moved = api.Call("PUT", path, &owner, body("2025-03-30T12:00:00Z", ""));
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(Text(At(moved.Json(), "end_at")), "");
}

TEST(Appointments, ListFilters) {
  auto& api = Api::Get();
  auto owner = api.NewUser("appt-lister");
  auto tenant = api.NewTenant(owner, "Calendar");
  auto none = api.Call("GET", "/api/appointments", &owner);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]\n");

  auto case_id = InsertCase(tenant);
  std::string c = case_id.ToString();
  // Inserted out of order; listed by start_at.
  Create(owner, At0("2025-03-30T23:59:59Z", "day-end"));
  Create(owner, At0("2025-03-29T23:59:59Z", "before"));
  Create(owner, R"({"title":"day-start","appointment_type":"hearing","case_id":")" + c +
                    R"(","start_at":"2025-03-30T00:00:00Z"})");
  Create(owner, R"({"title":"noon","appointment_type":"Hearing","case_id":")" + c +
                    R"(","start_at":"2025-03-30T14:00:00+02:00"})");
  Create(owner, At0("2025-03-31T00:00:00Z", "after"));

  struct Case {
    std::string query;
    std::string titles;
  } cases[] = {
      {"", "before,day-start,noon,day-end,after"},
      {"?start_from=2025-03-30T00:00:00Z&start_to=2025-03-30T23:59:59Z", "day-start,noon,day-end"},
      {"?start_from=2025-03-30T02:00:00%2B02:00&start_to=2025-03-30T12:00:00Z", "day-start,noon"},
      {"?start_from=2025-03-30T23:59:59.000001Z", "after"},
      {"?start_to=2025-03-29T23:59:59Z", "before"},
      {"?type=hearing", "day-start"},
      {"?case_id=" + c, "day-start,noon"},
      {"?case_id=" + c + "&type=Hearing&start_from=2025-03-30T00:00:01Z", "noon"},
      {"?case_id=&type=&start_from=&start_to=", "before,day-start,noon,day-end,after"},
      {"?case_id=" + core::Uuid::NewV4().ToString(), ""},
  };
  for (const auto& k : cases) {
    auto r = api.Call("GET", "/api/appointments" + k.query, &owner);
    ASSERT_EQ(r.status, 200) << k.query << " " << r.body;
    std::string titles;
    for (const auto& item : r.Json().items) {
      if (!titles.empty()) titles += ",";
      titles += Text(At(item, "title"));
    }
    EXPECT_EQ(titles, k.titles) << k.query;
    if (k.titles.empty()) {
      EXPECT_EQ(r.body, "[]\n");
    }
  }

  struct Bad {
    std::string query, message;
  } bad[] = {
      {"?case_id=abc", "invalid case_id"},
      {"?start_from=2025-03-30", "invalid start_from (use RFC3339)"},
      {"?start_from=2025-03-30T00:00:00", "invalid start_from (use RFC3339)"},
      // An unescaped "+" in a query is a space.
      {"?start_from=2025-03-30T00:00:00+02:00", "invalid start_from (use RFC3339)"},
      {"?start_from=2025-03-30T00:00:00Z&start_to=30.03.2025", "invalid start_to (use RFC3339)"},
      {"?case_id=abc&start_from=x", "invalid case_id"},
  };
  for (const auto& b : bad) {
    auto r = api.Call("GET", "/api/appointments" + b.query, &owner);
    EXPECT_EQ(r.status, 400) << b.query;
    EXPECT_EQ(r.body, ErrorBody(b.message)) << b.query;
  }
}

TEST(Appointments, UpdateReplacesAllButCalDAVAndCreation) {
  auto& api = Api::Get();
  auto owner = api.NewUser("appt-editor");
  auto tenant = api.NewTenant(owner, "Calendar");
  auto case_id = InsertCase(tenant);
  auto created = api.Call("POST", "/api/appointments", &owner,
                          R"({"case_id":")" + case_id.ToString() +
                              R"(","title":"Hearing","description":"d","location":"Court",)"
                              R"("appointment_type":"hearing","end_at":"2025-03-30T11:00:00Z",)"
                              R"("start_at":"2025-03-30T10:00:00Z"})");
  ASSERT_EQ(created.status, 201);
  auto before = created.Json();
  std::string id = Text(At(before, "id"));
  std::string path = "/api/appointments/" + id;
  // As the calendar synchronisation leaves it.
  ASSERT_EQ(Scalar("UPDATE appointments SET caldav_uid = 'uid-1@example', caldav_etag = 'e1' "
                   "WHERE id = $1::uuid",
                   db::MakeParams(id)),
            "");
  std::string stored = StoredRow(id);
  int audits = CountAudit(tenant, "appointment");

  std::string unknown = "/api/appointments/" + core::Uuid::NewV4().ToString();
  const std::string ok = At0("2025-04-01T09:00:00Z", "Moved");
  struct Bad {
    std::string path, body;
    int status;
    std::string message;
  } bad[] = {
      {"/api/appointments/abc", ok, 400, "invalid appointment id"},
      // The stored record is read before the body.
      {unknown, "", 404, "appointment not found"},
      {unknown, ok, 404, "appointment not found"},
      {path, "", 400, "invalid request body"},
      {path, R"({"title":"x","start_at":"2025-04-01"})", 400, "invalid request body"},
      {path, R"({"start_at":"2025-04-01T09:00:00Z"})", 400, "title is required"},
      {path, "{\"title\":\"" + std::string(501, 't') + "\",\"start_at\":\"2025-04-01T09:00:00Z\"}",
       400, "title exceeds maximum length"},
      {path, R"({"title":"x","location":"kept?"})", 400, "start_at is required"},
  };
  for (const auto& b : bad) {
    auto r = api.Call("PUT", b.path, &owner, b.body);
    EXPECT_EQ(r.status, b.status) << b.path << " " << b.body.substr(0, 60);
    EXPECT_EQ(r.body, ErrorBody(b.message)) << b.path << " " << b.body.substr(0, 60);
  }
  EXPECT_EQ(StoredRow(id), stored);
  EXPECT_EQ(CountAudit(tenant, "appointment"), audits);

  // Members left out (location, description, end_at, type, case) are cleared.
  auto r = api.Call("PUT", path, &owner, ok);
  ASSERT_EQ(r.status, 200) << r.body;
  auto after = r.Json();
  EXPECT_EQ(Keys(after),
            (std::vector<std::string>{"id", "tenant_id", "title", "start_at", "caldav_uid",
                                      "caldav_etag", "created_at", "updated_at"}));
  EXPECT_EQ(Text(At(after, "caldav_uid")), "uid-1@example");
  EXPECT_EQ(Text(At(after, "created_at")), Text(At(before, "created_at")));
  EXPECT_NE(Text(At(after, "updated_at")), Text(At(before, "updated_at")));
  EXPECT_EQ(Scalar("SELECT concat_ws('|', title, start_at = '2025-04-01T09:00:00Z', "
                   "location IS NULL, description IS NULL, end_at IS NULL, "
                   "appointment_type IS NULL, case_id IS NULL, caldav_uid, caldav_etag) "
                   "FROM appointments WHERE id = $1::uuid",
                   db::MakeParams(id)),
            "Moved|t|t|t|t|t|t|uid-1@example|e1");
  auto got = api.Call("GET", path, &owner);
  EXPECT_EQ(Text(At(got.Json(), "updated_at")), Text(At(after, "updated_at")));

  auto audit = LastAudit(tenant, "appointment");
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->action, "update");
  EXPECT_EQ(audit->entity_id, id);
  EXPECT_EQ(audit->old_values, "");
  EXPECT_NE(audit->new_values.find("\"caldav_uid\": \"uid-1@example\""), std::string::npos);
  EXPECT_EQ(audit->new_values.find("location"), std::string::npos);
}

TEST(Appointments, DeleteTwice) {
  auto& api = Api::Get();
  auto owner = api.NewUser("appt-deleter");
  auto tenant = api.NewTenant(owner, "Calendar");
  std::string id = Create(owner, At0("2025-03-30T10:00:00Z", "Gone"));
  auto badId = api.Call("DELETE", "/api/appointments/abc", &owner);
  EXPECT_EQ(badId.status, 400);
  EXPECT_EQ(badId.body, ErrorBody("invalid appointment id"));
  auto first = api.Call("DELETE", "/api/appointments/" + id, &owner);
  EXPECT_EQ(first.status, 204);
  EXPECT_EQ(first.body, "");
  EXPECT_EQ(StoredRow(id), "");
  auto audit = LastAudit(tenant, "appointment");
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->action, "delete");
  EXPECT_EQ(audit->entity_id, id);
  EXPECT_EQ(audit->old_values, "");
  EXPECT_EQ(audit->new_values, "");
  auto second = api.Call("DELETE", "/api/appointments/" + id, &owner);
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(second.body, ErrorBody("appointment not found"));
  auto get = api.Call("GET", "/api/appointments/" + id, &owner);
  EXPECT_EQ(get.status, 404);
  EXPECT_EQ(get.body, ErrorBody("appointment not found"));
  EXPECT_EQ(api.Call("GET", "/api/appointments/abc", &owner).body,
            ErrorBody("invalid appointment id"));
  EXPECT_EQ(CountAudit(tenant, "appointment"), 2);
}

// Every route answers another tenant's ids exactly like unknown ids and changes nothing.
TEST(Appointments, OtherTenantIdsAreUnknown) {
  auto& api = Api::Get();
  auto alice = api.NewUser("appt-alice");
  auto a = api.NewTenant(alice, "Alice");
  auto bob = api.NewUser("appt-bob");
  auto b = api.NewTenant(bob, "Bob");
  auto case_id = InsertCase(a);
  std::string id = Create(alice, R"({"title":"Secret","case_id":")" + case_id.ToString() +
                                     R"(","start_at":"2025-03-30T10:00:00Z"})");
  std::string stored = StoredRow(id);
  int audits = CountAudit(a, "appointment");
  std::string fresh = core::Uuid::NewV4().ToString();
  std::string fresh_case = core::Uuid::NewV4().ToString();
  const std::string put = At0("2025-03-30T10:00:00Z", "Stolen");

  struct Case {
    std::string method, theirs, unknown, body;
    int status;
  } cases[] = {
      {"GET", "/api/appointments/" + id, "/api/appointments/" + fresh, "", 404},
      {"PUT", "/api/appointments/" + id, "/api/appointments/" + fresh, put, 404},
      {"DELETE", "/api/appointments/" + id, "/api/appointments/" + fresh, "", 404},
      {"GET", "/api/appointments?case_id=" + case_id.ToString(),
       "/api/appointments?case_id=" + fresh_case, "", 200},
      {"POST", "/api/appointments", "/api/appointments",
       R"({"title":"x","start_at":"2025-03-30T10:00:00Z","case_id":")" + case_id.ToString() + "\"}",
       400},
  };
  for (const auto& c : cases) {
    auto theirs = api.Call(c.method, c.theirs, &bob, c.body);
    std::string unknown_body = c.body;
    if (c.method == "POST") {
      unknown_body.replace(unknown_body.find(case_id.ToString()), 36, fresh_case);
    }
    auto unknown = api.Call(c.method, c.unknown, &bob, unknown_body);
    EXPECT_EQ(theirs.status, c.status) << c.method << " " << c.theirs;
    EXPECT_EQ(theirs.status, unknown.status) << c.method << " " << c.theirs;
    EXPECT_EQ(theirs.body, unknown.body) << c.method << " " << c.theirs;
  }
  // Bob's own appointment cannot be moved onto Alice's case either.
  std::string own = Create(bob, At0("2025-03-30T10:00:00Z", "Own"));
  std::string own_row = StoredRow(own);
  auto moved = api.Call("PUT", "/api/appointments/" + own, &bob,
                        R"({"title":"Own","start_at":"2025-03-30T10:00:00Z","case_id":")" +
                            case_id.ToString() + "\"}");
  EXPECT_EQ(moved.status, 400);
  EXPECT_EQ(moved.body, ErrorBody("case not found"));
  EXPECT_EQ(StoredRow(own), own_row);

  auto list = api.Call("GET", "/api/appointments", &bob);
  EXPECT_EQ(list.Json().items.size(), 1u);
  EXPECT_EQ(StoredRow(id), stored);
  EXPECT_EQ(CountAudit(a, "appointment"), audits);
  EXPECT_EQ(CountAudit(b, "appointment"), 1);
}

// Behind the tenant resolver the guard never fires, so the routes' handlers are called directly.
TEST(Appointments, MissingTenantIsRefused) {
  handlers::Routes routes;
  handlers::AppointmentHandler::Register(routes, handlers::ServiceRegistry());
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
