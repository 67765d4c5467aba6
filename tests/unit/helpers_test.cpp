#include "handlers/helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>

#include "support/piece_body.hpp"

namespace {

using StringBody = testsupport::PieceBody;

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ValidateStringLength, CountsCodePoints) {
  EXPECT_EQ(handlers::ValidateStringLength("title", Repeat("ä", 500), 500), "");
  EXPECT_EQ(handlers::ValidateStringLength("title", Repeat("ä", 501), 500),
            "title exceeds maximum length");
  EXPECT_EQ(handlers::ValidateStringLength("name", Repeat("a", 3), 2),
            "name exceeds maximum length");
  EXPECT_EQ(handlers::ValidateStringLength("name", "", 0), "");
}

TEST(ClampPagination, Table) {
  struct Case {
    int limit, offset, want_limit, want_offset;
  } cases[] = {{0, 0, 20, 0},    {-3, 5, 20, 5},   {1, 0, 1, 0},
               {100, 0, 100, 0}, {101, 0, 100, 0}, {1000, -5, 100, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(handlers::ClampPagination(c.limit, c.offset),
              std::make_pair(c.want_limit, c.want_offset))
        << c.limit << "," << c.offset;
  }
}

TEST(QueryInt, Table) {
  struct Case {
    std::string query;
    int want;
  } cases[] = {{"", 0},
               {"limit=15", 15},
               {"limit=abc", 0},
               {"limit=-5", -5},
               {"limit=%2B7", 7},
               {"limit=+7", 0},
               {"limit=%2B-7", 0},
               {"limit=1.5", 0},
               {"limit=99999999999", 0},
               {"limit=3&limit=9", 3},
               {"other=1", 0}};
  for (const auto& c : cases) {
    http::Request r;
    r.raw_query = c.query;
    EXPECT_EQ(handlers::QueryInt(r, "limit"), c.want) << c.query;
  }
}

// Paging reads 64-bit integers, PostgreSQL's range for LIMIT and OFFSET; beyond it a value is
// unparsable like any other text.
TEST(QueryInt, SixtyFourBit) {
  struct Case {
    std::string query;
    std::int64_t want;
  } cases[] = {{"offset=2147483648", 2147483648},
               {"offset=99999999999", 99999999999},
               {"offset=9223372036854775807", std::numeric_limits<std::int64_t>::max()},
               {"offset=-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
               {"offset=9223372036854775808", 0},
               {"offset=18446744073709551617", 0},
               {"offset=%2B4294967296", 4294967296},
               {"offset=0x10", 0},
               {"offset=1e3", 0},
               {"offset=12%00", 0}};
  for (const auto& c : cases) {
    http::Request r;
    r.raw_query = c.query;
    EXPECT_EQ(handlers::QueryInt<std::int64_t>(r, "offset"), c.want) << c.query;
  }
  auto [limit, offset] = handlers::ClampPagination<std::int64_t>(2147483648, 2147483648);
  EXPECT_EQ(limit, 100);
  EXPECT_EQ(offset, 2147483648);
}

TEST(RejectMalformedQuery, Table) {
  struct Case {
    std::string query;
    int status;  // 0: let through
    std::string error;
  } cases[] = {
      {"", 0, ""},
      {"search=M%C3%BCller&status=open", 0, ""},
      {"search=%E2%82%AC+%F0%9F%98%80", 0, ""},
      {"entity_type=x%00junk", 400, "invalid entity_type"},
      {"search=%ff", 400, "invalid search"},
      {"type=%C0%AF", 400, "invalid type"},         // overlong "/"
      {"status=%ED%A0%80", 400, "invalid status"},  // a surrogate
      {"status=open&type=%E2%82", 400, "invalid type"},
      {"x%00=1", 400, "invalid query parameter"},
      {"%ff", 400, "invalid query parameter"},
      {"a=%00;b", 0, ""},  // a pair with a semicolon is never read
      {"a=%0", 0, ""},     // an incomplete escape stays as it is
  };
  for (const auto& c : cases) {
    http::Request r;
    r.raw_query = c.query;
    http::Recorder w;
    EXPECT_EQ(handlers::RejectMalformedQuery(r, w), c.status != 0) << c.query;
    if (c.status == 0) continue;
    EXPECT_EQ(w.status, c.status) << c.query;
    EXPECT_EQ(w.body, R"({"error":")" + c.error + "\"}\n") << c.query;
  }
}

TEST(ParsePathUUID, AcceptedForms) {
  struct Case {
    std::string segment;
    bool ok;
  } cases[] = {
      {"7b0c1f0e-6a55-4f4e-9d7a-3c2b1a0f9e8d", true},
      {"7B0C1F0E-6A55-4F4E-9D7A-3C2B1A0F9E8D", true},
      {"{7b0c1f0e-6a55-4f4e-9d7a-3c2b1a0f9e8d}", true},
      {"urn:uuid:7b0c1f0e-6a55-4f4e-9d7a-3c2b1a0f9e8d", true},
      {"7b0c1f0e6a554f4e9d7a3c2b1a0f9e8d", true},
      {"7b0c1f0e-6a55-4f4e-9d7a-3c2b1a0f9e8", false},
      {"", false},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.path_params = {{"id", c.segment}};
    auto id = handlers::ParsePathUUID(r, "id");
    EXPECT_EQ(id.has_value(), c.ok) << c.segment;
    if (id) {
      EXPECT_EQ(id->ToString(), "7b0c1f0e-6a55-4f4e-9d7a-3c2b1a0f9e8d");
    }
  }
}

struct Input {
  std::string title;
  int count = 0;
  static constexpr auto Fields() {
    using T = Input;
    return std::tuple{TARVO_FIELD(title), TARVO_FIELD(count)};
  }
};

TEST(DecodeBody, Table) {
  struct Case {
    std::string body;
    std::size_t limit;
    bool ok;
    std::string title;
  } cases[] = {
      {R"({"title":"a","count":2})", 1024, true, "a"},
      {R"({"TITLE":"b"})", 1024, true, "b"},
      {R"({"title":"c","extra":[1]})", 1024, true, "c"},
      {R"({"title":"d"} {"title":"e"})", 1024, true, "d"},
      {"null", 1024, true, ""},
      {"", 1024, false, ""},
      {R"({"title":"x",})", 1024, false, ""},
      {R"({"count":"2"})", 1024, false, ""},
      {R"({"count":2.5})", 1024, false, ""},
      {R"({"title":")" + std::string(200, 'x') + "\"}", 64, false, ""},
  };
  for (const auto& c : cases) {
    StringBody body(c.body);
    http::Request r;
    r.body = &body;
    r.max_body_bytes = c.limit;
    Input in;
    EXPECT_EQ(handlers::DecodeBody(r, in), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(in.title, c.title) << c.body;
    }
  }
}

TEST(WriteJSON, ShapeAndEscapes) {
  http::Recorder w;
  handlers::WriteJSON(w, 201, core::json::Object{{"b", "<a&b>"}, {"a", 1}});
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.sent_headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"a\":1,\"b\":\"\\u003ca\\u0026b\\u003e\"}\n");

  http::Recorder e;
  handlers::WriteError(e, 400, "invalid case ID");
  EXPECT_EQ(e.body, "{\"error\":\"invalid case ID\"}\n");

  http::Recorder nan;
  handlers::WriteJSON(nan, 200, core::json::Object{{"x", std::nan("")}});
  EXPECT_EQ(nan.status, 200);
  EXPECT_EQ(nan.body, "");
}

// The one answer of a failure: the status from its kind alone, the text the handler gave
// it, and never the cause of a failure of the server.
TEST(WriteError, StatusFromKindTextFromHandler) {
  using core::ErrorKind;
  struct Case {
    core::Error err;
    int status;
    std::string_view error;
  };
  const Case cases[] = {
      {core::Error(ErrorKind::kInvalid, "invalid case ID"), 400, "invalid case ID"},
      {core::Error(ErrorKind::kUnauthorized, "unauthorized"), 401, "unauthorized"},
      {core::Error(ErrorKind::kForbidden, "missing tenant"), 403, "missing tenant"},
      {core::Error(ErrorKind::kNotFound, "case not found"), 404, "case not found"},
      {core::Error(ErrorKind::kConflict, "a sync is running"), 409, "a sync is running"},
      {core::Error(ErrorKind::kTooMany, "too many tenants"), 429, "too many tenants"},
      {core::Error(ErrorKind::kDatabase, "secret cause"), 500, "internal error"},
      {core::Error(ErrorKind::kInternal, "secret cause"), 500, "internal error"},
      {core::Error(ErrorKind::kUnavailable, "secret cause"), 503, "internal error"},
      {core::Error(ErrorKind::kTimeout, "secret cause"), 504, "internal error"},
      {core::Error(ErrorKind::kTimeout, "secret cause").WithText("failed to fetch"), 504,
       "failed to fetch"},
      // A text set where the failure arose survives the callers that add their context.
      {core::Error(ErrorKind::kPreconditionFailed, "version mismatch")
           .WithText("the record was changed by someone else")
           .Wrap("updating deadline"),
       412, "the record was changed by someone else"},
  };
  for (const auto& c : cases) {
    http::Recorder w;
    handlers::WriteError(w, c.err);
    EXPECT_EQ(w.status, c.status) << c.error;
    EXPECT_EQ(w.body, "{\"error\":\"" + std::string(c.error) + "\"}\n");
  }
}

// What a handler makes of a failed call: the request's failures it expects with its texts,
// the rest the server's, whose kind keeps its own 5xx and never becomes a 4xx.
TEST(Failed, RequestsFaultsByTheRouteTheRestByKind) {
  using core::ErrorKind;
  const handlers::Failure fetch{.text = "failed to fetch", .not_found = "thing not found"};
  auto failed = [&](core::Error e) { return handlers::Failed(e, fetch).error(); };
  auto refused = [](core::Error e) {
    return handlers::Refused(e, ErrorKind::kNotFound, "type not found", "loading").error();
  };
  auto refusal = [](core::Error e) { return handlers::Refusal(e, "updating").error(); };
  struct Case {
    std::string_view name;
    core::Error answer;
    int status;
    std::string_view error;
  };
  const Case cases[] = {
      {"expected not found", failed(core::Error(ErrorKind::kNotFound, "no rows")), 404,
       "thing not found"},
      {"database", failed(core::Error(ErrorKind::kDatabase, "secret")), 500, "failed to fetch"},
      {"time-out", failed(core::Error(ErrorKind::kTimeout, "secret")), 504, "failed to fetch"},
      {"unavailable", handlers::Failed(core::Error(ErrorKind::kUnavailable, "secret")).error(), 503,
       "internal error"},
      // A kind of the request the route has no answer for is the server's fault.
      {"unexpected conflict", handlers::Failed(core::Error(ErrorKind::kConflict, "x")).error(), 500,
       "internal error"},
      {"unexpected not found", handlers::Failed(core::Error(ErrorKind::kNotFound, "x")).error(),
       500, "internal error"},
      // A row the request referred to that does not exist is named, whatever the texts.
      {"missing reference", failed(core::Error(ErrorKind::kInvalid, "case not found", "23503")),
       400, "case not found"},
      {"NUL parameter", failed(core::Error(ErrorKind::kInvalid, "parameter $2 holds a NUL")), 500,
       "failed to fetch"},
      {"raw foreign key", failed(core::Error(ErrorKind::kDatabase, "violates fk", "23503")), 500,
       "failed to fetch"},
      {"refused as one", refused(core::Error(ErrorKind::kNotFound, "no rows")), 404,
       "type not found"},
      {"refused, invalid", refused(core::Error(ErrorKind::kInvalid, "holds a NUL")), 404,
       "type not found"},
      {"refused, database", refused(core::Error(ErrorKind::kDatabase, "secret")), 500,
       "internal error"},
      {"refused, time-out", refused(core::Error(ErrorKind::kTimeout, "secret")), 504,
       "internal error"},
      {"refused, unavailable", refused(core::Error(ErrorKind::kUnavailable, "secret")), 503,
       "internal error"},
      {"refusal keeps its text", refusal(core::Error(ErrorKind::kNotFound, "invoice not found")),
       400, "invoice not found"},
      {"refusal, database", refusal(core::Error(ErrorKind::kDatabase, "secret")), 500,
       "internal error"},
  };
  for (const auto& c : cases) {
    http::Recorder w;
    handlers::WriteError(w, c.answer);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, "{\"error\":\"" + std::string(c.error) + "\"}\n") << c.name;
  }
}

// The opening every handler shares: the tenant of a tenant route and the path's ids, each
// refused with its own text before the handler runs.
TEST(Serve, TenantAndPathIdsBeforeTheHandler) {
  const core::Uuid tenant = core::Uuid::NewV4();
  const core::Uuid id = core::Uuid::NewV4();
  const core::Uuid uid = core::Uuid::NewV4();
  struct Case {
    std::string_view name;
    bool tenant_route;
    std::string_view path;
    bool with_tenant;
    std::map<std::string, std::string> values;
    int status;
    std::string_view error;  // empty when the handler ran
  } cases[] = {
      {"no tenant", true, "/api/cases/{id}", false, {{"id", id.ToString()}}, 403, "missing tenant"},
      {"bad id", true, "/api/cases/{id}", true, {{"id", "x"}}, 400, "invalid case ID"},
      {"bad uid",
       true,
       "/api/cases/{id}/assignments/{uid}",
       true,
       {{"id", id.ToString()}, {"uid", "x"}},
       400,
       "invalid user ID"},
      {"appointment",
       true,
       "/api/appointments/{id}",
       true,
       {{"id", ""}},
       400,
       "invalid appointment id"},
      {"member",
       false,
       "/api/tenants/{id}/members/{uid}",
       false,
       {{"id", id.ToString()}, {"uid", "1"}},
       400,
       "invalid member ID"},
      {"code is no id",
       true,
       "/api/proceeding-types/{code}/timeline",
       true,
       {{"code", "x"}},
       200,
       ""},
      {"both ids",
       false,
       "/api/tenants/{id}/members/{uid}",
       false,
       {{"id", id.ToString()}, {"uid", uid.ToString()}},
       200,
       ""},
  };
  for (const auto& c : cases) {
    std::optional<handlers::Call> seen;
    auto h = handlers::Serve(c.tenant_route, false, c.path, [&](handlers::Call& call) {
      seen.emplace(call);
      return core::Status{};
    });
    http::Request r;
    r.ctx.user_id = core::Uuid::NewV4();
    if (c.with_tenant) r.ctx.tenant_id = tenant;
    for (const auto& [k, v] : c.values) r.path_params.emplace_back(k, v);
    http::Recorder w;
    h(r, w);
    if (c.error.empty()) {
      ASSERT_TRUE(seen) << c.name;
      EXPECT_EQ(seen->tenant, c.with_tenant ? tenant : core::Uuid()) << c.name;
      if (c.values.contains("uid")) {
        EXPECT_EQ(seen->id, id) << c.name;
        EXPECT_EQ(seen->uid, uid) << c.name;
      }
      continue;
    }
    EXPECT_FALSE(seen) << c.name;
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, "{\"error\":\"" + std::string(c.error) + "\"}\n") << c.name;
  }
}

}  // namespace
